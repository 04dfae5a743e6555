// Doorbell, epoll set and poll() helpers.
#include "platform/wakeup.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

// Lets a thread sleep until a descriptor is ready or another thread rings. The doorbell's
// descriptor can join a CEpollSet or the poll helpers like any other; Ring makes it readable, and
// it stays so until Drain, so a waiter that skips Drain wakes again at once. CEpollSet reports the
// caller's tags, while PollReadable hands its list to PollEvents, which sets one flag per
// position.
CWakeup::CWakeup() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CWakeup::~CWakeup() {
  if (m_fd >= 0) close(m_fd);
}

void CWakeup::Ring() {
  const uint64_t one = 1;
  // The eventfd adds up writes, so several rings before a Drain make one wake-up. A full counter
  // refuses the write but is already readable.
  [[maybe_unused]] ssize_t n = write(m_fd, &one, sizeof one);
}

void CWakeup::Drain() {
  uint64_t v = 0;
  [[maybe_unused]] ssize_t n = read(m_fd, &v, sizeof v);
}

CEpollSet::CEpollSet() : m_fd(epoll_create1(EPOLL_CLOEXEC)) {}

CEpollSet::~CEpollSet() {
  if (m_fd >= 0) close(m_fd);
}

bool CEpollSet::Add(int fd, uint32_t tag) {
  struct epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = tag;
  return epoll_ctl(m_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool CEpollSet::AddPriority(int fd, uint32_t tag) {
  struct epoll_event ev{};
  ev.events = EPOLLPRI;
  ev.data.u32 = tag;
  return epoll_ctl(m_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

int CEpollSet::Wait(int timeoutMs, std::vector<uint32_t>& tags) {
  struct epoll_event evs[8];
  tags.clear();
  int n;
  do n = epoll_wait(m_fd, evs, 8, timeoutMs);
  while (n < 0 && errno == EINTR);
  for (int i = 0; i < n; ++i) tags.push_back(evs[i].data.u32);
  return n;
}

int PollReadable(const std::vector<int>& fds, int timeoutMs, std::vector<char>& ready) {
  std::vector<CPollRequest> requests;
  requests.reserve(fds.size());
  for (int fd : fds) requests.push_back({fd, POLLIN});
  return PollEvents(requests, timeoutMs, ready);
}

int PollEvents(const std::vector<CPollRequest>& fds, int timeoutMs, std::vector<char>& ready) {
  std::vector<struct pollfd> p(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) p[i] = {fds[i].fd, fds[i].events, 0};
  ready.assign(fds.size(), 0);
  int n;
  do {
    n = poll(p.data(), p.size(), timeoutMs);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return n;
  for (size_t i = 0; i < fds.size(); ++i)
    ready[i] = (p[i].revents & (fds[i].events | POLLERR | POLLHUP | POLLNVAL)) != 0;
  return n;
}

int MillisecondsUntilMonotonicUsec(uint64_t usec) {
  if (usec == UINT64_MAX) return -1;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t now = uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
  if (usec <= now) return 0;
  // Rounded up so that the wait does not end early: 1500 microseconds left give 2 ms, not 1.
  const uint64_t ms = (usec - now + 999) / 1000;
  return ms > uint64_t(INT32_MAX) ? INT32_MAX : int(ms);
}

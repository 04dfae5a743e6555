// Doorbell, epoll set and poll() helpers.
#include "platform/wakeup.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

// Wraps an eventfd and an epoll instance as descriptors that their destructors close, and waits on
// them or on plain descriptors. Ring adds to the eventfd's counter, which makes its descriptor
// readable until Drain reads it. As the epoll set is level-triggered, a doorbell left undrained is
// reported again by the next Wait.
CWakeup::CWakeup() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CWakeup::~CWakeup() {
  if (m_fd >= 0) close(m_fd);
}

void CWakeup::Ring() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(m_fd, &one, sizeof one);
}

void CWakeup::Drain() {
  // One read takes the whole counter and resets it, so several rings collapse into one wake-up.
  // Without a ring the non-blocking read just fails.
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

std::vector<uint32_t> CEpollSet::Wait(int timeoutMs) {
  struct epoll_event evs[8];
  for (;;) {
    const int n = epoll_wait(m_fd, evs, 8, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    std::vector<uint32_t> tags;
    // On failure n is -1, so the result is empty, as on time-out.
    for (int i = 0; i < n; ++i) tags.push_back(evs[i].data.u32);
    return tags;
  }
}

int PollReadable(const std::vector<int>& fds, int timeoutMs, std::vector<char>& ready) {
  std::vector<struct pollfd> p(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) p[i] = {fds[i], POLLIN, 0};
  ready.assign(fds.size(), 0);
  int n;
  do {
    n = poll(p.data(), p.size(), timeoutMs);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return n;
  // Errors, hang-ups and invalid descriptors count as ready too, so the caller meets them on its
  // next read.
  for (size_t i = 0; i < fds.size(); ++i) ready[i] = (p[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
  return n;
}

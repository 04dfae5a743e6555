// inotify, eventfd and epoll wrappers of the directory watcher.
#include "platform/inotify.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

static_assert(INO_MODIFY == IN_MODIFY && INO_ATTRIB == IN_ATTRIB && INO_MOVED_FROM == IN_MOVED_FROM &&
              INO_MOVED_TO == IN_MOVED_TO && INO_CREATE == IN_CREATE && INO_DELETE == IN_DELETE &&
              INO_DELETE_SELF == IN_DELETE_SELF && INO_MOVE_SELF == IN_MOVE_SELF && INO_UNMOUNT == IN_UNMOUNT &&
              INO_Q_OVERFLOW == IN_Q_OVERFLOW && INO_IGNORED == IN_IGNORED && INO_ONLYDIR == IN_ONLYDIR &&
              INO_DONT_FOLLOW == IN_DONT_FOLLOW && INO_EXCL_UNLINK == IN_EXCL_UNLINK && INO_ISDIR == IN_ISDIR &&
              INO_MASK_ADD == IN_MASK_ADD);

void ParseInotifyRecords(const char* buf, size_t len, std::vector<CInotifyRecord>& out) {
  constexpr size_t kHeader = sizeof(struct inotify_event);
  size_t pos = 0;
  while (pos + kHeader <= len) {
    struct inotify_event ev;
    std::memcpy(&ev, buf + pos, kHeader);
    if (ev.len > len - pos - kHeader) break;
    CInotifyRecord r;
    r.wd = ev.wd;
    r.mask = ev.mask;
    r.cookie = ev.cookie;
    // The name is padded with NULs up to the record's length.
    const char* name = buf + pos + kHeader;
    r.name.assign(name, strnlen(name, ev.len));
    out.push_back(std::move(r));
    pos += kHeader + ev.len;
  }
}

CInotify::~CInotify() {
  if (m_fd >= 0) close(m_fd);
}

int CInotify::Open() {
  if (m_fd >= 0) return 0;
  m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  return m_fd >= 0 ? 0 : errno;
}

int CInotify::AddWatch(const std::string& path, uint32_t mask, int& err) {
  const int wd = inotify_add_watch(m_fd, path.c_str(), mask);
  err = wd < 0 ? errno : 0;
  return wd;
}

void CInotify::RemoveWatch(int wd) { inotify_rm_watch(m_fd, wd); }

ssize_t CInotify::Read(char* buf, size_t len, int& err) {
  for (;;) {
    const ssize_t n = read(m_fd, buf, len);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    err = errno;
    return -1;
  }
}

CWakeup::CWakeup() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CWakeup::~CWakeup() {
  if (m_fd >= 0) close(m_fd);
}

void CWakeup::Ring() {
  const uint64_t one = 1;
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

std::vector<uint32_t> CEpollSet::Wait(int timeoutMs) {
  struct epoll_event evs[8];
  for (;;) {
    const int n = epoll_wait(m_fd, evs, 8, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    std::vector<uint32_t> tags;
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
  for (size_t i = 0; i < fds.size(); ++i) ready[i] = (p[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
  return n;
}

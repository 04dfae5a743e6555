// The reaper's worker: epoll over pidfds and one eventfd.
#include "platform/childreaper.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <unordered_map>

namespace {

void ReapNow(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
  }
}

}  // namespace

CChildReaper::~CChildReaper() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_bStop = true;
  }
  if (m_wakeFd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = write(m_wakeFd, &one, sizeof one);
  }
  if (m_thread.joinable()) m_thread.join();
  if (m_wakeFd >= 0) close(m_wakeFd);
}

bool CChildReaper::StartLocked() {
  if (m_thread.joinable()) return true;
  m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wakeFd < 0) return false;
  m_thread = std::thread([this] { Run(); });
  return true;
}

bool CChildReaper::Adopt(pid_t pid) {
  if (pid <= 0) return false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!StartLocked()) {
      siginfo_t info{};
      waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
      return false;
    }
    m_incoming.push_back(pid);
    ++m_nPending;
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t w = write(m_wakeFd, &one, sizeof one);
  return true;
}

size_t CChildReaper::Pending() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_nPending;
}

void CChildReaper::Run() {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return;
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = m_wakeFd;
  epoll_ctl(ep, EPOLL_CTL_ADD, m_wakeFd, &wake);
  std::unordered_map<int, pid_t> watched;  // pidfd -> child
  auto finished = [this](size_t n) {
    std::lock_guard<std::mutex> g(m_lock);
    m_nPending -= n;
  };
  for (;;) {
    epoll_event events[32];
    const int n = epoll_wait(ep, events, 32, -1);
    if (n < 0 && errno != EINTR) break;
    size_t reaped = 0;
    bool stop = false;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == m_wakeFd) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = read(m_wakeFd, &v, sizeof v);
        std::vector<pid_t> incoming;
        {
          std::lock_guard<std::mutex> g(m_lock);
          incoming.swap(m_incoming);
          stop = m_bStop;
        }
        for (pid_t pid : incoming) {
          const int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = pfd;
          if (pfd < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, pfd, &ev) != 0) {
            // Cannot watch it: wait for it here rather than leave a zombie.
            if (pfd >= 0) close(pfd);
            ReapNow(pid);
            ++reaped;
            continue;
          }
          watched.emplace(pfd, pid);
        }
        continue;
      }
      auto it = watched.find(fd);
      if (it == watched.end()) continue;
      ReapNow(it->second);
      epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      close(fd);
      watched.erase(it);
      ++reaped;
    }
    if (reaped) finished(reaped);
    if (stop) break;
  }
  for (auto& [fd, pid] : watched) {
    // Already ended ones are reaped; running ones go on without us.
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    close(fd);
  }
  close(ep);
}

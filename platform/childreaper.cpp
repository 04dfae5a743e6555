// The reaper's worker: epoll over pidfds and one eventfd, and a poll of the
// children that have no pidfd.
#include "platform/childreaper.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <unordered_map>

namespace {

// True when the child has been reaped now (info says how it ended) or is
// gone already (info.si_pid stays 0); never waits.
bool ReapIfEnded(pid_t pid, siginfo_t& info) {
  for (;;) {
    info = siginfo_t{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0) return info.si_pid != 0;
    if (errno != EINTR) return true;  // ECHILD: nothing left to reap
  }
}

bool ReapIfEnded(pid_t pid) {
  siginfo_t info;
  return ReapIfEnded(pid, info);
}

// False only when no child of ours at all has ended: the poll of thousands
// of running children then costs one call. (A child that someone else
// reaped is only found by the full pass, which runs every kFullPassEvery.)
bool AnyChildEnded() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

// The wake-up descriptor's mark in the epoll set; a child's is its pid and
// pidfd, and no pid is 0.
constexpr uint64_t kWakeMark = ~uint64_t(0);

int OpenPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

size_t DefaultBudget() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 512;
  return std::max<size_t>(1, static_cast<size_t>(lim.rlim_cur) / 2);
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
  if (m_epollFd >= 0) close(m_epollFd);
  // Already ended ones are reaped; running ones go on without us.
  for (auto& [fd, pid] : m_watched) {
    ReapIfEnded(pid);
    close(fd);
  }
  for (pid_t pid : m_incoming) ReapIfEnded(pid);
}

bool CChildReaper::StartLocked() {
  if (m_thread.joinable()) return true;
  // Both descriptors before the worker runs, so that a failure shows here.
  m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wakeFd < 0) return false;
  m_epollFd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeMark;
  if (m_epollFd < 0 || epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_wakeFd, &wake) != 0) {
    if (m_epollFd >= 0) close(m_epollFd);
    close(m_wakeFd);
    m_epollFd = m_wakeFd = -1;
    return false;
  }
  m_thread = std::thread([this] { Run(); });
  return true;
}

CChildReaper::Adoption CChildReaper::Adopt(pid_t pid, std::string label) {
  if (pid <= 0) return Adoption::Failed;
  Adoption result = Adoption::Watched;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!StartLocked()) {
      ReapIfEnded(pid);
      return Adoption::Failed;
    }
    if (!label.empty() && m_endHandler.Armed())
      m_labelled.insert_or_assign(pid, CLabelled{std::move(label), std::chrono::steady_clock::now()});
    if (m_nBudget == 0) m_nBudget = DefaultBudget();
    ++m_nPending;
    // A child with a descriptor goes straight into the worker's epoll set:
    // the worker only wakes when it ends.
    const int fd = m_watched.size() < m_nBudget ? OpenPidfd(pid) : -1;
    if (fd >= 0 && WatchLocked(pid, fd)) return result;
    if (fd >= 0) close(fd);
    ++m_nPolled;
    result = m_bShortageReported ? Adoption::Polled : Adoption::FirstPolled;
    m_bShortageReported = true;
    m_incoming.push_back(pid);
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t w = write(m_wakeFd, &one, sizeof one);
  return result;
}

bool CChildReaper::WatchLocked(pid_t pid, int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32) | static_cast<uint32_t>(fd);
  if (epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  m_watched.emplace(fd, pid);
  return true;
}

void CChildReaper::SetEndHandler(std::function<void(const CChildEnd&)> handler) {
  const bool clear = !handler;
  m_endHandler.Set(std::move(handler));
  if (!clear) return;
  std::lock_guard<std::mutex> g(m_lock);
  m_labelled.clear();
}

void CChildReaper::ReportEnds(std::vector<std::pair<pid_t, siginfo_t>>& pass) {
  if (pass.empty()) return;
  std::vector<std::pair<pid_t, siginfo_t>> ends;
  ends.swap(pass);
  std::vector<CChildEnd> reports;
  {
    std::lock_guard<std::mutex> g(m_lock);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [pid, info] : ends) {
      auto it = m_labelled.find(pid);
      if (it == m_labelled.end()) continue;
      CChildEnd e;
      e.pid = pid;
      // Gone before it could be reaped here (someone else waited for it):
      // nothing is known of its end.
      if (info.si_pid != 0) {
        e.signalled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
        e.status = info.si_status;
        e.runMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second.adopted).count();
        e.label = std::move(it->second.label);
        reports.push_back(std::move(e));
      }
      m_labelled.erase(it);
    }
  }
  for (const CChildEnd& e : reports) m_endHandler.Call(e);
}

size_t CChildReaper::Pending() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_nPending;
}

size_t CChildReaper::Polled() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_nPolled;
}

void CChildReaper::Run() {
  using Clock = std::chrono::steady_clock;
  const int ep = m_epollFd;
  std::vector<pid_t> polled;  // children without a pidfd
  auto nextPoll = Clock::now();
  constexpr unsigned kFullPassEvery = 20;
  unsigned passes = 0;
  std::vector<int> ended;  // pidfds of the children reaped in this pass
  std::vector<std::pair<pid_t, siginfo_t>> ends;  // and how each ended
  for (bool stop = false; !stop;) {
    int timeout = -1;
    if (!polled.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextPoll - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, kPollMs));
    }
    epoll_event events[64];
    const int n = epoll_wait(ep, events, 64, timeout);
    if (n < 0 && errno != EINTR) break;
    ended.clear();
    size_t reapedPolled = 0, promoted = 0;
    for (int i = 0; i < n; ++i) {
      const uint64_t data = events[i].data.u64;
      if (data == kWakeMark) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = read(m_wakeFd, &v, sizeof v);
        std::lock_guard<std::mutex> g(m_lock);
        polled.insert(polled.end(), m_incoming.begin(), m_incoming.end());
        m_incoming.clear();
        stop = m_bStop;
        continue;
      }
      // Readable: the child has ended, so this does not wait.
      const pid_t pid = static_cast<pid_t>(data >> 32);
      siginfo_t info;
      if (ReapIfEnded(pid, info)) {
        ended.push_back(static_cast<int>(data & 0xffffffffu));
        ends.emplace_back(pid, info);
      }
    }
    if (!polled.empty() && Clock::now() >= nextPoll) {
      nextPoll = Clock::now() + std::chrono::milliseconds(kPollMs);
      if (++passes % kFullPassEvery == 0 || AnyChildEnded()) {
        const auto gone = std::remove_if(polled.begin(), polled.end(), [&ends](pid_t pid) {
          siginfo_t info;
          if (!ReapIfEnded(pid, info)) return false;
          ends.emplace_back(pid, info);
          return true;
        });
        reapedPolled = static_cast<size_t>(polled.end() - gone);
        polled.erase(gone, polled.end());
      }
    }
    {
      std::lock_guard<std::mutex> g(m_lock);
      // Out of the epoll set before the close: a child being started may
      // hold a copy of the descriptor until its exec, and the set would
      // keep reporting it. Its number may come back only after this.
      for (int fd : ended) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        m_watched.erase(fd);
        close(fd);
      }
      // Descriptors freed up: the children still polled get them back.
      while (!polled.empty() && m_watched.size() < m_nBudget) {
        const pid_t pid = polled.back();
        const int fd = OpenPidfd(pid);
        if (fd < 0) break;
        if (!WatchLocked(pid, fd)) {
          close(fd);
          break;
        }
        polled.pop_back();
        ++promoted;
      }
      m_nPolled -= reapedPolled + promoted;
      m_nPending -= ended.size() + reapedPolled;
      if (m_nPending == 0) m_bShortageReported = false;
      if (m_bStop) stop = true;
    }
    ReportEnds(ends);
  }
  for (pid_t pid : polled) ReapIfEnded(pid);
}

// CChildReaper: waits for the children that commands started and reaps each
// one as it ends, so none is left a zombie whatever the init process does
// with orphans. One worker thread, started with the first child, sleeps in
// epoll over a pidfd per child (put there by Adopt itself, so a start wakes
// nobody) and an eventfd for children to poll and for stop.
//
// Descriptors are finite: the reaper holds at most half of the descriptor
// limit, so that a pile of running commands never takes the descriptors the
// rest of the program (the log file, watches, sockets) needs. A child
// beyond that, or one whose pidfd cannot be opened, is checked without
// waiting every kPollMs until it ends or a descriptor frees up. The reaper
// never waits for one child in particular, so it never stalls.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/callgate.h"

// How a child that was adopted with a label ended.
struct CChildEnd {
  pid_t pid = 0;
  bool signalled = false;  // ended by a signal (status is its number), else exited
  int status = 0;
  int64_t runMs = 0;       // from its adoption to its reaping
  std::string label;
};

class CChildReaper {
 public:
  // How often children without a descriptor are checked.
  static constexpr int kPollMs = 50;

  enum class Adoption {
    Watched,        // by a descriptor of its own
    Polled,         // without one: checked every kPollMs
    FirstPolled,    // Polled, and the first since the reaper last ran idle
    Failed,         // the worker could not be started; reaped here if it has ended
  };

  CChildReaper() = default;
  // Stops the worker; children still running are left to run (the init
  // process inherits them).
  ~CChildReaper();
  CChildReaper(const CChildReaper&) = delete;
  CChildReaper& operator=(const CChildReaper&) = delete;

  // Takes a child of this process (SpawnChild) to reap. With a label, and
  // an end handler set, the handler hears how it ended.
  Adoption Adopt(pid_t pid, std::string label = {});
  // Called on the reaper's thread for every labelled child that ends.
  // Replacing or clearing it returns once no call of the old one is under
  // way, so what it uses may go after that.
  void SetEndHandler(std::function<void(const CChildEnd&)> handler);
  // Children adopted and not yet reaped.
  size_t Pending() const;
  // Of them, those checked by polling.
  size_t Polled() const;

  // Tests: the most descriptors the reaper may hold (default: half of the
  // soft descriptor limit). Set before the first Adopt.
  void SetDescriptorBudgetForTests(size_t budget) { m_nBudget = budget; }

 private:
  void Run();
  bool StartLocked();
  // Puts the child's pidfd into the worker's epoll set (m_lock held).
  bool WatchLocked(pid_t pid, int fd);

  struct CLabelled {
    std::string label;
    std::chrono::steady_clock::time_point adopted;
  };
  // Reports the ends of the children reaped in one pass (outside m_lock).
  void ReportEnds(std::vector<std::pair<pid_t, siginfo_t>>& pass);

  CCallGate<const CChildEnd&> m_endHandler;
  mutable std::mutex m_lock;
  std::unordered_map<pid_t, CLabelled> m_labelled;  // children whose end is reported
  std::unordered_map<int, pid_t> m_watched;  // pidfd in the epoll set -> child
  std::vector<pid_t> m_incoming;             // to be polled, not yet seen by the worker
  size_t m_nPending = 0;
  size_t m_nPolled = 0;
  size_t m_nBudget = 0;       // 0: not decided yet
  bool m_bShortageReported = false;
  bool m_bStop = false;
  int m_wakeFd = -1;
  int m_epollFd = -1;
  std::thread m_thread;
};

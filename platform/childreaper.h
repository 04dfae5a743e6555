// CChildReaper: waits for the children that commands started and reaps each
// one as it ends, so none is left a zombie whatever the init process does
// with orphans. One worker thread, started with the first child, sleeps in
// epoll over a pidfd per child and an eventfd for new children and stop.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <thread>
#include <vector>

class CChildReaper {
 public:
  CChildReaper() = default;
  // Stops the worker; children still running are left to run (the init
  // process inherits them).
  ~CChildReaper();
  CChildReaper(const CChildReaper&) = delete;
  CChildReaper& operator=(const CChildReaper&) = delete;

  // Takes a child of this process (SpawnChild) to reap; false when the
  // worker could not be started, and then the child is reaped here at once
  // if it has ended already.
  bool Adopt(pid_t pid);
  // Children adopted and not yet reaped.
  size_t Pending() const;

 private:
  void Run();
  bool StartLocked();

  mutable std::mutex m_lock;
  std::vector<pid_t> m_incoming;  // adopted, not yet watched by the worker
  size_t m_nPending = 0;
  bool m_bStop = false;
  int m_wakeFd = -1;
  std::thread m_thread;
};

// Waiting on descriptors: an eventfd doorbell that wakes a worker thread for
// requests and stop, a small level-triggered epoll set, and poll() over a
// few descriptors. The directory watcher, the polling thread and the event
// sources' workers share them.
#pragma once

#include <cstdint>
#include <vector>

// An eventfd used as a doorbell.
class CWakeup {
 public:
  CWakeup();
  ~CWakeup();
  CWakeup(const CWakeup&) = delete;
  CWakeup& operator=(const CWakeup&) = delete;
  bool Valid() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }
  void Ring();
  void Drain();

 private:
  int m_fd = -1;
};

// Level-triggered epoll over a few descriptors, each with a caller's tag.
class CEpollSet {
 public:
  CEpollSet();
  ~CEpollSet();
  CEpollSet(const CEpollSet&) = delete;
  CEpollSet& operator=(const CEpollSet&) = delete;
  bool Valid() const { return m_fd >= 0; }
  bool Add(int fd, uint32_t tag);
  // For descriptors that signal with POLLPRI (the mount table).
  bool AddPriority(int fd, uint32_t tag);
  // Fills tags with those of the ready descriptors (at most 8): their
  // number, 0 on time-out, -1 with errno on failure (EINTR is retried).
  int Wait(int timeoutMs, std::vector<uint32_t>& tags);

 private:
  int m_fd = -1;
};

// poll() for readability over fds; ready[i] tells which. The number ready,
// 0 on time-out, -1 with errno on failure (EINTR is retried).
int PollReadable(const std::vector<int>& fds, int timeoutMs, std::vector<char>& ready);

// The same over descriptors that each wait for their own poll() events (a
// bus with output queued waits to write as well as to read).
struct CPollRequest {
  int fd;
  short events;
};
int PollEvents(const std::vector<CPollRequest>& fds, int timeoutMs, std::vector<char>& ready);
// Milliseconds from now until an absolute CLOCK_MONOTONIC time given in
// microseconds, rounded up (0 when it has passed); -1 for UINT64_MAX, "no
// time-out", as libraries give a deadline.
int MillisecondsUntilMonotonicUsec(uint64_t usec);

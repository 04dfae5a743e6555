// CProcEventSocket: the kernel's process events through the netlink process
// connector, so that a process start or end is known when it happens instead
// of at the next look at /proc. Listening takes CAP_NET_ADMIN (root); for
// anyone else Open fails and the caller keeps polling.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum : uint32_t {
  PROC_EVENT_KIND_FORK = 0x00000001,
  PROC_EVENT_KIND_EXEC = 0x00000002,
  PROC_EVENT_KIND_EXIT = 0x80000000,
};

struct CProcEvent {
  uint32_t what = 0;
  int pid = 0;     // the process (thread group) the event is about
  int parent = 0;  // of a fork: the process that forked
  uint64_t when = 0;  // the kernel's monotonic ns: orders events of two sockets
};

// The process events (the fork of a new process, exec, and the end of a
// whole process; a thread's start or end is none of them) in one
// datagram read from the socket; anything that is not a whole message of the
// process connector is skipped.
std::vector<CProcEvent> ParseProcEvents(std::string_view bytes);

class CProcEventSocket {
 public:
  CProcEventSocket() = default;
  ~CProcEventSocket();
  CProcEventSocket(const CProcEventSocket&) = delete;
  CProcEventSocket& operator=(const CProcEventSocket&) = delete;

  // Subscribes to the kinds of events given (PROC_EVENT_KIND_*); 0, or
  // the errno of the step that was refused.
  int Open(uint32_t kinds = PROC_EVENT_KIND_FORK | PROC_EVENT_KIND_EXEC | PROC_EVENT_KIND_EXIT);
  // A queue of this many bytes, for a socket read seldom (as root beyond
  // the usual limit).
  void SetReceiveBuffer(int bytes);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }

  // Reads every queued datagram without blocking, appending its events.
  // True when the kernel dropped some (the queue overflowed): then anything
  // may have happened.
  bool Drain(std::vector<CProcEvent>& out);

 private:
  bool SendOp(uint32_t op);
  int m_fd = -1;
  std::vector<char> m_buffer;  // Drain's, kept between calls
};

// The end of a task as the kernel's task statistics tell it, sent as the
// task ends and before its parent reaps it: what is left of a process that
// was gone before anyone looked at it.
struct CTaskExit {
  int pid = 0;
  int ppid = 0;
  std::string comm;  // the kernel's command name (at most 15 bytes)
  uint64_t btime = 0;  // its start, Unix seconds
  uint64_t readNs = 0;  // when its reader took it (CLOCK_MONOTONIC ns); set by the reader
};

// The ends in one datagram of the task statistics family (a thread's end
// too: its pid is then no process's); anything else is skipped.
std::vector<CTaskExit> ParseTaskExits(std::string_view bytes, uint16_t family);

// The task statistics of every task that ends on the machine (root).
class CTaskExitSocket {
 public:
  CTaskExitSocket() = default;
  ~CTaskExitSocket();
  CTaskExitSocket(const CTaskExitSocket&) = delete;
  CTaskExitSocket& operator=(const CTaskExitSocket&) = delete;

  // 0, or the errno of the step that was refused.
  int Open();
  void SetReceiveBuffer(int bytes);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  // Reads every queued end without blocking, appending it; true when the
  // kernel dropped some.
  bool Drain(std::vector<CTaskExit>& out);

 private:
  bool Send(uint8_t command, uint16_t attribute, std::string_view value);
  int m_fd = -1;
  uint16_t m_family = 0;
  std::string m_cpus;  // the processors registered for
  std::vector<char> m_buffer;
};

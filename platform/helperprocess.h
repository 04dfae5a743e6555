// CHelperProcess: a helper program of ours that answers requests over a
// socket pair (its standard input and output), one length-prefixed message
// each way per request. The helper runs detached from us (it forks once at
// start and its first process ends at once, which we reap), so a helper
// that ends by itself, as an idle one does, leaves no child of ours behind.
// Also the helper's side: reading a request and writing the answer.
#pragma once

#include <sys/types.h>

#include <string>

class CHelperProcess {
 public:
  CHelperProcess() = default;
  ~CHelperProcess();
  CHelperProcess(const CHelperProcess&) = delete;
  CHelperProcess& operator=(const CHelperProcess&) = delete;

  // Starts `program` (a full path); false with errno set when it cannot.
  bool Start(const std::string& program);
  bool IsRunning() const { return m_fd >= 0; }
  // One request and its answer; false when the helper is gone (it ended,
  // or closed its side), after which IsRunning() is false.
  bool Ask(const std::string& request, std::string& answer);
  // Closes our side; the helper ends when it reads that.
  void Stop();

 private:
  void ReapFirst();

  int m_fd = -1;
  pid_t m_firstPid = -1;  // the helper's first process, until reaped
};

// The helper's side, on standard input and output: false at the end of
// the input, when the other side went away, or after idleMs without a
// request.
bool ReadHelperRequest(std::string& request, int idleMs);
bool WriteHelperAnswer(const std::string& answer);
// Detaches the helper from the program that started it (see above).
void DetachHelper();

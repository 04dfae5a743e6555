// CServiceHost: the host running as the service. One thread owns the
// program table and sleeps in epoll over a signalfd (the control codes), a
// pidfd per running program (the restart monitor: an ended program is seen
// at once, not a minute later) and a timerfd per slot (delayed restarts).
// Every descriptor is close-on-exec and the program inherits only standard
// input, output and error, so nothing piles up across restarts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "svchost/restartpolicy.h"

// An owned file descriptor.
class CFd {
 public:
  CFd() = default;
  explicit CFd(int fd) : m_fd(fd) {}
  ~CFd() { Reset(); }
  CFd(CFd&& other) noexcept : m_fd(other.Release()) {}
  CFd& operator=(CFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  int Get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int m_fd = -1;
};

class CServiceHost {
 public:
  // programDir: the directory of the host's own executable, where the
  // programs of the table live.
  explicit CServiceHost(std::string programDir);

  // "The dispatcher": false, with nothing started, when no service manager
  // started us (NOTIFY_SOCKET is unset). Otherwise runs until stopped.
  bool Run();

 private:
  enum class EState { StartPending, Running, Paused, Stopped };

  struct CProgramSlot {
    std::string name;  // the bare program name, also its argv[0]
    pid_t pid = -1;
    CFd pidFd;
    CFd timerFd;  // armed while a delayed restart is due
    std::chrono::steady_clock::time_point started;
    CRestartPolicy policy;
  };

  bool Setup();
  bool LaunchProgram(size_t slot);
  void StopProgram(size_t slot);
  void StopAll();
  void LaunchAll();
  void OnProgramEnded(size_t slot);
  void OnRestartDue(size_t slot);
  void ArmRestart(size_t slot, std::chrono::milliseconds delay);
  void HandleControl(int code);
  void ReportStatus();

  std::string m_strProgramDir;
  std::vector<CProgramSlot> m_slots;
  std::vector<std::string> m_childEnv;
  CFd m_epoll;
  CFd m_signalFd;
  EState m_state = EState::StartPending;
  bool m_bReadySent = false;
};

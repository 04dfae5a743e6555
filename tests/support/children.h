// Test support: child processes that a test starts in a process group of
// their own and ends with everything they started.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// Starts argv (argv[0] a path) in a new process group; EndGroup ends it.
inline pid_t SpawnGroup(std::vector<std::string> argv) {
  // Built before the fork: the child of a threaded process may not allocate
  // (another thread may have held the allocator's lock at the fork, and
  // under a sanitizer the child then spins on it for ever).
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execv(a[0], a.data());
    _exit(127);
  }
  // Also from here, so that the group exists when the caller goes on
  // (EndGroup at once would otherwise miss a child not yet in it).
  if (pid > 0) setpgid(pid, pid);
  return pid;
}

inline void EndGroup(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Waits until pid runs a program of that file name (past its exec); false
// when the time is up first.
inline bool WaitForExec(pid_t pid, const std::string& name, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  const std::filesystem::path exe = "/proc/" + std::to_string(pid) + "/exe";
  for (;;) {
    std::error_code ec;
    if (std::filesystem::read_symlink(exe, ec).filename() == name) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Test support: child processes that a test starts in a process group of
// their own and ends with everything they started.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// Starts argv (argv[0] a path) in a new process group; EndGroup ends it.
inline pid_t SpawnGroup(std::vector<std::string> argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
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

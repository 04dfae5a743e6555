// Starting and watching processes that Orvane does not wait for.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct CSpawnRequest {
  std::vector<std::string> argv;         // argv[0] is the program (path or PATH name)
  std::string program;                   // when set, executed in place of argv[0]'s lookup
  std::vector<std::string> extraEnv;     // "NAME=value" added to our environment
  std::string workingDir;                // empty: inherit ours
};

// Starts the program as our child away from our terminal (a new session
// when we have a controlling terminal, else a process group of its own),
// standard input from /dev/null, no descriptor of ours inherited, every
// signal at its default and none blocked. Returns its pid once exec has
// succeeded (the caller reaps it: CChildReaper), or -1 with errno set.
pid_t SpawnChild(const CSpawnRequest& request);

// A regular file we may execute.
bool IsExecutableFile(const std::string& path);
// The path relative to our working directory made absolute; unchanged when
// it is absolute already or the working directory cannot be read.
std::string AbsolutePath(const std::string& path);

// Finds a program on PATH as execvp would; empty when not found. A name that
// holds "/" is returned unchanged.
std::string FindOnPath(const std::string& name);

// Blocks until the (unrelated) process has ended; false when it cannot be
// watched. With timeoutMs >= 0, false also after that long.
bool WaitForProcessExit(pid_t pid, int timeoutMs);

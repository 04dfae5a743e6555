// Starting and watching processes that Orvane does not wait for.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct CSpawnRequest {
  std::vector<std::string> argv;         // argv[0] is the program (path or PATH name)
  std::vector<std::string> extraEnv;     // "NAME=value" added to our environment
  std::string workingDir;                // empty: inherit ours
};

// Starts the program detached: in a new session, standard input from
// /dev/null, never our child for long (a short-lived intermediate process is
// reaped here, so no zombie remains). Returns the pid of the started program,
// or -1 with errno set when it could not be started (exec failure included).
pid_t SpawnDetached(const CSpawnRequest& request);

// Finds a program on PATH as execvp would; empty when not found. A name that
// holds "/" is returned unchanged.
std::string FindOnPath(const std::string& name);

// Blocks until the (unrelated) process has ended; false when it cannot be
// watched. With timeoutMs >= 0, false also after that long.
bool WaitForProcessExit(pid_t pid, int timeoutMs);

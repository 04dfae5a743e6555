// Starting and watching processes that Orvane does not wait for.
#pragma once

#include <memory>
#include <mutex>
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

// Starts children as SpawnChild does without waiting for their exec: the
// caller goes on as soon as the child runs, and a burst of commands starts
// at the rate the kernel can create processes, not one exec after another.
// Each child runs in our memory until its exec, on a stack of its own from a
// small pool that is taken back once the kernel reports the child has left
// our memory. What cannot be known before the exec (a program that does
// not run, a working directory that went away) only shows as the child's
// exit status 127. Any thread.
class CChildStarter {
 public:
  static constexpr size_t kSlots = 16;

  CChildStarter();
  // Waits until no child is still in our memory (microseconds).
  ~CChildStarter();
  CChildStarter(const CChildStarter&) = delete;
  CChildStarter& operator=(const CChildStarter&) = delete;

  // The child's pid once it runs, or -1 with errno (nothing to run, no
  // process could be made). The caller reaps it (CChildReaper).
  pid_t Start(const CSpawnRequest& request);

 private:
  struct CSlot;
  std::mutex m_lock;
  std::vector<std::unique_ptr<CSlot>> m_slots;  // made as needed, at most kSlots
  size_t m_next = 0;
};

// A regular file we may execute.
bool IsExecutableFile(const std::string& path);
// The path relative to our working directory made absolute; unchanged when
// it is absolute already or the working directory cannot be read.
std::string AbsolutePath(const std::string& path);

// What exec takes for a new program: the room for its arguments and
// environment together (each string with its terminator and pointer), less
// what our own environment uses; and the longest one string may be,
// terminator included.
size_t ArgumentSpace();
size_t ArgumentStringLimit();

// Finds a program on PATH as execvp would; empty when not found. A name that
// holds "/" is returned unchanged.
std::string FindOnPath(const std::string& name);

// Blocks until the (unrelated) process has ended; false when it cannot be
// watched. With timeoutMs >= 0, false also after that long.
bool WaitForProcessExit(pid_t pid, int timeoutMs);

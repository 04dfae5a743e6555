// Starting children (away from our terminal, standard input from /dev/null,
// no inherited descriptors) for the instance's one CChildReaper to reap, and
// pidfd waits.
#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

// Everything a child needs, built before fork: after fork only
// async-signal-safe calls are allowed.
struct CPreparedSpawn {
  std::string program;
  std::vector<char*> argv;
  std::vector<std::string> envStore;
  std::vector<char*> envp;
};

bool Prepare(const CSpawnRequest& request, CPreparedSpawn& out) {
  if (request.argv.empty()) {
    errno = EINVAL;
    return false;
  }
  out.program = request.program.empty() ? FindOnPath(request.argv[0]) : request.program;
  if (out.program.empty()) {
    errno = ENOENT;
    return false;
  }
  for (const auto& a : request.argv) out.argv.push_back(const_cast<char*>(a.c_str()));
  out.argv.push_back(nullptr);
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    bool replaced = false;
    for (const auto& x : request.extraEnv) {
      const size_t n = x.find('=');
      if (eq && n != std::string::npos && size_t(eq - *e) == n && std::strncmp(*e, x.c_str(), n) == 0)
        replaced = true;
    }
    if (!replaced) out.envStore.emplace_back(*e);
  }
  for (const auto& x : request.extraEnv) out.envStore.push_back(x);
  for (auto& e : out.envStore) out.envp.push_back(e.data());
  out.envp.push_back(nullptr);
  return true;
}

}  // namespace

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return path;
  std::string out = buf;
  if (out.empty() || out.back() != '/') out += '/';
  return out + path;
}

std::string FindOnPath(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // An empty entry is the working directory, as execvp has it.
    std::string candidate = end > start ? dirs.substr(start, end - start) + '/' : std::string("./");
    candidate += name;
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

namespace {

// What the child reads between its start and its exec, all in the caller's
// frame (the child runs in our memory until then).
struct CChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* workingDir;  // nullptr: ours
  volatile int error;      // set by the child when it cannot exec
};

// The kernel's own sigaction layout (the C library's differs).
struct CKernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

// The child until its exec. It shares our memory and our blocked signals,
// so it makes system calls only: no allocation, no library state, nothing
// a sanitizer intercepts. A failure is left in the plan for the caller.
__attribute__((no_sanitize("address", "thread", "undefined"))) int ChildMain(void* arg) {
  auto* plan = static_cast<CChildPlan*>(arg);
  // Every handler back to its default (ours would run in our memory), and
  // nothing we ignore is passed on.
  const CKernelSigaction dfl{};
  for (long sig = 1; sig <= 64; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(unsigned long));
  // Standard input first goes, so that even at the descriptor limit there
  // is one free for what follows (and /dev/null lands on 0).
  syscall(SYS_close, 0);
  // Away from our terminal: with one, a session of its own, as a login
  // would; without one there is no terminal to leave, and a process group
  // of its own keeps signals meant for ours away (a new session would also
  // cost the scheduler a new task group for every command).
  const long tty = syscall(SYS_openat, AT_FDCWD, "/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  long r;
  if (tty >= 0) {
    syscall(SYS_close, tty);
    r = syscall(SYS_setsid);
  } else {
    r = syscall(SYS_setpgid, 0, 0);
  }
  if (r >= 0) {
    const long in = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY, 0);
    r = in;
    if (in > 0) {
      r = syscall(SYS_dup3, in, 0, 0);
      syscall(SYS_close, in);
    }
  }
  if (r >= 0 && plan->workingDir) r = syscall(SYS_chdir, plan->workingDir);
  // close_range is in every kernel this runs on (5.9 and later).
  if (r >= 0) r = syscall(SYS_close_range, 3, ~0U, 0);
  if (r >= 0) {
    const unsigned long none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    syscall(SYS_execve, plan->program, plan->argv, plan->envp);
  }
  plan->error = errno ? errno : EINVAL;
  syscall(SYS_exit, 127);
  return 127;
}

}  // namespace

pid_t SpawnChild(const CSpawnRequest& request) {
  CPreparedSpawn prepared;
  if (!Prepare(request, prepared)) return -1;
  CChildPlan plan{prepared.program.c_str(), prepared.argv.data(), prepared.envp.data(),
                  request.workingDir.empty() ? nullptr : request.workingDir.c_str(), 0};
  // The child shares our memory: it runs on this frame's stack while we
  // are held until its exec (or its end). No copy
  // of the page tables and no stack to map and unmap per command, so no
  // other thread of ours is interrupted to flush its TLB. Until the child
  // has reset them, no handler of ours may run in it: every signal is
  // blocked around the start.
  alignas(64) unsigned char stack[16 * 1024];
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = clone(ChildMain, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int cloneError = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    errno = cloneError;
    return -1;
  }
  if (plan.error != 0) {
    const int err = plan.error;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = err;
    return -1;
  }
  return pid;
}

bool WaitForProcessExit(pid_t pid, int timeoutMs) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = poll(&p, 1, timeoutMs);
  while (r < 0 && errno == EINTR);
  close(fd);
  return r > 0;
}

// Spawning (double fork for fire-and-forget, single fork for children that a
// CChildReaper reaps), both with an exec-status pipe, and pidfd waits.
#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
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

// In the child that becomes the program; writes errno to statusFd on failure.
[[noreturn]] void ExecPrepared(const CPreparedSpawn& p, const std::string& workingDir, int statusFd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  const int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) {
    dup2(devnull, 0);
    if (devnull != 0) close(devnull);
  }
  // A descriptor someone opened without O_CLOEXEC (a lock file, a socket)
  // must not live on in a command that may run for hours.
  syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  if (!workingDir.empty() && chdir(workingDir.c_str()) != 0) {
    int err = errno;
    [[maybe_unused]] ssize_t w = write(statusFd, &err, sizeof err);
    _exit(127);
  }
  execve(p.program.c_str(), p.argv.data(), const_cast<char* const*>(p.envp.data()));
  int err = errno;
  [[maybe_unused]] ssize_t w = write(statusFd, &err, sizeof err);
  _exit(127);
}

ssize_t ReadFull(int fd, void* buf, size_t n) {
  ssize_t got;
  do got = read(fd, buf, n);
  while (got < 0 && errno == EINTR);
  return got;
}

void Reap(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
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

pid_t SpawnDetached(const CSpawnRequest& request) {
  CPreparedSpawn prepared;
  if (!Prepare(request, prepared)) return -1;

  int status[2];  // intermediate -> parent: grandchild pid, then errno on exec failure
  if (pipe2(status, O_CLOEXEC) != 0) return -1;
  const pid_t mid = fork();
  if (mid < 0) {
    close(status[0]);
    close(status[1]);
    return -1;
  }
  if (mid == 0) {
    close(status[0]);
    setsid();
    const pid_t child = fork();
    if (child != 0) {
      int reply[2] = {static_cast<int>(child), child < 0 ? errno : 0};
      [[maybe_unused]] ssize_t w = write(status[1], reply, sizeof reply);
      _exit(0);
    }
    ExecPrepared(prepared, request.workingDir, status[1]);
  }
  close(status[1]);
  int reply[2] = {-1, 0};
  const ssize_t got = ReadFull(status[0], reply, sizeof reply);
  int execErr = 0;
  const ssize_t e = ReadFull(status[0], &execErr, sizeof execErr);
  close(status[0]);
  Reap(mid);
  if (got != sizeof reply || reply[0] <= 0) {
    errno = reply[1] ? reply[1] : ECHILD;
    return -1;
  }
  if (e == sizeof execErr) {
    errno = execErr;
    return -1;
  }
  return static_cast<pid_t>(reply[0]);
}

pid_t SpawnChild(const CSpawnRequest& request) {
  CPreparedSpawn prepared;
  if (!Prepare(request, prepared)) return -1;
  int status[2];  // child -> parent: errno when exec failed; EOF when it succeeded
  if (pipe2(status, O_CLOEXEC) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) {
    const int err = errno;
    close(status[0]);
    close(status[1]);
    errno = err;
    return -1;
  }
  if (child == 0) {
    close(status[0]);
    setsid();
    ExecPrepared(prepared, request.workingDir, status[1]);
  }
  close(status[1]);
  int execErr = 0;
  const ssize_t e = ReadFull(status[0], &execErr, sizeof execErr);
  close(status[0]);
  if (e == sizeof execErr) {
    Reap(child);
    errno = execErr;
    return -1;
  }
  return child;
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

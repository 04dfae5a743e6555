// Double-fork spawning with an exec-status pipe, and pidfd waits.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string FindOnPath(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // An empty entry means the current directory.
    std::string candidate = end > start ? dirs.substr(start, end - start) : std::string(1, '.');
    candidate += '/';
    candidate += name;
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

pid_t SpawnDetached(const CSpawnRequest& request) {
  if (request.argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  const std::string program = FindOnPath(request.argv[0]);
  if (program.empty()) {
    errno = ENOENT;
    return -1;
  }
  // Everything the children need is built before fork: after fork only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  for (const auto& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    bool replaced = false;
    for (const auto& x : request.extraEnv) {
      const size_t n = x.find('=');
      if (eq && n != std::string::npos && size_t(eq - *e) == n && std::strncmp(*e, x.c_str(), n) == 0)
        replaced = true;
    }
    if (!replaced) envStore.emplace_back(*e);
  }
  for (const auto& x : request.extraEnv) envStore.push_back(x);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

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
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    const pid_t child = fork();
    if (child != 0) {
      int reply[2] = {static_cast<int>(child), child < 0 ? errno : 0};
      [[maybe_unused]] ssize_t w = write(status[1], reply, sizeof reply);
      _exit(0);
    }
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) {
      dup2(devnull, 0);
      if (devnull != 0) close(devnull);
    }
    if (!request.workingDir.empty() && chdir(request.workingDir.c_str()) != 0) {
      int err = errno;
      [[maybe_unused]] ssize_t w = write(status[1], &err, sizeof err);
      _exit(127);
    }
    execve(program.c_str(), argv.data(), envp.data());
    int err = errno;
    [[maybe_unused]] ssize_t w = write(status[1], &err, sizeof err);
    _exit(127);
  }
  close(status[1]);
  int reply[2] = {-1, 0};
  ssize_t got = 0;
  do got = read(status[0], reply, sizeof reply);
  while (got < 0 && errno == EINTR);
  int execErr = 0;
  ssize_t e = 0;
  do e = read(status[0], &execErr, sizeof execErr);
  while (e < 0 && errno == EINTR);
  close(status[0]);
  int st = 0;
  while (waitpid(mid, &st, 0) < 0 && errno == EINTR) {
  }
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

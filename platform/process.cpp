// Starting children with posix_spawn (a new session, standard input from
// /dev/null, no inherited descriptors) for the instance's one CChildReaper to
// reap, and pidfd waits.
#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

pid_t SpawnChild(const CSpawnRequest& request) {
  CPreparedSpawn prepared;
  if (!Prepare(request, prepared)) return -1;
  // posix_spawn shares our memory until the exec (no copy of the page
  // tables, which costs milliseconds once thousands of rules are loaded)
  // and reports a failed chdir or exec as its result.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!request.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, request.workingDir.c_str());
  // A descriptor someone opened without O_CLOEXEC (a lock file, a socket)
  // must not live on in a command that may run for hours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int err = posix_spawn(&pid, prepared.program.c_str(), &actions, &attr, prepared.argv.data(),
                              prepared.envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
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

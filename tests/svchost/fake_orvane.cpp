// fake_orvane: stands in for Orvane under the service host. It appends one
// line per event to the file named by $FAKE_ORVANE_LOG:
//   start <pid> <monotonic ns> exe=<path> cwd=<dir> argc=<n> argv0=<name>
//         display=<0|1> notify=<0|1> home=<HOME> fds=<open descriptors>
//   term <pid>     (SIGTERM received; it then exits 0)
//   ignored <pid>  (SIGTERM received and ignored)
// $FAKE_ORVANE_MODE: "run" (default: wait for signals), "ignore-term", or
// "exit" (exit 3 right after the start line, a program that keeps dying).
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

int g_log = -1;

void Append(const std::string& line) {
  [[maybe_unused]] ssize_t n = write(g_log, line.data(), line.size());
}

std::string Link(const char* path) {
  char buf[PATH_MAX];
  const ssize_t n = readlink(path, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

}  // namespace

int main(int argc, char** argv) {
  const char* logPath = std::getenv("FAKE_ORVANE_LOG");
  const char* modeEnv = std::getenv("FAKE_ORVANE_MODE");
  const std::string mode = modeEnv ? modeEnv : "run";
  // Counted before the log is opened: what the host let us inherit.
  std::string fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      fds += fds.empty() ? "" : ",";
      fds += e->d_name;
    }
    closedir(d);
  }
  if (!logPath) return 2;
  g_log = open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (g_log < 0) return 2;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // A blocked SIGTERM at start would mean the host passed its mask on.
  sigset_t inherited;
  sigprocmask(SIG_BLOCK, nullptr, &inherited);
  const bool termBlocked = sigismember(&inherited, SIGTERM) == 1;
  sigprocmask(SIG_BLOCK, &set, nullptr);

  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const char* home = std::getenv("HOME");
  char cwd[PATH_MAX];
  Append("start " + std::to_string(getpid()) + " " +
         std::to_string(static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec) +
         " exe=" + Link("/proc/self/exe") + " cwd=" + (getcwd(cwd, sizeof cwd) ? cwd : "") +
         " argc=" + std::to_string(argc) + " argv0=" + (argc > 0 ? argv[0] : "") +
         " display=" + (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") ? "1" : "0") +
         " notify=" + (std::getenv("NOTIFY_SOCKET") ? "1" : "0") + " home=" + (home ? home : "") +
         " fds=" + fds + " termblocked=" + (termBlocked ? "1" : "0") + "\n");
  if (mode == "exit") return 3;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (mode == "ignore-term") {
      Append("ignored " + std::to_string(getpid()) + "\n");
      continue;
    }
    Append("term " + std::to_string(getpid()) + "\n");
    return 0;
  }
}

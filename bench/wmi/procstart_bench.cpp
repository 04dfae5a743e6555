// From a process start to its rule's command, with the real program: a copy
// of sleep under a name of its own is started again and again, and the
// rule's command (the folder benchmark's hook) writes the time it began.
// As root the kernel's process events signal the start; otherwise the
// once-a-second /proc poll finds it. Median and p99 over the samples.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kOrvane = std::string(ORVANE_BINARY_DIR) + "/bin/Orvane";
const std::string kHook = std::string(ORVANE_BINARY_DIR) + "/bench/folders/folders_hook";

long long NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

bool WaitFile(const std::string& path, long long timeoutNs) {
  const long long end = NowNs() + timeoutNs;
  while (access(path.c_str(), F_OK) != 0) {
    if (NowNs() > end) return false;
    usleep(200);
  }
  return true;
}

// The activity log is UTF-16LE; ASCII is enough to find a line.
bool LogHas(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), ascii;
  for (size_t i = 2; i + 1 < b.size(); i += 2) ascii += b[i + 1] ? '?' : b[i];
  return ascii.find(text) != std::string::npos;
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  char tmpl[] = "/tmp/orvane-procstart-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  for (const char* d : {"config/Orvane", "etc", "run", "home", "out"}) fs::create_directories(root + "/" + d);
  fs::permissions(root + "/run", fs::perms::owner_all, fs::perm_options::replace);
  const std::string program = root + "/orvstart";
  fs::copy_file("/bin/sleep", program);
  {
    std::ofstream ini(root + "/config/Orvane/Settings.ini");
    ini << "[GENERAL]\nShowTrayIcon=0\n[PROCESS]\nName1=orvstart\nEnterCommand1=" << kHook << " " << root
        << "/out %PID%\nType1=0\n";
  }
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + root + "/config", "XDG_CONFIG_DIRS=" + root + "/etc",
                                        "XDG_RUNTIME_DIR=" + root + "/run", "HOME=" + root + "/home",
                                        "PATH=/usr/bin:/bin"};
  waitpid(Spawn({kOrvane, "-sign"}, env), nullptr, 0);
  const pid_t orvane = Spawn({kOrvane}, env);
  const std::string log = root + "/config/Orvane/Orvane.log";
  for (long long end = NowNs() + 20000000000LL; !LogHas(log, "Initiation done") && NowNs() < end;) usleep(5000);

  constexpr int kSamples = 40;
  std::vector<double> ms;
  int lost = 0;
  for (int i = 0; i <= kSamples; ++i) {
    const long long t0 = NowNs();
    const pid_t child = Spawn({program, "30"}, env);
    // The first start also waits for the subscription's first look.
    const bool fired = WaitFile(root + "/out/" + std::to_string(child), (i == 0 ? 20 : 5) * 1000000000LL);
    if (i > 0) {
      if (fired) {
        std::ifstream in(root + "/out/" + std::to_string(child));
        long long at = 0;
        in >> at;
        ms.push_back((at - t0) / 1e6);
      } else {
        ++lost;
      }
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    usleep(20000);
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms.empty() ? 0 : ms[ms.size() / 2];
  const double p99 = ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  std::printf("process start to command (%s): median %.1f ms, p99 %.1f ms over %zu starts (lost %d)\n",
              geteuid() == 0 ? "run as root" : "not root", median, p99, ms.size(),
              lost);
  kill(orvane, SIGTERM);
  waitpid(orvane, nullptr, 0);
  fs::remove_all(root);
  return lost == 0 ? 0 : 1;
}

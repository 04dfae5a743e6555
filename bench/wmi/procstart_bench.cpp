// Process starts to commands, Orvane beside the floor (procs_floor: one
// connector socket, the exec's comm read, posix_spawn), in one run, both
// running the same hook (folders_hook), every figure also as a ratio to the
// floor's:
// - start to command: a copy of sleep under a name of its own is started,
//   the hook's start time read back; Orvane and the floor take turns
//   sample by sample (each its own program name), so a busy spell of the
//   machine falls on both;
// - 1,000 runs of /bin/true one after another (a copy under a name of its
//   own, so that the machine's other runs of true fire nothing): how many
//   starts fired a rule, and whether every fired start's end fired too.
// As root the kernel's process events signal the start; otherwise only
// Orvane runs, on its once-a-second /proc poll. Usage: procstart_bench
// [SAMPLES] [RUNS].
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kOrvane = std::string(ORVANE_BINARY_DIR) + "/bin/Orvane";
const std::string kHook = std::string(ORVANE_BINARY_DIR) + "/bench/folders/folders_hook";
const std::string kFloor = std::string(ORVANE_BINARY_DIR) + "/bench/wmi/procs_floor";

long long NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            posix_spawn_file_actions_t* actions = nullptr) {
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

bool WaitFile(const std::string& path, long long timeoutNs) {
  const long long end = NowNs() + timeoutNs;
  while (access(path.c_str(), F_OK) != 0) {
    if (NowNs() > end) return false;
    usleep(100);
  }
  return true;
}

long long ReadNs(const std::string& path) {
  std::ifstream in(path);
  long long v = 0;
  in >> v;
  return v;
}

// The activity log is UTF-16LE; ASCII is enough to find a line.
bool LogHas(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), ascii;
  for (size_t i = 2; i + 1 < b.size(); i += 2) ascii += b[i + 1] ? '?' : b[i];
  return ascii.find(text) != std::string::npos;
}

// A helper that prints "ready" once it listens: its stdout is a pipe.
pid_t SpawnReady(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const pid_t pid = Spawn(args, env, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  char c[8];
  const bool ready = pid > 0 && read(fds[0], c, sizeof c) > 0;
  close(fds[0]);
  return ready ? pid : -1;
}

struct CFigures {
  std::vector<double> ms;
  int lost = 0;
  double P(int percent) const {
    if (ms.empty()) return 0;
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, s.size() * size_t(percent) / 100)];
  }
};

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double l = 0;
  in >> l;
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int samples = argc > 1 ? std::atoi(argv[1]) : 300;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 1000;
  const bool root = geteuid() == 0;
  char tmpl[] = "/tmp/orvane-procstart-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  for (const char* d : {"config/Orvane", "etc", "run", "home", "out/orv", "out/floor", "out/true", "out/floortrue"})
    fs::create_directories(dir + "/" + d);
  fs::permissions(dir + "/run", fs::perms::owner_all, fs::perm_options::replace);
  const std::string program = dir + "/orvstart", floorProgram = dir + "/orvfloor", truth = dir + "/orvtrue";
  fs::copy_file("/bin/sleep", program);
  fs::copy_file("/bin/sleep", floorProgram);
  fs::copy_file("/bin/true", truth);
  {
    std::ofstream ini(dir + "/config/Orvane/Settings.ini");
    ini << "[GENERAL]\nShowTrayIcon=0\n[PROCESS]\n"
        << "Name1=orvstart\nEnterCommand1=" << kHook << " " << dir << "/out/orv %PID%\nType1=0\n"
        << "Name2=orvtrue\nEnterCommand2=" << kHook << " " << dir << "/out/true s%PID%\nType2=0\n"
        << "Name3=orvtrue\nEnterCommand3=" << kHook << " " << dir << "/out/true e%PID%\nType3=1\n";
  }
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir + "/config", "XDG_CONFIG_DIRS=" + dir + "/etc",
                                        "XDG_RUNTIME_DIR=" + dir + "/run", "HOME=" + dir + "/home",
                                        "PATH=/usr/bin:/bin"};
  waitpid(Spawn({kOrvane, "-sign"}, env), nullptr, 0);
  const pid_t orvane = Spawn({kOrvane}, env);
  const std::string log = dir + "/config/Orvane/Orvane.log";
  for (long long end = NowNs() + 20000000000LL; !LogHas(log, "Initiation done") && NowNs() < end;) usleep(5000);
  pid_t floor = -1, floorTrue = -1;
  if (root) {
    floor = SpawnReady({kFloor, "orvfloor", kHook, dir + "/out/floor"}, env);
    floorTrue = SpawnReady({kFloor, "orvtrue", kHook, dir + "/out/floortrue"}, env);
  }
  const double loadBefore = LoadAverage();

  // The first start also waits for the subscription's first look.
  CFigures orv, flo;
  for (int i = -1; i < samples; ++i) {
    for (int who = 0; who < (floor > 0 ? 2 : 1); ++who) {
      CFigures& f = who == 0 ? orv : flo;
      const std::string out = dir + (who == 0 ? "/out/orv/" : "/out/floor/");
      const long long t0 = NowNs();
      const pid_t child = Spawn({who == 0 ? program : floorProgram, "30"}, env);
      const bool fired = WaitFile(out + std::to_string(child), (i < 0 ? 20 : 5) * 1000000000LL);
      if (i >= 0) {
        if (fired) f.ms.push_back((ReadNs(out + std::to_string(child)) - t0) / 1e6);
        else ++f.lost;
      }
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      usleep(5000);
    }
  }
  const auto ratio = [&](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("start to command (%s), %d samples each, load %.2f before:\n", root ? "run as root" : "not root",
              samples, loadBefore);
  if (floor > 0)
    std::printf("  floor:  p50 %.3f ms  p99 %.3f ms  (lost %d)\n", flo.P(50), flo.P(99), flo.lost);
  std::printf("  Orvane: p50 %.3f ms  p99 %.3f ms  (lost %d)", orv.P(50), orv.P(99), orv.lost);
  if (floor > 0) std::printf("  ratio to the floor %.2f / %.2f", ratio(orv.P(50), flo.P(50)), ratio(orv.P(99), flo.P(99)));
  std::printf("\n");

  // /bin/true in a loop: both hear every run.
  std::vector<pid_t> pids;
  for (int i = 0; i < runs; ++i) {
    const pid_t p = Spawn({truth}, env);
    if (p > 0) waitpid(p, nullptr, 0), pids.push_back(p);
  }
  // Ends come once the run is reaped; let the last ones arrive.
  const auto count = [&](const std::string& sub, const char* prefix) {
    int n = 0;
    for (pid_t p : pids) n += access((dir + sub + prefix + std::to_string(p)).c_str(), F_OK) == 0;
    return n;
  };
  int starts = 0, ends = 0, floorStarts = 0;
  for (long long end = NowNs() + 10000000000LL; NowNs() < end; usleep(50000)) {
    const int s = count("/out/true/", "s"), e = count("/out/true/", "e"), f = count("/out/floortrue/", "");
    const bool settled = s == starts && e == ends && f == floorStarts && e >= s;
    starts = s, ends = e, floorStarts = f;
    if (settled && s > 0) break;
  }
  int endsOfFired = 0;
  for (pid_t p : pids) {
    const std::string base = dir + "/out/true/";
    endsOfFired += access((base + "s" + std::to_string(p)).c_str(), F_OK) == 0 &&
                   access((base + "e" + std::to_string(p)).c_str(), F_OK) == 0;
  }
  std::printf("%zu runs of /bin/true: Orvane fired %d starts and %d ends (%d of the fired starts' ends)", pids.size(),
              starts, ends, endsOfFired);
  if (floorTrue > 0) std::printf("; the floor fired %d starts", floorStarts);
  std::printf("; load %.2f\n", LoadAverage());

  for (pid_t p : {floor, floorTrue})
    if (p > 0) kill(p, SIGTERM), waitpid(p, nullptr, 0);
  kill(orvane, SIGTERM);
  waitpid(orvane, nullptr, 0);
  fs::remove_all(dir);
  return orv.lost == 0 ? 0 : 1;
}

// Folder watching against the floor (folders_floor: one inotify watch, read,
// posix_spawn) and `inotifywait -m` feeding a `while read` loop, in one run,
// all three running the same hook (folders_hook); every figure is also given
// as a ratio to the floor's:
// - event-to-command latency: a file is created (or an existing one written
//   to and closed: measured from the close, with the floor and inotifywait
//   reading close_write, since a modification is reported when its writer is
//   done), the hook's start time is read back; the three take turns sample
//   by sample, so a busy spell of the machine falls on all of them;
// - burst throughput: 10,000 files created as fast as possible, until every
//   hook has run;
// - where Orvane's time goes, stage by stage in-process: the worker to the
//   handler, the command's expansion and start against a bare posix_spawn,
//   and the log lines written around the firing;
// - a source tarball of 100,000 files in 100 folders extracted into a
//   watched tree (Add, subfolders): every file fires once; the time until
//   the last command ran, and Orvane's peak memory;
// - 100,000 files from 8 threads (Orvane), running and then stopped so that
//   the kernel queue overflows: no crash, the overflow logged, the watch
//   still fires afterwards;
// - a tree of 100 subdirectories with 100 files each: time to set the watch
//   up (in-process CDirWatcher::Watch, and program start to watch), then
//   idle CPU and memory over 10 s.
// With the argument "latency", only the latency figures are taken (a quick
// way to compare two builds run after one another, turn by turn).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
#include <atomic>

#include "engine/command.h"
#include "folders/dirwatcher.h"
#include "log/activitylog.h"
#include "engine/orvanecore.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

const std::string kOrvane = std::string(ORVANE_BINARY_DIR) + "/bin/Orvane";
const std::string kHook = std::string(ORVANE_BINARY_DIR) + "/bench/folders/folders_hook";
const std::string kFloor = std::string(ORVANE_BINARY_DIR) + "/bench/folders/folders_floor";

long long NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void Touch(const std::string& path) { close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)); }

long long ReadNs(const std::string& path) {
  std::ifstream in(path);
  long long v = 0;
  in >> v;
  return v;
}

bool WaitFile(const std::string& path, long long timeoutNs) {
  const long long end = NowNs() + timeoutNs;
  while (access(path.c_str(), F_OK) != 0) {
    if (NowNs() > end) return false;
    usleep(50);
  }
  return true;
}

size_t CountFiles(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.' && !strstr(e->d_name, ".part")) ++n;
    closedir(d);
  }
  return n;
}

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  std::vector<std::string> a = args, e = env;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data());
  return pid;
}

void Stop(pid_t pid, bool group = false) {
  if (pid <= 0) return;
  kill(group ? -pid : pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

struct CProcStat {
  long rssKb = 0;
  long hwmKb = 0;  // peak
  long long cpuTicks = 0;
};

CProcStat Stat(pid_t pid) {
  CProcStat s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::atol(line.c_str() + 6);
    else if (line.rfind("VmHWM:", 0) == 0) s.hwmKb = std::atol(line.c_str() + 6);
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(all.substr(close + 2));
    std::string f;
    std::vector<std::string> fields;
    while (rest >> f) fields.push_back(f);
    if (fields.size() > 13) s.cpuTicks = std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str());
  }
  return s;
}

// Children of a process (the shell's pipeline members).
std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename();
    if (n.empty() || !isdigit(n[0])) continue;
    std::ifstream stat(e.path() / "stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(n));
  }
  return out;
}

struct CLatency {
  double median = 0, p99 = 0;
  int lost = 0;
};

struct CContender {
  std::string dir, out;
  std::vector<double> us;
  int lost = 0;
};

// Writes to the file; the time of its close, where the writer is done.
long long Modify(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0 && write(fd, "x", 1) != 1) perror("write");
  const long long closing = NowNs();
  close(fd);
  return closing;
}

CLatency Summarise(CContender& c) {
  CLatency r;
  r.lost = c.lost;
  std::sort(c.us.begin(), c.us.end());
  if (!c.us.empty()) {
    r.median = c.us[c.us.size() / 2];
    r.p99 = c.us[std::min(c.us.size() - 1, c.us.size() * 99 / 100)];
  }
  return r;
}

// Sample i of every contender before sample i + 1 of any. With `modify`,
// the files exist already and are written to.
std::vector<CLatency> MeasureLatency(std::vector<CContender>& cs, const std::string& prefix, int samples,
                                     bool modify) {
  for (int i = 0; i < samples; ++i) {
    for (CContender& c : cs) {
      const std::string name = prefix + std::to_string(i);
      long long t0 = NowNs();
      if (modify) t0 = Modify(c.dir + "/" + name);
      else Touch(c.dir + "/" + name);
      if (!WaitFile(c.out + "/" + name, 5000000000LL)) {
        ++c.lost;
        continue;
      }
      c.us.push_back((ReadNs(c.out + "/" + name) - t0) / 1000.0);
      usleep(2000);
    }
  }
  std::vector<CLatency> r;
  for (CContender& c : cs) r.push_back(Summarise(c));
  return r;
}

// Creates n files and waits until n hooks have run; files per second.
double MeasureBurst(const std::string& dir, const std::string& out, int n, size_t& fired) {
  const size_t before = CountFiles(out);
  const long long t0 = NowNs();
  for (int i = 0; i < n; ++i) Touch(dir + "/burst" + std::to_string(i));
  const long long deadline = t0 + 120000000000LL;
  while (CountFiles(out) - before < size_t(n) && NowNs() < deadline) usleep(20000);
  fired = CountFiles(out) - before;
  return n / ((NowNs() - t0) / 1e9);
}

class CTree {
 public:
  CTree() {
    char tmpl[] = "/tmp/orvane-bench-XXXXXX";
    m_root = mkdtemp(tmpl);
    for (const char* d : {"config/Orvane", "etc", "run", "home", "w", "out", "iw", "iwout", "flood", "tree", "wm",
                          "outm", "iwm", "iwmout", "fc", "fcout", "fm", "fmout", "tar", "tarout"})
      fs::create_directories(m_root + "/" + d);
  }
  ~CTree() { fs::remove_all(m_root); }
  std::string operator/(const std::string& s) const { return m_root + "/" + s; }
  std::vector<std::string> Env() const {
    return {"XDG_CONFIG_HOME=" + m_root + "/config", "XDG_CONFIG_DIRS=" + m_root + "/etc",
            "XDG_RUNTIME_DIR=" + m_root + "/run", "HOME=" + m_root + "/home", "PATH=/usr/bin:/bin"};
  }
  std::string Log() const {
    std::ifstream in(m_root + "/config/Orvane/Orvane.log", std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string ascii;
    for (size_t i = 2; i + 1 < b.size(); i += 2) ascii += b[i + 1] ? '?' : b[i];  // UTF-16LE, ASCII enough here
    return ascii;
  }
  bool WaitLog(const std::string& text, int seconds) const {
    const long long end = NowNs() + seconds * 1000000000LL;
    while (Log().find(text) == std::string::npos) {
      if (NowNs() > end) return false;
      usleep(2000);
    }
    return true;
  }

 private:
  std::string m_root;
};

void WriteRules(const CTree& t, const std::vector<std::string>& rules) {
  std::ofstream ini(t / "config/Orvane/Settings.ini");
  ini << "[GENERAL]\nFileVersion=2\n[FOLDER]\n";
  for (size_t i = 0; i < rules.size(); ++i) ini << rules[i];
}

std::string Rule(int n, const std::string& folder, const std::string& filter, const std::string& command, int option,
                 int count) {
  std::ostringstream s;
  s << "FolderName" << n << "=\"" << folder << "\"\nFilter" << n << "=" << filter << "\nModCommand" << n << "="
    << command << "\nunused" << n << "=0\nOption" << n << "=" << option << "\nTriggerCount" << n << "=" << count
    << "\n";
  return s.str();
}

// In-process: from a file's creation to FileAdded on the "main" thread,
// through the worker and a posted notice; Orvane's own share of the latency.
class CQueueCore : public COrvaneCore {
 public:
  bool PostMessage(unsigned, uintptr_t, intptr_t, std::unique_ptr<CEventPayload> payload) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_queue.push_back(std::move(payload));
    m_cv.notify_one();
    return true;
  }
  std::unique_ptr<CEventPayload> Take() {
    std::unique_lock<std::mutex> g(m_lock);
    m_cv.wait(g, [this] { return !m_queue.empty(); });
    auto p = std::move(m_queue.front());
    m_queue.pop_front();
    return p;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::deque<std::unique_ptr<CEventPayload>> m_queue;
};

class CStamp : public CChangeHandler {
 public:
  void FileAdded(const std::string&) override { at = NowNs(); }
  long long at = 0;
};

CLatency DeliveryLatency(const std::string& dir, int samples) {
  CQueueCore core;
  CDirWatcher watcher(&core);
  CStamp stamp;
  std::vector<double> us;
  if (watcher.Watch(dir, 0x003, &stamp, false) != 0) return {};
  core.Take();  // WatchStarted
  for (int i = 0; i < samples; ++i) {
    stamp.at = 0;
    const long long t0 = NowNs();
    Touch(dir + "/d" + std::to_string(i));
    while (!stamp.at) {
      auto p = core.Take();
      DeliverWatchNotice(p.get());
    }
    us.push_back((stamp.at - t0) / 1000.0);
  }
  watcher.UnwatchAll();
  std::sort(us.begin(), us.end());
  CLatency r;
  r.median = us[us.size() / 2];
  r.p99 = us[us.size() * 99 / 100];
  return r;
}

// Qt's queue from another thread to the main thread, and a second trip
// posted on the main thread itself (a notice that becomes a posted event).
class CHopProbe : public QObject {
 public:
  static QEvent::Type Type() {
    static const auto t = static_cast<QEvent::Type>(QEvent::registerEventType());
    return t;
  }
  struct CStampEvent : QEvent {
    explicit CStampEvent(long long at, bool again) : QEvent(CHopProbe::Type()), at(at), again(again) {}
    long long at;
    bool again;
  };
  void customEvent(QEvent* e) override {
    auto* s = static_cast<CStampEvent*>(e);
    if (s->again) {
      QCoreApplication::postEvent(this, new CStampEvent(NowNs(), false));
      first.push_back((NowNs() - s->at) / 1000.0);
      return;
    }
    (twice ? second : first).push_back((NowNs() - s->at) / 1000.0);
    done.store(true);
  }
  bool twice = false;
  std::vector<double> first, second;
  std::atomic<bool> done{false};
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// From the call to the hook's first instruction, for a bare posix_spawn
// and for Orvane's expansion and start of the same command.
void SpawnShares(const CTree& t, int samples, double& bare, double& ours, double& build) {
  CChildReaper reaper;
  const std::string out = t / "spawnout";
  fs::create_directories(out);
  const wchar_t* const placeholders[] = {L"%NAME%", L"%FILE1%", L"%FILE2%", L"%TYPE%"};
  std::vector<double> b, o, e;
  for (int i = 0; i < samples; ++i) {
    const std::string bn = "bare" + std::to_string(i), on = "ours" + std::to_string(i);
    long long t0 = NowNs();
    const pid_t pid = Spawn({kHook, out, bn}, {});
    if (WaitFile(out + "/" + bn, 5000000000LL)) b.push_back((ReadNs(out + "/" + bn) - t0) / 1000.0);
    waitpid(pid, nullptr, 0);
    const CEventValues values = {std::wstring(L"/tmp/w"), std::wstring(L"/tmp/w/") + std::wstring(on.begin(), on.end()),
                                 std::wstring(), std::wstring(L"ADD")};
    t0 = NowNs();
    const CExpandedCommand command =
        BuildCommand(kHook + " " + out + " %FILE1%", placeholders, values);
    e.push_back((NowNs() - t0) / 1000.0);
    RunCommand(command, reaper);
    if (WaitFile(out + "/" + on, 5000000000LL)) o.push_back((ReadNs(out + "/" + on) - t0) / 1000.0);
    usleep(2000);
  }
  bare = Median(b);
  ours = Median(o);
  build = Median(e);
}

// The lines a folder firing writes (the log on a temporary file).
double LogShare(const CTree& t, int samples) {
  CActivityLog log;
  const std::string path = t / "share.log";
  log.SetPath(std::wstring(path.begin(), path.end()));
  std::vector<double> us;
  for (int i = 0; i < samples; ++i) {
    const long long t0 = NowNs();
    const std::wstring stamp = FormatLogTimestamp();
    LogLine(L"INFO\t%s\t%d\tThe file %s in %s was %s", stamp, 1, std::wstring(L"/tmp/w/file"), std::string("/tmp/w"),
            std::wstring(L"ADD"));
    SetNotifyText(L"INFO %s The file %s in %s was %s", FormatTimeOfDay(), std::wstring(L"/tmp/w/file"),
                  std::string("/tmp/w"), std::wstring(L"ADD"));
    LogLine(L"INFO\t%s\t%d\tExecuting: %s", stamp, 1, std::wstring(L"/bin/hook /tmp/w/file"));
    us.push_back((NowNs() - t0) / 1000.0);
  }
  return Median(us);
}

void StageShares(const CTree& t, int samples) {
  // Qt first: it takes the first thread that asks it anything for the main
  // thread, and the watcher's worker would.
  int argc = 1;
  char name[] = "folders_bench";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  CHopProbe probe;
  std::thread driver([&probe, samples] {
    for (int pass = 0; pass < 2; ++pass) {
      probe.twice = pass == 1;
      for (int i = 0; i < samples; ++i) {
        probe.done.store(false);
        QCoreApplication::postEvent(&probe, new CHopProbe::CStampEvent(NowNs(), pass == 1));
        while (!probe.done.load()) usleep(20);
        usleep(2000);
      }
    }
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
  app.exec();
  driver.join();
  const double cross = Median(std::vector<double>(probe.first.begin(), probe.first.begin() + samples));
  const double again = Median(probe.second);
  fs::create_directories(t / "inproc");
  const CLatency ld = DeliveryLatency(t / "inproc", samples);
  double bare = 0, ours = 0, build = 0;
  SpawnShares(t, samples, bare, ours, build);
  const double log = LogShare(t, samples);
  std::printf("where Orvane's time goes (medians, us, in-process)\n"
              "  change -> handler on another thread (worker, condition variable)  %.0f (p99 %.0f)\n"
              "  Qt queue, worker -> main thread                                   %.0f\n"
              "  Qt queue, posted again on the main thread                         %.0f\n"
              "  command expansion (BuildCommand)                                  %.1f\n"
              "  command start to hook: bare posix_spawn %.0f | Orvane's start (expansion included) %.0f\n"
              "  log lines and notification text of one folder firing              %.0f\n",
              ld.median, ld.p99, cross, again, build, bare, ours, log);
}

// In-process: the time Watch takes to cover the tree.
double WatchSetupMs(const std::string& root) {
  COrvaneCore core;
  CDirWatcher watcher(&core);
  CChangeHandler handler;
  const long long t0 = NowNs();
  const int err = watcher.Watch(root, 0x003, &handler, true);
  const double ms = (NowNs() - t0) / 1e6;
  watcher.UnwatchAll();
  return err == 0 ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool latencyOnly = argc > 1 && std::strcmp(argv[1], "latency") == 0;
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  CTree t;
  const std::string hook = kHook + " " + t / "out" + " %FILE1%";
  // Tree: 100 subdirectories of 100 files.
  for (int d = 0; d < 100; ++d) {
    const std::string sub = t / ("tree/d" + std::to_string(d));
    fs::create_directories(sub);
    for (int f = 0; f < 100; ++f) Touch(sub + "/f" + std::to_string(f));
  }
  constexpr int kSamples = 1000;  // a p99 of 1,000 is its tenth worst, not its third
  // The files the modify samples write to exist before anyone watches.
  for (const char* d : {"wm", "fm", "iwm"})
    for (int i = 0; i < kSamples; ++i) Touch(t / (std::string(d) + "/mod" + std::to_string(i)));
  WriteRules(t, {Rule(1, t / "w", "", hook, 0x001, 1), Rule(2, t / "flood", "", "/bin/true", 0x001, 1000),
                 Rule(3, t / "flood", "marker*", hook, 0x001, 1), Rule(4, t / "tree", "", "/bin/true", 0x03F, 1),
                 Rule(5, t / "wm", "", kHook + " " + t / "outm" + " %FILE1%", 0x008, 1),
                 Rule(6, t / "tar", "", kHook + " -a " + t / "tarout/fired" + " %FILE1%", 0x021, 1)});
  std::vector<std::string> env = t.Env();
  pid_t sign = Spawn({kOrvane, "-sign"}, env);
  waitpid(sign, nullptr, 0);

  const long long startNs = NowNs();
  const pid_t orvane = Spawn({kOrvane}, env);
  if (!t.WaitLog("Initiation done", 20)) {
    std::fprintf(stderr, "Orvane did not start\n");
    return 1;
  }
  const double orvaneSetupMs = (NowNs() - startNs) / 1e6;
  t.WaitLog("Successfully added a watch on folder " + t / "tree", 5);

  // The floor, one process per kind of change.
  const pid_t floorCreate = Spawn({kFloor, "create", t / "fc", kHook, t / "fcout"}, env);
  const pid_t floorModify = Spawn({kFloor, "close_write", t / "fm", kHook, t / "fmout"}, env);
  // inotifywait: one pipeline per kind of change, the same hook.
  auto iwLoop = [&t](const char* event, const std::string& dir, const std::string& out) {
    return "inotifywait -q -m -e " + std::string(event) + " --format '%w%f' " + t / dir + " | while read f; do " +
           kHook + " " + t / out + " \"$f\"; done";
  };
  const pid_t iw = Spawn({"/usr/bin/setsid", "/bin/sh", "-c", iwLoop("create", "iw", "iwout")}, env);
  const pid_t iwm = Spawn({"/usr/bin/setsid", "/bin/sh", "-c", iwLoop("close_write", "iwm", "iwmout")}, env);
  usleep(500000);
  // A second inotifywait over the tree, for its setup time and idle cost.
  const std::string treeWatch = t / "tree-established";
  const long long iwStart = NowNs();
  const pid_t iwTree = Spawn({"/usr/bin/setsid", "/bin/sh", "-c",
                              "inotifywait -m -r -e create,delete,modify,move,attrib " + t / "tree" +
                                  " 2>&1 >/dev/null | while read l; do case \"$l\" in *established*) touch " +
                                  treeWatch + ";; esac; done"},
                             env);
  WaitFile(treeWatch, 20000000000LL);
  const double iwSetupMs = (NowNs() - iwStart) / 1e6;

  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  auto report = [&ratio](const char* what, const std::vector<CLatency>& r) {
    const CLatency &f = r[0], &o = r[1], &i = r[2];
    std::printf("%-8s latency (us)  floor median %.0f p99 %.0f | Orvane median %.0f p99 %.0f (x%.2f, x%.2f) | "
                "inotifywait median %.0f p99 %.0f (x%.2f, x%.2f) (lost %d/%d/%d)\n",
                what, f.median, f.p99, o.median, o.p99, ratio(o.median, f.median), ratio(o.p99, f.p99), i.median,
                i.p99, ratio(i.median, f.median), ratio(i.p99, f.p99), f.lost, o.lost, i.lost);
  };
  std::vector<CContender> creates = {{t / "fc", t / "fcout"}, {t / "w", t / "out"}, {t / "iw", t / "iwout"}};
  report("create", MeasureLatency(creates, "lat", kSamples, false));
  std::vector<CContender> modifies = {{t / "fm", t / "fmout"}, {t / "wm", t / "outm"}, {t / "iwm", t / "iwmout"}};
  report("modify", MeasureLatency(modifies, "mod", kSamples, true));
  std::printf("  (modify: from the writer's close; the floor and inotifywait read close_write)\n");
  auto stopAll = [&] {
    Stop(orvane);
    Stop(floorCreate);
    Stop(floorModify);
    Stop(iwm, true);
    Stop(iw, true);
    Stop(iwTree, true);
  };
  if (latencyOnly) {
    stopAll();
    return 0;
  }

  StageShares(t, kSamples);

  size_t firedF = 0, firedO = 0, firedI = 0;
  const double bf = MeasureBurst(t / "fc", t / "fcout", 10000, firedF);
  const double bo = MeasureBurst(t / "w", t / "out", 10000, firedO);
  const double bi = MeasureBurst(t / "iw", t / "iwout", 10000, firedI);
  std::printf("burst of 10,000 files   floor %.0f files/s (%zu fired) | Orvane %.0f files/s (%zu fired, x%.2f) | "
              "inotifywait %.0f files/s (%zu fired, x%.2f)\n",
              bf, firedF, bo, firedO, ratio(bo, bf), bi, firedI, ratio(bi, bf));

  // Idle: 10 s with nothing changing.
  std::vector<pid_t> iwProcs = Children(iwTree);
  const CProcStat o0 = Stat(orvane);
  std::vector<CProcStat> i0;
  for (pid_t p : iwProcs) i0.push_back(Stat(p));
  sleep(10);
  const CProcStat o1 = Stat(orvane);
  long iwRss = 0;
  long long iwTicks = 0;
  for (size_t k = 0; k < iwProcs.size(); ++k) {
    const CProcStat s = Stat(iwProcs[k]);
    iwRss += s.rssKb;
    iwTicks += s.cpuTicks - i0[k].cpuTicks;
  }
  const double hz = sysconf(_SC_CLK_TCK);
  std::printf("tree of 100 dirs x 100 files     watch set up: Watch() %.1f ms in-process, program start to watch %.0f "
              "ms | inotifywait -r %.0f ms\n",
              WatchSetupMs(t / "tree"), orvaneSetupMs, iwSetupMs);
  std::printf("idle over 10 s                   Orvane CPU %.2f%% RSS %ld KiB (all its rules) | inotifywait+loop CPU "
              "%.2f%% RSS %ld KiB\n",
              100.0 * (o1.cpuTicks - o0.cpuTicks) / hz / 10, o1.rssKb, 100.0 * iwTicks / hz / 10, iwRss);

  // A source tarball extracted into a watched tree: every file once.
  {
    const std::string src = t / "tarsrc", archive = t / "src.tar";
    for (int d = 0; d < 100; ++d) {
      const std::string sub = src + "/pkg/d" + std::to_string(d);
      fs::create_directories(sub);
      for (int f = 0; f < 1000; ++f)
        std::ofstream(sub + "/s" + std::to_string(d * 1000 + f) + ".c") << "int f" << f << ";\n";
    }
    const bool packed = std::system(("tar cf " + archive + " -C " + src + " pkg && rm -r " + src).c_str()) == 0;
    const long hwm0 = Stat(orvane).hwmKb;
    const long long x0 = NowNs();
    const bool unpacked = packed && std::system(("tar xf " + archive + " -C " + t / "tar").c_str()) == 0;
    const double tarS = (NowNs() - x0) / 1e9;
    const size_t want = 100000 + 101;  // the files, their 100 folders and pkg
    auto fired = [&t] {
      std::vector<std::string> lines;
      std::ifstream in(t / "tarout/fired");
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      return lines;
    };
    const long long deadline = NowNs() + 300000000000LL;
    while (fired().size() < want && NowNs() < deadline) usleep(50000);
    const double firedS = (NowNs() - x0) / 1e9;
    // A repeat would come among the last ones: a moment for it to show.
    usleep(500000);
    std::vector<std::string> lines = fired();
    const size_t firings = lines.size();
    std::sort(lines.begin(), lines.end());
    const size_t names = std::unique(lines.begin(), lines.end()) - lines.begin();
    std::printf("tarball of 100,000 files         %s: tar %.2f s, every command ran after %.2f s; %zu firings for %zu "
                "names of %zu (%s) | Orvane peak RSS %ld KiB (%ld before)\n",
                unpacked ? "extracted" : "NOT EXTRACTED", tarS, firedS, firings, names, want,
                firings == want && names == want ? "each once" : "NOT each once", Stat(orvane).hwmKb, hwm0);
  }

  // 100,000 files from 8 threads while Orvane runs, then 100,000 more while
  // it is stopped (SIGSTOP: a stalled machine), which fills the kernel queue.
  auto flood = [&t](const std::string& tag) {
    const long long f0 = NowNs();
    std::vector<std::thread> writers;
    for (int k = 0; k < 8; ++k)
      writers.emplace_back([&t, &tag, k] {
        for (int i = 0; i < 12500; ++i) Touch(t / ("flood/" + tag + std::to_string(k) + "_" + std::to_string(i)));
      });
    for (auto& w : writers) w.join();
    return (NowNs() - f0) / 1e9;
  };
  const double runningS = flood("a");
  const bool overflowRunning = t.Log().find("The folder change queue overflowed") != std::string::npos;
  kill(orvane, SIGSTOP);
  const double stoppedS = flood("b");
  kill(orvane, SIGCONT);
  const bool overflow = t.WaitLog("The folder change queue overflowed", 30);
  Touch(t / "flood/marker");
  const bool after = WaitFile(t / "out/marker", 60000000000LL);
  const bool alive = kill(orvane, 0) == 0;
  std::printf("100,000 files, 8 threads         running: %.2f s, overflow %s | stopped meanwhile: %.2f s, overflow "
              "logged %s | alive %s, fires afterwards %s, RSS %ld KiB\n",
              runningS, overflowRunning ? "yes" : "no (kept up)", stoppedS, overflow ? "yes" : "NO",
              alive ? "yes" : "NO", after ? "yes" : "NO", Stat(orvane).rssKb);

  stopAll();
  return alive && after && overflow ? 0 : 1;
}

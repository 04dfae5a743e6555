// Commands piling up: a folder rule whose command runs for 5 seconds meets a
// burst of 10,000 new files, under the usual descriptor limit of 1,024. A
// timed harness, in-process (the folder manager on a test core whose thread
// stands in for the main thread). It reports the time until every command
// has started, the most children running at once, the most zombies seen,
// the reaper's peak of children checked by polling, the time until every
// child is reaped, and the "Executing:" lines the log holds.
//
// Usage: pileup_bench [files] [seconds] [descriptor limit]
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/triggerrule.h"
#include "folders/foldermgr.h"
#include "log/activitylog.h"
#include "platform/textconv.h"
#include "tests/folders/testcore.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Our children, and how many of them are zombies.
std::pair<size_t, size_t> CountChildren() {
  // Scans /proc once and keeps the processes whose parent is this one; zombies count in both
  // totals. Processes come and go during the scan, so the result is a snapshot. An unreadable
  // /proc gives {0, 0}.
  size_t all = 0, zombies = 0;
  const std::string self = std::to_string(getpid());
  DIR* d = opendir("/proc");
  if (!d) return {0, 0};
  char buf[512];
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = open(("/proc/" + std::string(e->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    // A process can exit between readdir and this open; it is then skipped.
    if (fd < 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) continue;
    buf[n] = 0;
    // The command name stands in parentheses and may itself hold spaces or a ')', so parsing
    // starts from the last one. For "4242 (a) b) S 17", close + 2 points at "S 17", giving state S
    // and parent 17.
    const char* close = strrchr(buf, ')');
    if (!close) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(close + 2, "%c %d", &state, &ppid) != 2 || std::to_string(ppid) != self) continue;
    ++all;
    if (state == 'Z') ++zombies;
  }
  closedir(d);
  return {all, zombies};
}

size_t CountInLog(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  // The log is read as UTF-16LE and converted to UTF-8 first, so that a plain narrow search text
  // can match.
  const std::string log =
      WideToUtf8(Utf16leToWide(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())));
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? atoi(argv[1]) : 10000;
  const int seconds = argc > 2 ? atoi(argv[2]) : 5;
  const rlim_t limit = argc > 3 ? static_cast<rlim_t>(atol(argv[3])) : 1024;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // The soft limit may not exceed the hard one, so a larger request is cut down to it; the value
  // in lim is printed with the results.
  lim.rlim_cur = std::min(limit, lim.rlim_max);
  setrlimit(RLIMIT_NOFILE, &lim);

  char tmpl[] = "/tmp/orvane-pileup-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  const std::string dir = root + "/watched", logPath = root + "/Orvane.log";
  std::filesystem::create_directories(dir);
  CActivityLog log;
  log.SetPath(Utf8ToWide(logPath));
  size_t fired = 0;
  {
    CTestCore core;
    core.m_userDir = Utf8ToWide(root);
    auto owned = std::make_unique<CFolderMgr>(&core);
    // Ownership moves into the core on the next line; this raw pointer stays usable until the
    // reset at the end of the block.
    CFolderMgr* mgr = owned.get();
    core.m_managers[KIND_FOLDER] = std::move(owned);
    // Two messages raise fired: a folder event adds one when ChangeHandler returns true, and
    // WM_FOLDER_FIRED adds however many FiringsDone returns.
    core.m_dispatch = [&](CTestCore::CMessage& m) {
      if (m.msg == WM_WATCH_NOTICE) DeliverWatchNotice(m.payload.get());
      if (m.msg == WM_FOLDER_EVENT && mgr->ChangeHandler(0, m.payload.get())) ++fired;
      if (m.msg == WM_FOLDER_FIRED) fired += mgr->FiringsDone();
    };
    auto rule = std::make_unique<CTriggerRule>();
    rule->m_nKind = KIND_FOLDER;
    rule->m_strField[0] = dir;
    rule->m_nOption = OPT_FOLDER_ADD;
    rule->m_strCommand = "/bin/sleep " + std::to_string(seconds);
    rule->m_nTriggerCount = 1;
    core.m_rules.push_back(std::move(rule));
    // The rule goes straight into m_rules, so its count is raised by hand, before StartListening.
    ++core.m_nRuleCount[KIND_FOLDER];
    if (!mgr->StartListening()) return 1;

    std::atomic<bool> sampling{true};
    std::atomic<size_t> peakChildren{0}, peakZombies{0}, peakPolled{0};
    // Only this thread writes the peaks, so a separate load and store cannot lose an update.
    // Sampling pauses 100 ms between scans, so a shorter spike can be missed.
    std::thread sampler([&] {
      while (sampling) {
        const auto [all, zombies] = CountChildren();
        peakChildren = std::max(peakChildren.load(), all);
        peakZombies = std::max(peakZombies.load(), zombies);
        peakPolled = std::max(peakPolled.load(), core.m_reaper.Polled());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });

    // Both times run from here, so they include creating the files, and the second includes the
    // first.
    const auto start = Clock::now();
    for (int i = 0; i < files; ++i) close(open((dir + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600));
    core.PumpUntil([&] { return fired >= size_t(files); }, 120000);
    const double allStarted = Seconds(start);
    // The wait grows with the command's own length: 5 seconds gives 125000 instead of 120000.
    core.PumpUntil([&] { return core.m_reaper.Pending() == 0; }, 120000 + seconds * 1000);
    const double allReaped = Seconds(start);
    sampling = false;
    // The sampler uses core and the peaks by reference, so it must end before they are read for
    // the report and destroyed.
    sampler.join();
    const auto [left, leftZombies] = CountChildren();
    mgr->StopListening();
    printf("files %d, command %d s, descriptor limit %llu\n", files, seconds, (unsigned long long)lim.rlim_cur);
    printf("fired %zu, all started after %.2f s, all reaped after %.2f s\n", fired, allStarted, allReaped);
    printf("peak children %zu, peak zombies seen %zu, peak polled by the reaper %zu\n", peakChildren.load(),
           peakZombies.load(), peakPolled.load());
    printf("children left %zu (zombies %zu)\n", left, leftZombies);
    // The manager was built with a pointer to core, so it is destroyed while core is still whole.
    core.m_managers[KIND_FOLDER].reset();
  }
  printf("\"Executing:\" lines %zu, descriptor lines %zu\n", CountInLog(logPath, "Executing: "),
         CountInLog(logPath, "file descriptors to watch them by"));
  std::error_code ec;
  // The error_code overload reports failure without throwing, so a failed cleanup does not change
  // the exit code.
  std::filesystem::remove_all(root, ec);
  return 0;
}

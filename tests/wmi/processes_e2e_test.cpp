// Process triggers through the real program (build/bin/Orvane in a private
// XDG tree) with real processes: a "Start" rule's command gets %NAME%,
// %PID%, %ParentPID% and %CMDLINE%; an "End" rule reports "was terminated";
// two starts with a trigger count of 2 fire once; a busy loop is reported
// every 5 seconds from its second pass on; monitor rules alone start the
// monitor thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "e2etree.h"
#include "recorder.h"

namespace {

using namespace std::chrono_literals;

std::string Tag() { return std::to_string(getpid()); }

bool Has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

TEST(ProcessesE2E, StartEndAndTriggerCount) {
  COrvaneTree tree;
  const std::string a = "orva" + Tag(), b = "orvb" + Tag();
  const std::string sleepA = CopyProgram("/bin/sleep", tree.Root(), a);
  const std::string sleepB = CopyProgram("/bin/sleep", tree.Root(), b);
  const std::string rec = ARGV_RECORDER_PATH;
  ASSERT_TRUE(WriteProcessRules(tree, {
                              {a, rec + " " + tree.Root() + "/start %NAME% %PID% %ParentPID% \"%CMDLINE%\"", 0, 1},
                              {a, rec + " " + tree.Root() + "/end-%PID%", 1, 1},
                              {b, rec + " " + tree.Root() + "/twice-%PID%", 0, 2},
                          }));
  const pid_t orvane = tree.Start();
  ASSERT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 10s, 1, orvane));
  EXPECT_TRUE(Has(ThreadNames(orvane), "wmi-events"));

  const pid_t child = SpawnGroup({sleepA, "30", "7"});
  auto start = WaitForRecordedStart(tree.Root() + "/start", 5s);
  ASSERT_TRUE(start);
  ASSERT_EQ(start->argv.size(), 6u);  // the recorder and its output file first
  EXPECT_EQ(start->argv[2], a);
  EXPECT_EQ(start->argv[3], std::to_string(child));  // every digit
  EXPECT_EQ(start->argv[4], std::to_string(getpid()));
  EXPECT_EQ(start->argv[5], sleepA + " 30 7");
  EXPECT_TRUE(tree.WaitForLog(a + " process started.", 2s, 1, orvane));

  EndGroup(child);
  EXPECT_TRUE(WaitForRecordedStart(tree.Root() + "/end-" + std::to_string(child), 5s));
  EXPECT_TRUE(tree.WaitForLog(a + " process was terminated.", 2s, 1, orvane));

  const pid_t b1 = SpawnGroup({sleepB, "30"});
  const pid_t b2 = SpawnGroup({sleepB, "30"});
  EXPECT_TRUE(WaitForExec(b1, b, 5s) && WaitForExec(b2, b, 5s));
  EXPECT_TRUE(tree.WaitForLog(b + " process started.", 5s, 1, orvane));
  // A second firing would be logged before the start of a process that
  // started after both: the events reach the rules in the kernel's order.
  const pid_t sentinel = SpawnGroup({sleepA, "30"});
  EXPECT_TRUE(tree.WaitForLog(a + " process started.", 5s, 2, orvane));
  EndGroup(sentinel);
  EndGroup(b1);
  EndGroup(b2);
  EXPECT_EQ(tree.CountLog(b + " process started.", orvane), 1);
}

// The processor time a process has used, read every 50 ms while it lives:
// what the machine gave it, to judge the monitor's reports against.
class CCpuShareWatch {
 public:
  explicit CCpuShareWatch(pid_t pid) : m_pid(pid), m_thread([this] { Run(); }) {}
  ~CCpuShareWatch() { Stop(); }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  // The least share of one processor (percent) over any `window` of the
  // watch; 100 when the watch was shorter.
  double LeastShare(std::chrono::milliseconds window) {
    Stop();
    double least = 100;
    for (size_t i = 0, j = 0; i < m_samples.size(); ++i) {
      while (j < m_samples.size() && m_samples[j].first - m_samples[i].first < window) ++j;
      if (j == m_samples.size()) break;
      const double seconds = std::chrono::duration<double>(m_samples[j].first - m_samples[i].first).count();
      least = std::min(least, double(m_samples[j].second - m_samples[i].second) / double(sysconf(_SC_CLK_TCK)) /
                                  seconds * 100);
    }
    return least;
  }

 private:
  void Run() {
    while (!m_stop) {
      std::ifstream in("/proc/" + std::to_string(m_pid) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 1)));
      std::string f;
      uint64_t utime = 0, stime = 0;
      for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
      }
      if (stat.empty()) break;
      m_samples.emplace_back(std::chrono::steady_clock::now(), utime + stime);
      std::this_thread::sleep_for(50ms);  // pacing, not waiting for anything
    }
  }

  pid_t m_pid;
  std::atomic<bool> m_stop{false};
  std::vector<std::pair<std::chrono::steady_clock::time_point, uint64_t>> m_samples;  // the thread's until Stop
  std::thread m_thread;
};

// Orvane is judged against what the loop got: the monitor reports a share
// above 90 % of a processor over a pass, which a busy machine may not give.
TEST(ProcessesE2E, BusyLoopIsReportedEveryFiveSecondsFromItsSecondPass) {
  COrvaneTree tree;
  const std::string busy = "orvbusy" + Tag();
  const std::string sh = CopyProgram("/bin/sh", tree.Root(), busy);
  ASSERT_TRUE(WriteProcessRules(tree, {{busy, "true", 3, 1}}));
  const pid_t child = SpawnGroup({sh, "-c", "while :; do :; done"});
  ASSERT_TRUE(WaitForExec(child, busy, 5s));
  CCpuShareWatch watch(child);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t orvane = tree.Start();
  const bool started = tree.WaitForLog("Initiation done. Waiting for events.", 10s, 1, orvane);
  const std::string line = busy + " process uses all available CPU.";
  const bool once = started && tree.WaitForLog(line, 9s, 1, orvane);
  const auto first = std::chrono::steady_clock::now() - t0;
  const bool twice = once && tree.WaitForLog(line, 8s, 2, orvane);
  const auto second = std::chrono::steady_clock::now() - t0;
  const double share = watch.LeastShare(5s);
  EndGroup(child);
  ASSERT_TRUE(started);
  if (share < 90)
    GTEST_SKIP() << "the machine gave the busy loop only " << share << " % of a processor over 5 s, "
                 << "and the monitor reports above 90 %";
  ASSERT_TRUE(once);
  ASSERT_TRUE(twice);
  // The first pass only takes its first sample.
  EXPECT_GT(first, 4s);
  EXPECT_GT(second - first, 4s);
  EXPECT_LT(second - first, 6500ms);
  EXPECT_EQ(tree.CountLog("Executing: true", orvane), 2);
}

TEST(ProcessesE2E, MonitorRulesAloneMakeNoSubscription) {
  COrvaneTree tree;
  ASSERT_TRUE(WriteProcessRules(tree, {{"orvnone" + Tag(), "true", 2, 1}, {"orvnone" + Tag(), "true", 3, 1}}));
  const pid_t orvane = tree.Start();
  ASSERT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 10s, 1, orvane));
  const std::vector<std::string> threads = ThreadNames(orvane);
  EXPECT_TRUE(Has(threads, "wmi-monitor"));
  // The USB kind listens with or without rules, so the event thread runs
  // anyway; that the process kind made no subscription is shown in-process
  // (ProcessMgr.OnlyMonitorRulesMakeNoSubscription).
}

}  // namespace

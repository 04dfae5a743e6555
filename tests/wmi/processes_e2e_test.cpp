// Process triggers through the real program (build/bin/Orvane in a private
// XDG tree) with real processes: a "Start" rule's command gets %NAME%,
// %PID%, %ParentPID% and %CMDLINE%; an "End" rule reports "was terminated";
// two starts with a trigger count of 2 fire once; a busy loop is reported
// every 5 seconds from its second pass on; monitor rules alone start the
// monitor thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
  EXPECT_TRUE(tree.WaitForLog(b + " process started.", 5s, 1, orvane));
  std::this_thread::sleep_for(2500ms);  // a second firing would come within this
  EndGroup(b1);
  EndGroup(b2);
  EXPECT_EQ(tree.CountLog(b + " process started.", orvane), 1);
}

TEST(ProcessesE2E, BusyLoopIsReportedEveryFiveSecondsFromItsSecondPass) {
  COrvaneTree tree;
  const std::string busy = "orvbusy" + Tag();
  const std::string sh = CopyProgram("/bin/sh", tree.Root(), busy);
  ASSERT_TRUE(WriteProcessRules(tree, {{busy, "true", 3, 1}}));
  const pid_t child = SpawnGroup({sh, "-c", "while :; do :; done"});
  std::this_thread::sleep_for(100ms);  // past its exec
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t orvane = tree.Start();
  ASSERT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 10s, 1, orvane));
  const std::string line = busy + " process uses all available CPU.";
  ASSERT_TRUE(tree.WaitForLog(line, 9s, 1, orvane));
  const auto first = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(tree.WaitForLog(line, 8s, 2, orvane));
  const auto second = std::chrono::steady_clock::now() - t0;
  EndGroup(child);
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

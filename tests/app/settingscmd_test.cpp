// "Orvane -settings" against the real program on a private desktop: the
// running instance opens one window "Orvane Settings" and a second call
// leaves it the only one; with no instance running, the call starts one
// that opens its sheet. And "offscreen" is no display a person can answer:
// a file that fails its check ends the start instead of waiting behind a
// box nobody sees.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "platform/x11.h"
#include "tests/support/orvaneprocess.h"
#include "tests/support/testfiles.h"

using namespace std::chrono_literals;

namespace {

std::vector<pid_t> SettingsWindows() { return FindWindowPidsByTitle("Orvane Settings"); }

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return pred();
}

TEST(SettingsCommand, OpensOneSheetInTheRunningInstance) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/support/run-desktop";
  COrvaneTree tree;
  tree.KeepDisplay(true);
  const pid_t instance = tree.Start();
  ASSERT_TRUE(tree.WaitForLog("Initiation done", 20s, 1, instance));
  EXPECT_TRUE(SettingsWindows().empty());

  EXPECT_EQ(tree.RunToEnd({"-settings"}), 0);
  ASSERT_TRUE(WaitFor([] { return !SettingsWindows().empty(); }, 10s));
  EXPECT_EQ(SettingsWindows(), std::vector<pid_t>{instance});

  EXPECT_EQ(tree.RunToEnd({"-Settings"}), 0);
  // Time for a second window to appear if one were opened.
  WaitFor([] { return SettingsWindows().size() > 1; }, 1s);
  EXPECT_EQ(SettingsWindows(), std::vector<pid_t>{instance});
  EXPECT_TRUE(tree.IsRunning(instance));
  // No second instance was started.
  EXPECT_EQ(tree.CountLog("Starting new instance of Orvane"), 1);

  kill(instance, SIGTERM);
  EXPECT_TRUE(tree.WaitExit(instance, 10s));
  EXPECT_TRUE(WaitFor([] { return SettingsWindows().empty(); }, 5s));
}

TEST(SettingsCommand, StartsAnInstanceWhenNoneRuns) {
  COrvaneTree tree;
  tree.KeepDisplay(true);
  const pid_t instance = tree.Start({"-settings"});
  ASSERT_TRUE(tree.WaitForLog("Initiation done", 20s, 1, instance));
  ASSERT_TRUE(WaitFor([] { return !SettingsWindows().empty(); }, 10s));
  EXPECT_EQ(SettingsWindows(), std::vector<pid_t>{instance});
  kill(instance, SIGTERM);
  EXPECT_TRUE(tree.WaitExit(instance, 10s));
}

TEST(SettingsCommand, OffscreenIsNoDisplayForTheSignatureWarning) {
  COrvaneTree tree;
  ASSERT_EQ(tree.RunToEnd({"-sign"}), 0);
  WriteFileBytes(tree.UserDir() + "/Settings.ini", "[PROCESS]\r\nName1=\"x\"\r\nEnterCommand1=/bin/true\r\n");
  const pid_t pid = tree.Start({}, {"QT_QPA_PLATFORM=offscreen"});
  ASSERT_TRUE(tree.WaitExit(pid, 20s)) << "waited behind a box nobody can see";
  EXPECT_EQ(tree.CountLog("is not correctly signed"), 1);
  EXPECT_EQ(tree.CountLog("Read settings."), 0);
}

}  // namespace

// The hang test through the real program on a private desktop
// (tests/support/run-desktop): of two Qt windows, the one whose event loop is
// blocked is reported as not responding, the one that answers is not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "e2etree.h"

namespace {

using namespace std::chrono_literals;

// Starts a window program and waits for its "ready" line.
pid_t StartWindow(const std::string& exe, const char* mode) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(fds[1], 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    execl(exe.c_str(), exe.c_str(), mode, nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  char c;
  while (poll(&p, 1, 15000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  return line == "ready" ? pid : -1;
}

TEST(HangE2E, BlockedWindowIsReportedAndAnsweringOneIsNot) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the private desktop";
  COrvaneTree tree;
  tree.KeepDisplay(true);
  const std::string tag = std::to_string(getpid());
  const std::string ok = "orvok" + tag, hung = "orvhung" + tag;
  const pid_t okPid = StartWindow(CopyProgram(HANGWINDOW_PATH, tree.Root(), ok), "answer");
  const pid_t hungPid = StartWindow(CopyProgram(HANGWINDOW_PATH, tree.Root(), hung), "block");
  ASSERT_GT(okPid, 0);
  ASSERT_GT(hungPid, 0);
  ASSERT_TRUE(WriteProcessRules(tree, {{ok, "true", 2, 1}, {hung, "true", 2, 1}}));
  const pid_t orvane = tree.Start({}, {"QT_QPA_PLATFORM=offscreen"});
  ASSERT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 10s, 1, orvane));
  // The first pass reports once its 5-second wait for the answer is over.
  EXPECT_TRUE(tree.WaitForLog(hung + " process stopped responing.", 12s, 1, orvane));
  EXPECT_EQ(tree.CountLog(ok + " process stopped responing.", orvane), 0);
  EndGroup(okPid);
  EndGroup(hungPid);
}

}  // namespace

// The service host run as the service manager runs it: NOTIFY_SOCKET bound
// here, control codes sent as signals, and an `Orvane` beside the host that
// records how it was started (fake_orvane), or the real program where its
// own shutdown matters.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/orvaneprocess.h"
#include "tests/svchost/hostrun.h"

namespace {

using namespace std::chrono_literals;

std::string Fake() { return FAKE_ORVANE_PATH; }

// A host with the fake beside it, started and reported running.
class ServiceTest : public ::testing::Test {
 protected:
  void StartHost(const std::string& mode = "run") {
    m_run = std::make_unique<CHostRun>(Fake(), false);
    ASSERT_TRUE(m_run->Ok());
    ASSERT_TRUE(m_run->Start({}, {"FAKE_ORVANE_MODE=" + mode, "DISPLAY=:77", "WAYLAND_DISPLAY=wayland-7"}));
    ASSERT_TRUE(m_run->WaitNotify("READY=1")) << m_run->Stderr();
    ASSERT_TRUE(m_run->WaitStarts(1)) << m_run->Stderr();
  }
  pid_t Current() const { return m_run->Starts().back().pid; }

  std::unique_ptr<CHostRun> m_run;
};

TEST(ServiceDispatcher, FailsWithoutAServiceManager) {
  // "-k" with a third argument and "-i" with a second are not options:
  // they run the dispatcher too.
  const std::vector<std::vector<std::string>> cases = {{}, {"-k", "cron", "extra"}, {"-i", "x"}, {"-x"}};
  for (const auto& args : cases) {
    CHostRun run(Fake(), false);
    ASSERT_TRUE(run.Ok());
    ASSERT_TRUE(run.Start(args, {}, false));
    EXPECT_EQ(run.WaitExit(), 0);
    EXPECT_EQ(run.Stderr(), "StartServiceCtrlDispatcher failed, error code = 107\n");
    EXPECT_TRUE(run.Starts().empty());
  }
}

TEST_F(ServiceTest, StartsOrvaneBareFromItsOwnDirectory) {
  StartHost();
  const CFakeStart s = m_run->Starts().front();
  EXPECT_EQ(s.Field("exe"), m_run->Dir() + "/Orvane");
  EXPECT_EQ(s.Field("argc"), "1");
  EXPECT_EQ(s.Field("argv0"), "Orvane");
  EXPECT_EQ(s.Field("cwd"), m_run->WorkDir());  // the service's own
  EXPECT_EQ(s.Field("display"), "0");
  EXPECT_EQ(s.Field("notify"), "0");
  EXPECT_EQ(s.Field("termblocked"), "0");
  EXPECT_EQ(s.Field("fds"), "0,1,2");
  EXPECT_EQ(m_run->Notified().front(), "READY=1\nSTATUS=Running");
}

TEST_F(ServiceTest, KilledOrvaneIsBackWithinASecondAndNothingPilesUp) {
  StartHost();
  // The host handles one thing at a time: once a code is answered, the
  // start before it is complete.
  kill(m_run->Pid(), SIGUSR2);
  ASSERT_TRUE(m_run->WaitNotify("STATUS=Running"));
  const std::vector<std::string> fds = m_run->HostDescriptors();
  for (size_t i = 1; i <= 4; ++i) {
    const pid_t old = Current();
    const long long killedAt = MonotonicNs();
    ASSERT_EQ(kill(old, SIGKILL), 0);
    ASSERT_TRUE(m_run->WaitStarts(i + 1)) << m_run->Stderr();
    const CFakeStart next = m_run->Starts().back();
    EXPECT_NE(next.pid, old);
    // Restarted at once, not at the next check or after a back-off step.
    EXPECT_LT(next.ns - killedAt, 1'000'000'000LL);
  }
  kill(m_run->Pid(), SIGUSR2);
  ASSERT_TRUE(m_run->WaitNotify("STATUS=Running"));
  EXPECT_NE(m_run->Stderr().find("Process 0 ended by signal 9"), std::string::npos);
  EXPECT_NE(m_run->Stderr().find("Restarted process 0\n"), std::string::npos);
  EXPECT_EQ(m_run->HostDescriptors(), fds);
  // Every ended program was reaped; only the running one is a child.
  const std::vector<std::string> children = m_run->HostChildren();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].substr(0, children[0].find(':')), std::to_string(Current()));
  EXPECT_NE(children[0].back(), 'Z');
}

TEST(ServiceStart, AFailedFirstStartWaitsForAUserCode) {
  CHostRun run(FAKE_ORVANE_PATH, false);
  ASSERT_TRUE(run.Ok());
  const std::string fake = run.Dir() + "/Orvane";
  ASSERT_EQ(rename(fake.c_str(), (fake + ".away").c_str()), 0);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.WaitNotify("READY=1"));
  ASSERT_TRUE(run.WaitStderr("Failed to start program 'Orvane', error code = 2\n"));
  ASSERT_EQ(rename((fake + ".away").c_str(), fake.c_str()), 0);
  kill(run.Pid(), SIGRTMIN);  // 128: slot 0
  ASSERT_TRUE(run.WaitNotify("STATUS=Running"));
  EXPECT_TRUE(run.WaitStarts(1));
  EXPECT_EQ(run.Stderr(), "Failed to start program 'Orvane', error code = 2\n");
}

TEST_F(ServiceTest, QuickDeathsSlowTheRestartsDown) {
  StartHost("exit");
  // The first start and five restarts at once; then 1 s, then 2 s between.
  ASSERT_TRUE(m_run->WaitStarts(8, 30s)) << m_run->Stderr();
  const std::vector<CFakeStart> s = m_run->Starts();
  for (size_t i = 1; i < 6; ++i) EXPECT_LT(s[i].ns - s[i - 1].ns, 1'000'000'000LL) << i;
  EXPECT_GE(s[6].ns - s[5].ns, 1'000'000'000LL);
  EXPECT_GE(s[7].ns - s[6].ns, 2'000'000'000LL);
  const std::string err = m_run->Stderr();
  EXPECT_NE(err.find("Process 0 ended with exit code 3"), std::string::npos);
  EXPECT_NE(err.find("Process 0 ended 6 times in a row within 60 s of its start; restarting it in 1000 ms\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Process 0 ended 7 times in a row within 60 s of its start; restarting it in 2000 ms\n"),
            std::string::npos)
      << err;
  // A stop during the wait for a delayed start ends the host at once.
  ASSERT_TRUE(m_run->WaitStderr("restarting it in 4000 ms"));
  kill(m_run->Pid(), SIGTERM);
  EXPECT_TRUE(m_run->WaitNotify("STOPPING=1"));
  EXPECT_EQ(m_run->WaitExit(), 0);
  EXPECT_EQ(m_run->Starts().size(), 8u);
}

TEST_F(ServiceTest, PauseAndContinueLeaveOrvaneRunning) {
  StartHost();
  const pid_t pid = Current();
  kill(m_run->Pid(), SIGUSR1);
  EXPECT_TRUE(m_run->WaitNotify("STATUS=Paused"));
  EXPECT_EQ(kill(pid, 0), 0);
  kill(m_run->Pid(), SIGUSR2);
  EXPECT_TRUE(m_run->WaitNotify("STATUS=Running"));
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_EQ(m_run->Starts().size(), 1u);
  EXPECT_EQ(m_run->FakeLogText().find("\nterm "), std::string::npos);
}

TEST_F(ServiceTest, UserCodesRestartTheirSlot) {
  struct Case {
    int signo;
    const char* code;
    bool restarts;
  };
  const Case cases[] = {
      {SIGHUP, "255 (all slots)", true},
      {SIGRTMIN + 0, "128 (slot 0)", true},
      {SIGRTMIN + 1, "129 (no slot 1)", false},
  };
  StartHost();
  for (const Case& c : cases) {
    const pid_t old = Current();
    const size_t starts = m_run->Starts().size();
    kill(m_run->Pid(), c.signo);
    // Every code is answered with the status, once it has been handled.
    ASSERT_TRUE(m_run->WaitNotify("STATUS=Running")) << c.code;
    if (c.restarts) {
      EXPECT_NE(m_run->FakeLogText().find("term " + std::to_string(old) + "\n"), std::string::npos) << c.code;
      ASSERT_TRUE(m_run->WaitStarts(starts + 1)) << c.code;
      EXPECT_EQ(m_run->Starts().size(), starts + 1) << c.code;
      EXPECT_NE(Current(), old) << c.code;
    } else {
      EXPECT_EQ(m_run->Starts().size(), starts) << c.code;
      EXPECT_EQ(kill(old, 0), 0) << c.code;
    }
  }
}

TEST_F(ServiceTest, StopKillsAnOrvaneThatIgnoresSigtermAfterTwoSeconds) {
  StartHost("ignore-term");
  const pid_t pid = Current();
  const auto stopAt = std::chrono::steady_clock::now();
  kill(m_run->Pid(), SIGTERM);
  ASSERT_TRUE(m_run->WaitNotify("STOPPING=1"));
  EXPECT_GE(std::chrono::steady_clock::now() - stopAt, 2s);
  // Reported only after the program was killed and reaped.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_NE(m_run->FakeLogText().find("ignored " + std::to_string(pid)), std::string::npos);
  EXPECT_EQ(m_run->WaitExit(), 0);
  EXPECT_NE(m_run->Stderr().find("Process 0 did not end within 2000 ms of SIGTERM; killing it\n"), std::string::npos);
  EXPECT_EQ(m_run->Notified().back(), "STOPPING=1\nSTATUS=Stopped");
}

TEST(ServiceWithOrvane, StopEndsOrvaneThroughItsShutdown) {
  COrvaneTree tree;
  CHostRun run(COrvaneTree::Program(), true);
  ASSERT_TRUE(run.Ok());
  const std::vector<std::string> env = tree.Environment();
  ASSERT_TRUE(run.Start({}, {}, true, &env));
  ASSERT_TRUE(run.WaitNotify("READY=1"));
  ASSERT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 20s)) << run.Stderr();
  kill(run.Pid(), SIGTERM);
  ASSERT_TRUE(run.WaitNotify("STOPPING=1", 20s));
  EXPECT_EQ(run.WaitExit(), 0);
  EXPECT_EQ(tree.CountLog("Closing this instance of Orvane"), 1);
  EXPECT_EQ(run.Stderr().find("killing it"), std::string::npos) << run.Stderr();
}

}  // namespace

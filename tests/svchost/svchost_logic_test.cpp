// The service host's pure parts: its command line, the names it gives
// systemd, the unit text, the restart back-off, the control codes and the
// program's environment.
#include <gtest/gtest.h>
#include <signal.h>

#include "svchost/childenv.h"
#include "svchost/controlcode.h"
#include "svchost/restartpolicy.h"
#include "svchost/svcoptions.h"
#include "svchost/unitfile.h"

namespace {

using namespace std::chrono_literals;

// Each row is a whole argv with the program name at index 0, and action, name and arguments are
// all compared. A row that falls back to RunService must therefore come out with nothing filled
// in: `-k cron extra` may not leave "cron" in the name.
TEST(SvcCommandLine, DispatchesOnTheOptionAndItsArgumentCount) {
  struct Case {
    std::vector<std::string> argv;
    ESvcAction action;
    std::string name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"OrvaneSvc"}, ESvcAction::RunService, "", {}},
      {{"OrvaneSvc", "-i"}, ESvcAction::Install, "", {}},
      {{"OrvaneSvc", "-I"}, ESvcAction::Install, "", {}},
      {{"OrvaneSvc", "-u"}, ESvcAction::Remove, "", {}},
      {{"OrvaneSvc", "-U"}, ESvcAction::Remove, "", {}},
      {{"OrvaneSvc", "-b"}, ESvcAction::Bounce, "", {}},
      {{"OrvaneSvc", "-k", "cron"}, ESvcAction::Kill, "cron", {}},
      {{"OrvaneSvc", "-K", "cron"}, ESvcAction::Kill, "cron", {}},
      {{"OrvaneSvc", "-r", "cron"}, ESvcAction::Run, "cron", {}},
      {{"OrvaneSvc", "-R", "cron", "a b", "c"}, ESvcAction::Run, "cron", {"a b", "c"}},
      // Not options: they run the service.
      {{"OrvaneSvc", "-k", "cron", "extra"}, ESvcAction::RunService, "", {}},
      {{"OrvaneSvc", "-k"}, ESvcAction::RunService, "", {}},
      {{"OrvaneSvc", "-r"}, ESvcAction::RunService, "", {}},
      {{"OrvaneSvc", "-i", "x"}, ESvcAction::RunService, "", {}},
      {{"OrvaneSvc", "-u", "x"}, ESvcAction::RunService, "", {}},
      {{"OrvaneSvc", "-b", "x"}, ESvcAction::RunService, "", {}},
      {{"OrvaneSvc", "i"}, ESvcAction::RunService, "", {}},
      {{"OrvaneSvc", "-ii"}, ESvcAction::RunService, "", {}},
      {{"OrvaneSvc", "/i"}, ESvcAction::RunService, "", {}},
      {{"OrvaneSvc", "-x"}, ESvcAction::RunService, "", {}},
      {{"OrvaneSvc", ""}, ESvcAction::RunService, "", {}},
  };
  for (const Case& c : cases) {
    const CSvcCommand cmd = ParseSvcCommandLine(c.argv);
    std::string line;
    // Joined for the failure message; the row with an empty argument prints as the program name
    // and two spaces.
    for (const auto& a : c.argv) line += a + " ";
    EXPECT_EQ(cmd.action, c.action) << line;
    EXPECT_EQ(cmd.name, c.name) << line;
    EXPECT_EQ(cmd.args, c.args) << line;
  }
}

TEST(SvcCommandLine, ServiceNamesBecomeUnits) {
  // A name keeps its ending when that is a unit type, so "ssh.socket" stays as it is, while
  // "my.app" gets ".service" because ".app" is not one. A bare ".service" has no name in front of
  // the ending and counts as a name itself. Spaces pass through unescaped.
  const std::pair<const char*, const char*> cases[] = {
      {"OrvaneSvc", "OrvaneSvc.service"},       {"cron.service", "cron.service"},
      {"ssh.socket", "ssh.socket"},             {"multi-user.target", "multi-user.target"},
      {"backup.timer", "backup.timer"},         {"my.app", "my.app.service"},
      {".service", ".service.service"},         {"a b", "a b.service"},
  };
  for (const auto& [name, unit] : cases) EXPECT_EQ(UnitNameFor(name), unit) << name;
}

TEST(UnitFile, StartsTheHostByItsQuotedPath) {
  std::string text;
  ASSERT_TRUE(UnitFileText("/opt/orvane/bin/OrvaneSvc", &text));
  // The searched strings carry the newlines on both sides, so a match is a whole line and not the
  // start of a longer value.
  EXPECT_NE(text.find("\nType=notify\n"), std::string::npos);
  EXPECT_NE(text.find("\nExecStart=\"/opt/orvane/bin/OrvaneSvc\"\n"), std::string::npos);
  EXPECT_NE(text.find("\nRestart=no\n"), std::string::npos);
  // With mixed, systemd sends SIGTERM to the host alone, which leaves the host to end its own
  // program in order.
  EXPECT_NE(text.find("\nKillMode=mixed\n"), std::string::npos);
  EXPECT_NE(text.find("\n[Install]\nWantedBy=multi-user.target\n"), std::string::npos);

  // Inside the quotes a percent sign is doubled, since systemd would read it as a specifier, and
  // quotes and backslashes get a backslash. Spaces, semicolons and UTF-8 letters need nothing
  // beyond the quotes.
  const std::pair<const char*, const char*> quoted[] = {
      {"/opt/my tools/OrvaneSvc", "\"/opt/my tools/OrvaneSvc\""},
      {"/opt/100%/OrvaneSvc", "\"/opt/100%%/OrvaneSvc\""},
      {"/opt/a\"b\\c/OrvaneSvc", "\"/opt/a\\\"b\\\\c/OrvaneSvc\""},
      {"/opt/$HOME;x/OrvaneSvc", "\"/opt/$HOME;x/OrvaneSvc\""},  // the program is never expanded
      {"/opt/\xc3\xa9t\xc3\xa9/OrvaneSvc", "\"/opt/\xc3\xa9t\xc3\xa9/OrvaneSvc\""},
  };
  for (const auto& [path, word] : quoted) {
    ASSERT_TRUE(UnitFileText(path, &text)) << path;
    EXPECT_NE(text.find(std::string("\nExecStart=") + word + "\n"), std::string::npos) << text;
  }
}

TEST(UnitFile, RefusesPathsAnExecLineCannotHold) {
  // Three groups are refused: empty or relative paths, paths with control characters (a newline
  // would start a directive of its own in the unit), and bytes that are not valid UTF-8, such as a
  // lead byte followed directly by a slash.
  const char* const bad[] = {"", "OrvaneSvc", "bin/OrvaneSvc", "/opt/a\nExecStartPre=/bin/evil/OrvaneSvc",
                             "/opt/a\r/OrvaneSvc", "/opt/a\tb/OrvaneSvc", "/opt/\xff/OrvaneSvc",
                             "/opt/\xc3/OrvaneSvc", "/opt/\xed\xa0\x80/OrvaneSvc"};
  for (const char* path : bad) {
    // The preset value shows that a refusal leaves the caller's string alone, with no half-written
    // unit in it.
    std::string text = "untouched";
    EXPECT_FALSE(UnitFileText(path, &text)) << path;
    EXPECT_EQ(text, "untouched");
  }
}

TEST(RestartPolicy, QuickDeathsGrowTheDelayUpToAMinute) {
  CRestartPolicy policy;
  // Five quick deaths cost no delay. The sixth waits 1 s and the wait then doubles up to 32 s; the
  // next step would be 64 s, so the 60 s cap applies from there on. Order matters, because the one
  // policy object carries its count from call to call.
  const std::chrono::milliseconds expected[] = {0s, 0s, 0s, 0s, 0s, 1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  for (size_t i = 0; i < std::size(expected); ++i)
    EXPECT_EQ(policy.OnEnded(100ms), expected[i]) << "death " << i + 1;
  // A run of a full minute was healthy: the next death is restarted at once.
  EXPECT_EQ(policy.OnEnded(60s), 0s);
  // Exactly 60 s already counts as healthy, and that death is not itself added to the count, which
  // is why this is 0 and not 1.
  EXPECT_EQ(policy.QuickDeaths(), 0);
  // One second short of the limit is still a quick death. Five free restarts are available again,
  // so the healthy run cleared the whole history and not just one step of it.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(policy.OnEnded(59s), 0s);
  EXPECT_EQ(policy.OnEnded(59s), 1s);
  // Without the reset the next death would be the seventh in a row and would wait 2 s.
  policy.Reset();
  EXPECT_EQ(policy.OnEnded(0s), 0s);
}

TEST(ControlCodes, SignalsCarryTheCodes) {
  // The C library settles the real-time signal range at run time, so the bounds are passed in as
  // arguments. That also lets the test below use a made-up range.
  const int rtMin = SIGRTMIN, rtMax = SIGRTMAX;
  // A real-time signal maps to 128 plus its distance from the start of the range. Signals that
  // carry no code give 0.
  const std::pair<int, int> cases[] = {
      {SIGTERM, SERVICE_CONTROL_STOP}, {SIGUSR1, SERVICE_CONTROL_PAUSE}, {SIGUSR2, SERVICE_CONTROL_CONTINUE},
      {SIGHUP, 255},                   {rtMin, 128},                     {rtMin + 1, 129},
      {rtMax, 128 + rtMax - rtMin},    {SIGINT, 0},                      {SIGCHLD, 0},
  };
  for (const auto& [signo, code] : cases) EXPECT_EQ(ControlCodeForSignal(signo, rtMin, rtMax), code) << signo;
  // A real-time range wider than the user codes stops at 255.
  EXPECT_EQ(ControlCodeForSignal(177, 50, 300), 255);
  // With the range starting at 50, signal 177 lies 127 above it and gives 128 + 127 = 255. Signal
  // 178 would give 256, so it yields 0 although it is inside the range.
  EXPECT_EQ(ControlCodeForSignal(178, 50, 300), 0);
}

TEST(ControlCodes, UserCodesNameSlots) {
  struct Case {
    int code, slots;
    ESlotAction action;
    int slot;
  };
  // Code 128 + n names slot n only while n is below the slot count: 129 does nothing with one slot
  // and restarts slot 1 with two. 255 is taken out of that scheme and means all slots; 127 and 256
  // are the neighbours just outside the user codes.
  const Case cases[] = {
      {128, 1, ESlotAction::RestartOne, 0}, {255, 1, ESlotAction::RestartAll, -1}, {129, 1, ESlotAction::None, -1},
      {254, 1, ESlotAction::None, -1},      {129, 2, ESlotAction::RestartOne, 1},  {127, 1, ESlotAction::None, -1},
      {256, 1, ESlotAction::None, -1},      {1, 1, ESlotAction::None, -1},
  };
  for (const Case& c : cases) {
    // An expected -1 means that no single slot is reported, which holds for RestartAll as well as
    // for None.
    int slot = -1;
    EXPECT_EQ(SlotActionForCode(c.code, c.slots, &slot), c.action) << c.code;
    EXPECT_EQ(slot, c.slot) << c.code;
  }
}

TEST(ChildEnvironment, NoDisplayNoNotifySocketAndAHome) {
  // DISPLAYS checks that whole names are compared, not prefixes. The remaining entries keep their
  // order and HOME goes to the end.
  const std::vector<std::string> env = {"PATH=/usr/bin", "DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0",
                                        "NOTIFY_SOCKET=/run/systemd/notify", "DISPLAYS=kept", "LANG=C.UTF-8"};
  EXPECT_EQ(ChildEnvironment(env, "/root"),
            (std::vector<std::string>{"PATH=/usr/bin", "DISPLAYS=kept", "LANG=C.UTF-8", "HOME=/root"}));
  // A HOME that is already there wins over the one offered, and an empty offer adds no entry at
  // all instead of a bare "HOME=".
  EXPECT_EQ(ChildEnvironment({"HOME=/home/me"}, "/root"), (std::vector<std::string>{"HOME=/home/me"}));
  EXPECT_EQ(ChildEnvironment({}, ""), std::vector<std::string>{});
}

}  // namespace

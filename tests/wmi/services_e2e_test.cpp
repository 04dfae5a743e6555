// Service triggers through the real program with a private system bus and
// our systemd1 mock: a "Running" and a "Stopped" rule run their commands
// with %NAME%, %STATE%, %PROCESSID% and %ACCEPTSTOP%; pending states fire
// and count nothing; a display name never matches; a trigger count of 2 fires on the second event. A change
// without a signal is still found by the WITHIN 10 poll. The bus vanishing
// under the instance leaves folder and process rules firing and the
// instance able to close; without a bus at start the failure is logged once
// and a later settings save subscribes.
//
// An ordinary user's instance watches the user's own manager beside the
// system's: a user unit fires with the user's name as %STARTNAME%, and a
// system unit of the same name is kept apart (each one's start and stop
// fires its own rules only). Without a user bus, the system's alone, said
// once in the log.
//
// The signal → command delay is printed, not asserted.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "e2etree.h"
#include "recorder.h"
#include "systemdmock.h"
#include "tests/support/tempuser.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

long long NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

struct CServiceRule {
  std::string name;
  std::string command;
  int type = 0;
  int triggerCount = 1;
  int option = 0;
};

// The rules, the commands' records and the instance; the buses are the
// fixtures'.
class ServiceRulesTest : public testing::Test {
 protected:
  // The settings file with these rules (and the extra sections' text),
  // signed as a save from the settings sheet would.
  void WriteRules(const std::vector<CServiceRule>& rules, const std::string& extra = {}) {
    fs::create_directories(m_tree.UserDir());
    std::ofstream ini(m_tree.UserDir() + "/Settings.ini", std::ios::binary | std::ios::trunc);
    ini << "[GENERAL]\r\nFileVersion=2\r\nShowTrayIcon=0\r\n[SERVICE]\r\n";
    for (size_t i = 0; i < rules.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      ini << "Name" << n << "=\"" << rules[i].name << "\"\r\n"
          << "EnterCommand" << n << "=" << rules[i].command << "\r\n"
          << "Option" << n << "=" << rules[i].option << "\r\n"
          << "Type" << n << "=" << rules[i].type << "\r\n"
          << "TriggerCount" << n << "=" << rules[i].triggerCount << "\r\n";
    }
    ini << extra;
    ini.close();
    BeforeSigning();
    ASSERT_EQ(m_tree.RunToEnd({"-sign"}), 0);
  }
  virtual void BeforeSigning() {}
  // Commands' records go to files "out-NAME" in the tree.
  std::string Rec(const std::string& file) { return std::string(ARGV_RECORDER_PATH) + " " + Out(file); }
  std::string Out(const std::string& file) { return m_tree.Root() + "/out-" + file; }
  std::optional<CRecordedStart> Record(const std::string& file, std::chrono::milliseconds wait = 5s) {
    return WaitForRecordedStart(Out(file), wait);
  }
  bool Exists(const std::string& file) { return fs::exists(Out(file)); }
  static std::vector<std::string> Args(const CRecordedStart& r) { return {r.argv.begin() + 2, r.argv.end()}; }

  pid_t StartAndWait() {
    const pid_t pid = m_tree.Start();
    EXPECT_TRUE(m_tree.WaitForLog("Initiation done. Waiting for events.", 10s, 1, pid));
    m_pid = pid;
    return pid;
  }
  // The records whose file names start with "out-" + prefix.
  std::vector<std::string> Records(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(m_tree.Root())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("out-" + prefix, 0) == 0) out.push_back(name.substr(4));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  COrvaneTree m_tree;
  pid_t m_pid = -1;  // the last instance started
};

class ServicesE2E : public ServiceRulesTest {
 protected:
  void SetUp() override { ASSERT_TRUE(m_mock.Start()); }

  // The subscription's first snapshot has listed the units (the mock answers
  // calls in order, so anything changed from now on is compared with it).
  bool WaitForBaseline() {
    for (int i = 0; i < 2000; ++i) {
      if (m_mock.Calls("Subscribe") >= 1 && m_mock.Calls("ListUnitFiles") >= 1) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // A change that a snapshot has seen: the mock answered a ListUnits after it.
  void ChangeSeen(const std::string& unit, const char* state, uint32_t pid) {
    const int before = m_mock.Calls("ListUnits");
    Change(unit, state, pid);
    for (int i = 0; i < 2000 && m_mock.Calls("ListUnits") == before; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GT(m_mock.Calls("ListUnits"), before);
  }
  // A state change and the delay until its command started.
  void Change(const std::string& unit, const char* state, uint32_t pid) {
    m_changedNs = NowNs();
    ASSERT_TRUE(m_mock.SetState(unit, state, pid));
  }
  void Report(const char* what, const CRecordedStart& r) {
    const double ms = static_cast<double>(r.startNs - m_changedNs) / 1e6;
    printf("signal -> command (%s): %.1f ms\n", what, ms);
    RecordProperty(std::string("latency_ms_") + what, std::to_string(ms));
  }

  CSystemdMock m_mock;
  long long m_changedNs = 0;
};

TEST_F(ServicesE2E, RunningAndStoppedRulesFire) {
  ASSERT_TRUE(m_mock.AddService("orvweb.service", "Web Front", "inactive", 0));
  ASSERT_TRUE(m_mock.AddService("orvtwice.service", "Twice", "inactive", 0));
  WriteRules({
      {"orvweb", Rec("run") + " %NAME% %STATE% %PROCESSID% %ACCEPTSTOP% \"%DISPLAYNAME%\"", 0},
      {"ORVWEB", Rec("stop") + " %NAME% %STATE% %PROCESSID% %ACCEPTSTOP%", 1},
      {"Web Front", Rec("display"), 0},
      // Before the catch-all: once that has fired, this rule has seen the
      // same event.
      {"orvtwice", Rec("twice") + " %PROCESSID%", 0, 2},
      {"orv.*", Rec("any-%NAME%-%PROCESSID%"), 0, 1, 0x1000},
  });
  const pid_t orvane = StartAndWait();
  ASSERT_TRUE(WaitForBaseline());

  // Pending states reach the manager and end there.
  ChangeSeen("orvweb.service", "activating", 0);
  Change("orvweb.service", "active", 1234567);
  auto run = Record("run");
  ASSERT_TRUE(run);
  Report("running", *run);
  EXPECT_EQ(Args(*run), (std::vector<std::string>{"orvweb", "Running", "1234567", "-1", "Web Front"}));
  EXPECT_TRUE(Record("any-orvweb-1234567"));
  EXPECT_TRUE(m_tree.WaitForLog("The orvweb service is Running", 2s, 2, orvane));

  ChangeSeen("orvweb.service", "deactivating", 1234567);
  Change("orvweb.service", "inactive", 0);
  auto stop = Record("stop");
  ASSERT_TRUE(stop);
  Report("stopped", *stop);
  EXPECT_EQ(Args(*stop), (std::vector<std::string>{"orvweb", "Stopped", "0", "-1"}));
  EXPECT_TRUE(m_tree.WaitForLog("The orvweb service is Stopped", 2s, 1, orvane));

  // The pending state does not count towards the trigger count of 2.
  ChangeSeen("orvtwice.service", "activating", 0);
  Change("orvtwice.service", "active", 2001);
  ASSERT_TRUE(Record("any-orvtwice-2001"));
  EXPECT_FALSE(Exists("twice"));
  Change("orvtwice.service", "active", 2002);  // restarted: a new main process
  ASSERT_TRUE(Record("any-orvtwice-2002"));
  auto twice = Record("twice");
  ASSERT_TRUE(twice);
  EXPECT_EQ(Args(*twice), (std::vector<std::string>{"2002"}));

  EXPECT_FALSE(Exists("display"));
  EXPECT_EQ(m_tree.CountLog("Pending", orvane), 0);
  EXPECT_EQ(m_tree.CountLog("The orvweb service is Running", orvane), 2);  // its rule and the catch-all
  EXPECT_EQ(m_tree.CountLog("The orvweb service is Stopped", orvane), 1);
  // A command may start before its firing is logged.
  const std::string executing = "Executing: " + std::string(ARGV_RECORDER_PATH);
  EXPECT_TRUE(m_tree.WaitForLog(executing, 2s, 6, orvane));
  EXPECT_EQ(m_tree.CountLog(executing, orvane), 6);
}

TEST_F(ServicesE2E, PollFindsAChangeWithoutASignal) {
  ASSERT_TRUE(m_mock.AddService("orvquiet.service", "Quiet", "inactive", 0));
  WriteRules({{"orvquiet", Rec("quiet") + " %STATE% %PROCESSID%", 0}});
  StartAndWait();
  ASSERT_TRUE(WaitForBaseline());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(m_mock.Call("SetServiceStateQuietly", "ssu", "orvquiet.service", "active", 31337));
  auto quiet = Record("quiet", 13s);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(Args(*quiet), (std::vector<std::string>{"Running", "31337"}));
  printf("found by the poll after %.1f s\n",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

TEST_F(ServicesE2E, BusVanishingLeavesOtherKindsWorking) {
  ASSERT_TRUE(m_mock.AddService("orvgone.service", "Gone", "inactive", 0));
  const std::string watched = m_tree.Root() + "/watched";
  fs::create_directories(watched);
  const std::string sleeper = CopyProgram("/bin/sleep", m_tree.Root(), "orvbus" + std::to_string(getpid()));
  WriteRules({{"orvgone", Rec("gone"), 0}},
             "[FOLDER]\r\nFolderName1=\"" + watched + "\"\r\nFilter1=*\r\nModCommand1=" + Rec("folder") +
                 " %FILE1%\r\nunused1=0\r\nOption1=1\r\nTriggerCount1=1\r\n"
                 "[PROCESS]\r\nName1=" + fs::path(sleeper).filename().string() + "\r\nEnterCommand1=" +
                 Rec("process") + " %PID%\r\nOption1=0\r\nType1=0\r\nTriggerCount1=1\r\n");
  const pid_t orvane = StartAndWait();
  ASSERT_TRUE(WaitForBaseline());

  m_mock.Bus().KillDaemon();
  std::ofstream(watched + "/new.txt") << "x";
  auto folder = Record("folder");
  ASSERT_TRUE(folder);
  EXPECT_EQ(Args(*folder), (std::vector<std::string>{watched + "/new.txt"}));
  const pid_t child = SpawnGroup({sleeper, "30"});
  auto process = Record("process");
  EndGroup(child);
  ASSERT_TRUE(process);
  EXPECT_EQ(Args(*process), (std::vector<std::string>{std::to_string(child)}));

  EXPECT_TRUE(m_tree.IsRunning(orvane));
  EXPECT_FALSE(Exists("gone"));

  // The bus and systemd come back: the instance subscribes again by itself.
  ASSERT_TRUE(m_mock.Bus().StartDaemon());
  ASSERT_TRUE(m_mock.Start());
  ASSERT_TRUE(m_mock.AddService("orvgone.service", "Gone", "inactive", 0));
  for (int i = 0; i < 2000 && m_mock.Calls("Subscribe") == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(m_mock.Calls("Subscribe"), 1);
  const int lists = m_mock.Calls("ListUnits");
  for (int i = 0; i < 2000 && m_mock.Calls("ListUnits") == lists; ++i) std::this_thread::sleep_for(5ms);
  Change("orvgone.service", "active", 4242);
  EXPECT_TRUE(Record("gone"));

  EXPECT_EQ(m_tree.RunToEnd({"-closeall"}), 0);
  EXPECT_TRUE(m_tree.WaitExit(orvane, 10s));
}

TEST_F(ServicesE2E, WithoutTheBusASaveSubscribesLater) {
  ASSERT_TRUE(m_mock.AddService("orvlate.service", "Late", "inactive", 0));
  const std::vector<CServiceRule> rules = {{"orvlate", Rec("late") + " %STATE%", 0}};
  WriteRules(rules, "[FOLDER]\r\nFolderName1=\"" + m_tree.Root() + "/w\"\r\nFilter1=*\r\nModCommand1=" +
                        Rec("folder") + "\r\nunused1=0\r\nOption1=1\r\nTriggerCount1=1\r\n");
  fs::create_directories(m_tree.Root() + "/w");
  m_mock.Bus().KillDaemon();

  const pid_t orvane = StartAndWait();
  const std::string failure = "Failed to init service listener. Service triggers won't fire.";
  EXPECT_EQ(m_tree.CountLog(failure, orvane), 1);
  std::ofstream(m_tree.Root() + "/w/a") << "x";
  EXPECT_TRUE(Record("folder"));  // everything else works

  // The bus and systemd come back; a save reaches the running instance.
  ASSERT_TRUE(m_mock.Bus().StartDaemon());
  ASSERT_TRUE(m_mock.Start());
  ASSERT_TRUE(m_mock.AddService("orvlate.service", "Late", "inactive", 0));
  WriteRules(rules, "[FOLDER]\r\nFolderName1=\"" + m_tree.Root() + "/w\"\r\nFilter1=*\r\nModCommand1=" +
                        Rec("folder") + "\r\nunused1=0\r\nOption1=1\r\nTriggerCount1=1\r\n");
  ASSERT_TRUE(WaitForBaseline());
  Change("orvlate.service", "active", 77);
  auto late = Record("late");
  ASSERT_TRUE(late);
  EXPECT_EQ(Args(*late), (std::vector<std::string>{"Running"}));
  EXPECT_EQ(m_tree.CountLog(failure, orvane), 1);
}

// An ordinary user's instance: the system's mock on one private bus, the
// user's own manager's on another (the user bus), the instance running as a
// user of the test's own.
class UserServicesE2E : public ServiceRulesTest {
 protected:
  void SetUp() override {
    if (!m_account.Ok()) GTEST_SKIP() << "needs root and useradd";
    ASSERT_TRUE(m_system.Start());
    ASSERT_EQ(m_tree.RunToEnd({"-sign"}), 0);  // root makes the machine key
    fs::create_directories(m_tree.UserDir());
  }
  // The instance ends before its user is removed.
  void TearDown() override {
    if (m_pid <= 0) return;
    EXPECT_EQ(m_tree.RunToEnd({"-closeall"}), 0);
    EXPECT_TRUE(m_tree.WaitExit(m_pid, 10s));
  }
  void BeforeSigning() override { m_tree.RunAs(m_account.Uid(), m_account.Gid()); }
  // The first snapshot of each manager has listed its units.
  bool WaitForBaselines(std::initializer_list<CSystemdMock*> mocks) {
    for (int i = 0; i < 2000; ++i) {
      bool all = true;
      for (CSystemdMock* m : mocks) all = all && m->Calls("Subscribe") >= 1 && m->Calls("ListUnitFiles") >= 1;
      if (all) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  CTempUser m_account;
  CSystemdMock m_system{CPrivateBus::Role::System};
};

TEST_F(UserServicesE2E, UserUnitsFireWithTheUsersNameAndANamesakeIsApart) {
  CSystemdMock user(CPrivateBus::Role::Session);
  ASSERT_TRUE(user.Start());
  ASSERT_TRUE(user.AddService("orvsync.service", "Sync (user)", "inactive", 0));
  ASSERT_TRUE(m_system.AddService("orvsync.service", "Sync (system)", "inactive", 0));
  ASSERT_TRUE(m_system.AddService("orvmark.service", "Sentinel", "inactive", 0));
  WriteRules({
      {"orvsync", Rec("start-%STARTNAME%-%PROCESSID%") + " %NAME% \"%DISPLAYNAME%\"", 0},
      {"orvsync", Rec("stop-%STARTNAME%") + " %NAME% %STATE%", 1},
      {"orvmark", Rec("mark-%PROCESSID%"), 0},
  });
  const std::string me = m_account.Name();
  const pid_t orvane = StartAndWait();
  ASSERT_TRUE(WaitForBaselines({&m_system, &user}));
  EXPECT_EQ(m_tree.CountLog("No user service manager found", orvane), 0);

  // The user's unit starts: its rule fires with the user's name, and the
  // system's namesake (still stopped) fires nothing. The sentinel, a later
  // event, shows that nothing else came of it.
  ASSERT_TRUE(user.SetState("orvsync.service", "active", 501));
  auto start = Record("start-" + me + "-501");
  ASSERT_TRUE(start);
  EXPECT_EQ(Args(*start), (std::vector<std::string>{"orvsync", "Sync (user)"}));
  ASSERT_TRUE(m_system.SetState("orvmark.service", "active", 1));
  ASSERT_TRUE(Record("mark-1"));
  EXPECT_EQ(Records("start-"), (std::vector<std::string>{"start-" + me + "-501"}));
  EXPECT_EQ(Records("stop-"), std::vector<std::string>{});

  // The system's unit starts: root's.
  ASSERT_TRUE(m_system.SetState("orvsync.service", "active", 601));
  auto root = Record("start-root-601");
  ASSERT_TRUE(root);
  EXPECT_EQ(Args(*root), (std::vector<std::string>{"orvsync", "Sync (system)"}));

  // The user's stops: its stop alone, and the system's keeps running.
  ASSERT_TRUE(user.SetState("orvsync.service", "inactive", 0));
  auto stop = Record("stop-" + me);
  ASSERT_TRUE(stop);
  EXPECT_EQ(Args(*stop), (std::vector<std::string>{"orvsync", "Stopped"}));
  ASSERT_TRUE(m_system.SetState("orvmark.service", "active", 2));
  ASSERT_TRUE(Record("mark-2"));
  EXPECT_EQ(Records("stop-"), (std::vector<std::string>{"stop-" + me}));
  EXPECT_EQ(Records("start-"), (std::vector<std::string>{"start-" + me + "-501", "start-root-601"}));

  ASSERT_TRUE(m_system.SetState("orvsync.service", "inactive", 0));
  EXPECT_TRUE(Record("stop-root"));
  EXPECT_EQ(m_tree.CountLog("The orvsync service is Running", orvane), 2);
}

TEST_F(UserServicesE2E, WithoutAUserBusTheSystemsAloneSaidOnce) {
  // No user bus: no address, and none under the instance's runtime folder.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(m_system.AddService("orvsolo.service", "Solo", "inactive", 0));
  WriteRules({{"orvsolo", Rec("solo-%STARTNAME%-%PROCESSID%") + " %STATE%", 0}});
  const pid_t orvane = StartAndWait();
  ASSERT_TRUE(WaitForBaselines({&m_system}));
  const std::string absent = "No user service manager found (no user bus, or no systemd on it). Service triggers "
                             "watch the system's services only.";
  EXPECT_TRUE(m_tree.WaitForLog(absent, 2s, 1, orvane));
  ASSERT_TRUE(m_system.SetState("orvsolo.service", "active", 42));
  auto solo = Record("solo-root-42");
  ASSERT_TRUE(solo);
  EXPECT_EQ(Args(*solo), (std::vector<std::string>{"Running"}));
  // Snapshot after snapshot, the manager is not looked for again.
  ASSERT_TRUE(m_system.SetState("orvsolo.service", "inactive", 0));
  ASSERT_TRUE(m_system.SetState("orvsolo.service", "active", 43));
  EXPECT_TRUE(Record("solo-root-43"));
  EXPECT_EQ(m_tree.CountLog(absent, orvane), 1);
  EXPECT_EQ(m_tree.CountLog("Failed to init service listener", orvane), 0);
}

}  // namespace

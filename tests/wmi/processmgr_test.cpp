// Process triggers in-process, with real processes and the live /proc: a
// "Start" rule runs its command with %NAME%, %PID%, %ParentPID% and
// %CMDLINE%; an "End" rule reports "was terminated"; two starts with a
// trigger count of 2 fire once; a busy process is reported as using all
// available CPU from its second pass on, on every pass; only monitor rules
// make no subscription; StopListening ends the monitor at once.
//
// The programs watched are copies of /bin/sleep and /bin/sh under names of
// this test process's own, so parallel tests never match them.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/children.h"
#include "log/activitylog.h"
#include "platform/procfs.h"
#include "platform/textconv.h"
#include "platform/wformat.h"
#include "recorder.h"
#include "testcore.h"
#include "wmi/processmgr.h"
#include "wmi/processmonitor.h"
#include "wmi/wmiconnection.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ProcessMgr : public testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::path(testing::TempDir()) / ("processmgr_" + std::to_string(getpid()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    m_sleepName = "orvslp" + std::to_string(getpid());
    m_busyName = "orvbusy" + std::to_string(getpid());
    fs::copy_file("/bin/sleep", m_dir / m_sleepName);
    fs::copy_file(fs::canonical("/bin/sh"), m_dir / m_busyName);
    m_log.SetPath(Utf8ToWide((m_dir / "Orvane.log").string()));
    ASSERT_TRUE(m_wmi.ConnectWmi(&m_core));
    m_core.m_managers[KIND_PROCESS] = std::make_unique<CProcessMgr>(&m_core, &m_wmi);
  }
  void TearDown() override {
    m_core.m_settingsChangeEvent.Set();
    Mgr()->StopListening();
    m_core.m_managers[KIND_PROCESS].reset();
    m_wmi.Disconnect();
    // Commands that firings started may still be writing into the folder.
    for (int i = 0; i < 200 && m_core.m_reaper.Pending() > 0; ++i) std::this_thread::sleep_for(10ms);
    std::error_code ec;
    for (int i = 0; i < 5 && fs::remove_all(m_dir, ec) == static_cast<std::uintmax_t>(-1); ++i)
      std::this_thread::sleep_for(20ms);
  }
  CProcessMgr* Mgr() { return static_cast<CProcessMgr*>(m_core.m_managers[KIND_PROCESS].get()); }

  CTriggerRule& AddRule(int type, const std::string& name, const std::string& command, unsigned count = 1) {
    auto r = std::make_unique<CTriggerRule>();
    r->m_nKind = KIND_PROCESS;
    r->m_nType = type;
    r->m_strField[0] = name;
    r->m_strCommand = command;
    r->m_nTriggerCount = count;
    m_core.m_rules.push_back(std::move(r));
    ++m_core.m_nRuleCount[KIND_PROCESS];
    return *m_core.m_rules.back();
  }
  std::string Recorder(const std::string& out) { return std::string(ARGV_RECORDER_PATH) + " " + (m_dir / out).string(); }

  // What the main window does with WM_PROCESS_EVENT.
  bool Dispatch(CPosted& p) {
    if (p.msg != WM_PROCESS_EVENT) return false;
    std::unique_ptr<CWmiObject> found;
    CEventPayload* object = p.payload.get();
    if (p.lParam == 2 || p.lParam == 3) {
      found = QueryFirstObject(m_wmi.Cimv2Services(),
                               WFormat(L"select * from win32_process where handle=%d", static_cast<int>(p.wParam)));
      object = found.get();
    }
    return object && Mgr()->ChangeHandler(static_cast<int>(p.lParam), object);
  }
  // Dispatches everything posted until `until` holds or time is up.
  template <typename Pred>
  bool Run(Pred until, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      m_core.WaitFor(1, 50ms);
      for (CPosted& p : m_core.Take()) Dispatch(p);
      if (until()) return true;
    }
    return false;
  }
  std::wstring Log() {
    std::ifstream in(m_dir / "Orvane.log", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.size() >= 2 ? Utf16leToWide(bytes.substr(2)) : std::wstring();
  }
  size_t Count(const std::wstring& text, const std::wstring& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::wstring::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

  fs::path m_dir;
  std::string m_sleepName, m_busyName;
  CActivityLog m_log;
  CTestCore m_core;
  CWmiConnection m_wmi;
};

TEST_F(ProcessMgr, StartRuleRunsItsCommandWithTheProcessValues) {
  AddRule(0, m_sleepName, Recorder("start") + " %NAME% %PID% %ParentPID% \"%CMDLINE%\" %caption%");
  ASSERT_TRUE(Mgr()->StartListening());
  EXPECT_TRUE(Mgr()->IsListening());
  ASSERT_TRUE(m_wmi.WaitForBaselines(5000));

  const pid_t child = SpawnGroup({(m_dir / m_sleepName).string(), "30", "5"});
  // The command starts from the dispatch on the main thread.
  Run([&] { return fs::exists(m_dir / "start"); }, 5s);
  auto rec = WaitForRecordedStart((m_dir / "start").string(), 2s);
  EndGroup(child);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->argv.size(), 7u);
  EXPECT_EQ(rec->argv[2], m_sleepName);
  EXPECT_EQ(rec->argv[3], std::to_string(child));  // every digit
  EXPECT_EQ(rec->argv[4], std::to_string(getpid()));
  EXPECT_EQ(rec->argv[5], (m_dir / m_sleepName).string() + " 30 5");
  EXPECT_EQ(rec->argv[6], m_sleepName);
  EXPECT_EQ(rec->Env("ORVANE_PID"), std::to_string(child));

  const std::wstring log = Log();
  EXPECT_NE(log.find(L"\t" + Utf8ToWide(m_sleepName) + L" process started.\r\n"), std::wstring::npos) << WideToUtf8(log);
  EXPECT_NE(log.find(L"\tExecuting: " + Utf8ToWide(Recorder("start")) + L" " + Utf8ToWide(m_sleepName) + L" " +
                     std::to_wstring(child)),
            std::wstring::npos);
  EXPECT_NE(GetNotifyText().find(Utf8ToWide(m_sleepName) + L" process started."), std::wstring::npos);
}

TEST_F(ProcessMgr, EndRuleReportsWasTerminated) {
  AddRule(1, m_sleepName, Recorder("end") + " %PID%");
  // A start rule on the same name: its firing shows the subscriptions'
  // shared snapshot holds the child.
  AddRule(0, m_sleepName, Recorder("seen") + " %PID%");
  ASSERT_TRUE(Mgr()->StartListening());
  ASSERT_TRUE(m_wmi.WaitForBaselines(5000));
  const pid_t child = SpawnGroup({(m_dir / m_sleepName).string(), "30"});
  // Seen running first, so that its end is an end.
  const std::wstring name = Utf8ToWide(m_sleepName);
  ASSERT_TRUE(Run([&] { return fs::exists(m_dir / "seen"); }, 5s));
  EndGroup(child);
  ASSERT_TRUE(Run([&] { return fs::exists(m_dir / "end"); }, 5s));
  auto rec = WaitForRecordedStart((m_dir / "end").string(), 2s);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->argv[2], std::to_string(child));
  EXPECT_NE(Log().find(L"\t" + name + L" process was terminated.\r\n"), std::wstring::npos);
}

TEST_F(ProcessMgr, TwoStartsWithTriggerCountTwoFireOnce) {
  CTriggerRule& rule = AddRule(0, m_sleepName, Recorder("twice-%PID%"), 2);
  AddRule(0, m_busyName, Recorder("sentinel"));
  ASSERT_TRUE(Mgr()->StartListening());
  ASSERT_TRUE(m_wmi.WaitForBaselines(5000));
  const pid_t a = SpawnGroup({(m_dir / m_sleepName).string(), "30"});
  const pid_t b = SpawnGroup({(m_dir / m_sleepName).string(), "30"});
  ASSERT_TRUE(Run([&] { return Count(Log(), L"\tExecuting: ") == 1; }, 8s));
  // A start after both: its firing comes after any the two starts make.
  ASSERT_TRUE(WaitForExec(a, m_sleepName, 5s) && WaitForExec(b, m_sleepName, 5s));
  const pid_t sentinel = SpawnGroup({(m_dir / m_busyName).string(), "-c", "while :; do sleep 1; done"});
  EXPECT_TRUE(Run([&] { return Count(Log(), L"\tExecuting: " + Utf8ToWide(Recorder("sentinel"))) == 1; }, 8s));
  EndGroup(sentinel);
  EndGroup(a);
  EndGroup(b);
  EXPECT_EQ(Count(Log(), L"\tExecuting: "), 2u);
  EXPECT_EQ(rule.m_nHits, 0u);
  // The one firing was for whichever start came second.
  EXPECT_TRUE(WaitForRecordedStart((m_dir / ("twice-" + std::to_string(a))).string(), 1s) ||
              WaitForRecordedStart((m_dir / ("twice-" + std::to_string(b))).string(), 1s));
}

// The monitor's CPU passes over a /proc tree of the test's making, so that
// each process uses exactly the processor time the test gives it: a busy
// process is reported from its second pass on, on every pass; an idle one
// of the same name, a busy one of another name and one whose stat cannot be
// read never are. The busy process is a real (sleeping) child under the
// rule's name, so that its report fires the rule as the main window would.
TEST_F(ProcessMgr, BusyProcessIsReportedFromItsSecondPassOnEveryPass) {
  AddRule(3, m_busyName, Recorder("cpu-%PID%"));
  fs::copy_file(m_dir / m_sleepName, m_dir / m_busyName, fs::copy_options::overwrite_existing);
  const pid_t busy = SpawnGroup({(m_dir / m_busyName).string(), "30"});
  ASSERT_TRUE(WaitForExec(busy, m_busyName, 5s)) << "the child never ran " << m_busyName;
  const fs::path proc = m_dir / "proc";
  // A process of the tree: its executable and its processor time (ticks).
  auto put = [&](int pid, const std::string& exe, uint64_t ticks, bool stat = true) {
    const fs::path dir = proc / std::to_string(pid);
    fs::create_directories(dir);
    std::error_code ec;
    fs::remove(dir / "exe", ec);
    fs::create_symlink(exe, dir / "exe");
    if (!stat) return;
    std::ofstream(dir / "stat") << pid << " (" << fs::path(exe).filename().string() << ") R 1 1 1 0 -1 0 0 0 0 0 "
                                << ticks << " 0 0 0 20 0 1 0 17 0 0\n";
  };
  const std::string exe = (m_dir / m_busyName).string();
  // Far more processor time per pass than the passes are apart.
  const uint64_t perPass = 1000ull * static_cast<uint64_t>(ClockTicksPerSecond());
  CProcessMonitor monitor(&m_core, {CMonitorRule{m_busyName, 0, 3}}, proc.string());
  std::vector<std::vector<uintptr_t>> reports;  // the pids of each pass's reports
  for (uint64_t pass = 0; pass < 3; ++pass) {
    put(busy, exe, pass * perPass);
    put(busy + 100000, exe, 7);                                        // idle
    put(busy + 100001, "/usr/bin/" + m_sleepName, pass * perPass);     // another name
    put(busy + 100002, exe, 0, false);                                 // no stat
    monitor.RunPass();
    reports.emplace_back();
    for (CPosted& p : m_core.Take()) {
      if (p.msg == WM_PROCESS_EVENT && p.lParam == 3) reports.back().push_back(p.wParam);
      Dispatch(p);
    }
  }
  EXPECT_EQ(reports, (std::vector<std::vector<uintptr_t>>{{}, {uintptr_t(busy)}, {uintptr_t(busy)}}));
  // A process gone from the tree takes its samples with it.
  fs::remove_all(proc / std::to_string(busy + 100000));
  monitor.RunPass();
  EXPECT_EQ(monitor.SamplerCount(), 2u);  // the busy one and the one without stat
  EndGroup(busy);
  EXPECT_EQ(Count(Log(), L"\t" + Utf8ToWide(m_busyName) + L" process uses all available CPU.\r\n"), 2u);
  EXPECT_TRUE(WaitForRecordedStart((m_dir / ("cpu-" + std::to_string(busy))).string(), 5s));
}

TEST_F(ProcessMgr, OnlyMonitorRulesMakeNoSubscription) {
  AddRule(2, m_sleepName, "true");
  AddRule(3, m_busyName, "true");
  ASSERT_TRUE(Mgr()->StartListening());
  EXPECT_FALSE(Mgr()->IsListening());
  EXPECT_TRUE(Mgr()->MonitorRunning());
  EXPECT_EQ(m_wmi.Cimv2Services()->SubscriptionCount(), 0u);

  // SettingsChangeEvent cuts the 5-second wait short.
  std::this_thread::sleep_for(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  m_core.m_settingsChangeEvent.Set();
  EXPECT_TRUE(Mgr()->StopListening());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(Mgr()->MonitorRunning());
  m_core.m_settingsChangeEvent.ResetEvent();

  // A start rule added by a settings save subscribes on the next start.
  AddRule(0, m_sleepName, "true");
  ASSERT_TRUE(Mgr()->StartListening());
  EXPECT_TRUE(Mgr()->IsListening());
  EXPECT_EQ(m_wmi.Cimv2Services()->SubscriptionCount(), 2u);
  // Listening once is for the whole run.
  ASSERT_TRUE(Mgr()->StartListening());
  EXPECT_EQ(m_wmi.Cimv2Services()->SubscriptionCount(), 2u);
}

TEST_F(ProcessMgr, WithoutTheObjectLayerTheListenerFails) {
  CProcessMgr orphan(&m_core, nullptr);
  AddRule(0, m_sleepName, "true");
  EXPECT_FALSE(orphan.StartListening());
  EXPECT_NE(Log().find(L"\tFailed to init process listener. Process triggers won't fire.\r\n"), std::wstring::npos);
}

TEST_F(ProcessMgr, EnumerateNamesListsRunningProcesses) {
  const pid_t child = SpawnGroup({(m_dir / m_sleepName).string(), "30"});
  bool found = false;
  for (int i = 0; i < 500 && !found; ++i) {
    for (const std::wstring& n : Mgr()->EnumerateNames()) found = found || n == Utf8ToWide(m_sleepName);
    if (!found) std::this_thread::sleep_for(5ms);
  }
  EndGroup(child);
  EXPECT_TRUE(found);
}

// A script started by its path fires a rule on the script's name, counted
// once, with %NAME% its program's; the way processes are watched is logged
// once, however often the rules are started again.
TEST_F(ProcessMgr, AScriptStartedByItsPathFiresOnTheScriptsName) {
  const std::string script = "orvjb" + std::to_string(getpid()) + ".sh";
  std::ofstream(m_dir / script) << "#!/bin/sh\nsleep 30\n";
  fs::permissions(m_dir / script, fs::perms::owner_all);
  AddRule(0, script, Recorder("script") + " %NAME%");
  ASSERT_TRUE(Mgr()->StartListening());
  ASSERT_TRUE(Mgr()->StartListening());
  ASSERT_TRUE(m_wmi.WaitForBaselines(5000));
  const pid_t child = SpawnGroup({(m_dir / script).string()});
  Run([&] { return fs::exists(m_dir / "script"); }, 5s);
  auto rec = WaitForRecordedStart((m_dir / "script").string(), 2s);
  EndGroup(child);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->argv.size(), 3u);
  EXPECT_EQ(rec->argv[2], fs::canonical("/bin/sh").filename().string());
  const std::wstring log = Log();
  EXPECT_EQ(Count(log, L"\tProcess starts and ends are "), 1u) << WideToUtf8(log);
}

TEST(ProcessValues, TextForms) {
  CWmiObject o(L"Win32_Process");
  o.Put(L"NAME", L"a.out");
  o.Put(L"CommandLine", CWmiValue::Null());
  o.Put(L"ProcessId", int32_t(4194301));
  o.Put(L"ParentProcessId", CWmiValue::Null());
  o.Put(L"TerminationDate", CWmiValue::Null());
  const CEventValues v = ProcessEventValues(o);
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ(v[0], std::optional<std::wstring>(L"a.out"));
  EXPECT_FALSE(v[1]);  // not carried: the placeholder stays
  EXPECT_EQ(v[2], std::optional<std::wstring>(L""));
  EXPECT_EQ(v[4], std::optional<std::wstring>(L"4194301"));
  EXPECT_EQ(v[5], std::optional<std::wstring>(L"0"));
  EXPECT_EQ(v[7], std::optional<std::wstring>(L""));
}

TEST(ProcessInterest, TheStartAndEndRulesNamesOrEveryProcess) {
  struct CRuleCase {
    int kind, type;
    std::string name;
    int option = 0;
    bool deleted = false;
  };
  struct CCase {
    const char* what;
    std::vector<CRuleCase> rules;
    bool all;
    std::vector<std::wstring> names;
  };
  const CCase cases[] = {
      {"no rules", {}, false, {}},
      {"start and end names", {{KIND_PROCESS, 0, "sshd"}, {KIND_PROCESS, 1, "Cron"}}, false, {L"sshd", L"Cron"}},
      {"monitor rules are not the subscription's", {{KIND_PROCESS, 2, "x"}, {KIND_PROCESS, 3, "y"}}, false, {}},
      {"other kinds", {{KIND_SERVICE, 0, "ssh"}}, false, {}},
      {"a deleted rule", {{KIND_PROCESS, 0, "gone", 0, true}}, false, {}},
      {"a rule with no name", {{KIND_PROCESS, 0, "sshd"}, {KIND_PROCESS, 1, ""}}, true, {L"sshd"}},
      {"a pattern", {{KIND_PROCESS, 0, "ss.*", OPT_REGEX_BASE}}, true, {}},
      {"a pattern on another field only", {{KIND_PROCESS, 0, "sshd", OPT_REGEX_BASE << 1}}, false, {L"sshd"}},
      {"UTF-8 names", {{KIND_PROCESS, 0, "d\xc3\xa9mon"}}, false, {L"d\u00e9mon"}},
  };
  for (const CCase& c : cases) {
    CRuleList rules;
    for (const CRuleCase& r : c.rules) {
      auto rule = std::make_unique<CTriggerRule>();
      rule->m_nKind = r.kind;
      rule->m_nType = r.type;
      rule->m_strField[0] = r.name;
      rule->m_nOption = r.option;
      rule->m_bDeleted = r.deleted;
      rules.push_back(std::move(rule));
    }
    const CWmiInterest interest = StartEndInterest(rules);
    EXPECT_EQ(interest.all, c.all) << c.what;
    EXPECT_EQ(interest.property, L"Name") << c.what;
    if (!c.all) EXPECT_EQ(interest.values, c.names) << c.what;
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The service manager in-process. Its 23 values and their text forms
// (booleans "-1"/"0", numbers in full, null "0" or empty, a property the
// instance lacks stays absent); which states match which rule type and that
// the others count nothing; an empty name matches every service, a display
// name none; the log and notification texts of a firing. With our systemd1
// mock: no service rules make no subscription while EnumerateNames lists the
// services in systemd's order; a rule subscribes and a signalled change
// fires; without a bus StartListening fails with its one log line and the
// next one, once the bus is there, subscribes.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "log/activitylog.h"
#include "platform/textconv.h"
#include "systemdmock.h"
#include "testcore.h"
#include "wmi/providers/provider_systemd.h"
#include "wmi/servicemgr.h"
#include "wmi/wmiconnection.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Checks CServiceMgr inside one process, at two levels. The plain fixture connects with an empty
// provider list and passes hand-built Win32_Service objects straight to ChangeHandler, so rule
// matching runs without a bus. The bus fixture puts a systemd provider over the mock; a state
// change then arrives as a posted message, whose payload the test hands to ChangeHandler itself.
// Outcomes are read from the return value, the rules' hit counters and the log file. Connect has
// to run before Mgr() is used.
CWmiObject Service(const wchar_t* name, const wchar_t* state, const wchar_t* display = L"Some Display Name") {
  CWmiObject o(L"Win32_Service");
  o.Put(L"Name", name);
  o.Put(L"DisplayName", display);
  o.Put(L"State", state);
  return o;
}

TEST(ServiceValues, TextForms) {
  CWmiObject o(L"Win32_Service");
  o.Put(L"acceptstop", CWmiBool::Of(true));  // names compare without case
  o.Put(L"AcceptPause", CWmiBool::Of(false));
  o.Put(L"DesktopInteract", CWmiValue::Null());
  o.Put(L"ProcessId", int32_t{2147483647});
  o.Put(L"ExitCode", int32_t{-1066});
  // Null has no single text: CheckPoint and DesktopInteract come out as "0", Description as an
  // empty string.
  o.Put(L"CheckPoint", CWmiValue::Null());
  o.Put(L"Description", CWmiValue::Null());
  o.Put(L"InstallDate", L"20260101000000.000000+000");
  o.Put(L"Name", L"cron");
  o.Put(L"State", L"Running");
  // Has no row in the table, so the size below stays 23.
  o.Put(L"Unrelated", L"x");
  const CEventValues v = ServiceEventValues(o);
  // Must stop the test on failure, because the loop below indexes v by position.
  ASSERT_EQ(v.size(), 23u);
  const struct {
    int pos;
    // nullopt means the instance lacks the property; L"" means the property is there but null.
    std::optional<std::wstring> text;
  } expect[] = {
      {0, L"cron"},  {1, std::nullopt}, {3, L"0"},  {4, L"-1"}, {5, L"0"},
      {6, L""},      {7, L"0"},         {9, L"-1066"},
      {10, L"20260101000000.000000+000"}, {12, L"2147483647"}, {18, L"Running"}, {22, std::nullopt},
  };
  for (const auto& e : expect)
    EXPECT_EQ(v[size_t(e.pos)], e.text) << WideToUtf8(CServiceMgr::kTable.rows[size_t(e.pos)].placeholder);
  // The placeholder says SERVER where the property says Service, so neither spelling can be
  // derived from the other.
  EXPECT_STREQ(CServiceMgr::kTable.rows[13].placeholder, L"%SERVERSPECIFICEXITCODE%");
  EXPECT_EQ(CServiceMgr::kTable.rows[13].property, L"ServiceSpecificExitCode");
}

class ServiceMgr : public testing::Test {
 protected:
  void SetUp() override {
    // Tests run in one process share this folder name; emptying it here makes each test's log
    // counts start from zero.
    m_dir = fs::path(testing::TempDir()) / ("servicemgr_" + std::to_string(getpid()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    m_log.SetPath(Utf8ToWide((m_dir / "Orvane.log").string()));
  }
  void TearDown() override {
    // The manager was given raw pointers to m_core and m_wmi, so it goes before the connection is
    // closed.
    m_core.m_managers[KIND_SERVICE].reset();
    m_wmi.Disconnect();
    // Gives the reaper at most 2 s (200 waits of 10 ms) to finish with the started commands;
    // running out of time is not a failure.
    for (int i = 0; i < 200 && m_core.m_reaper.Pending() > 0; ++i) std::this_thread::sleep_for(10ms);
    fs::remove_all(m_dir);
  }
  void Connect(std::vector<std::shared_ptr<CWmiProvider>> providers) {
    ASSERT_TRUE(m_wmi.ConnectWmi(&m_core, std::move(providers), {}));
    m_core.m_managers[KIND_SERVICE] = std::make_unique<CServiceMgr>(&m_core, &m_wmi);
  }
  CServiceMgr* Mgr() { return static_cast<CServiceMgr*>(m_core.m_managers[KIND_SERVICE].get()); }
  // Type 0 is a Running rule, type 1 a Stopped one. The returned reference survives later AddRule
  // calls, because the list holds pointers and the rule itself does not move.
  CTriggerRule& AddRule(int type, const std::string& name, unsigned count = 1) {
    auto r = std::make_unique<CTriggerRule>();
    r->m_nKind = KIND_SERVICE;
    r->m_nType = type;
    r->m_strField[0] = name;
    r->m_strCommand = "true";
    r->m_nTriggerCount = count;
    m_core.m_rules.push_back(std::move(r));
    // The rule is pushed into the list directly, so the count per kind has to be kept in step by
    // hand.
    ++m_core.m_nRuleCount[KIND_SERVICE];
    return *m_core.m_rules.back();
  }
  std::wstring Log() {
    std::ifstream in(m_dir / "Orvane.log", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Skips the two-byte mark before the UTF-16LE text. A log not yet written reads as empty, so
    // Count gives 0.
    return bytes.size() >= 2 ? Utf16leToWide(bytes.substr(2)) : std::wstring();
  }
  int Count(const std::wstring& what) {
    const std::wstring text = Log();
    int n = 0;
    for (size_t p = text.find(what); p != std::wstring::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

  fs::path m_dir;
  CActivityLog m_log;
  CTestCore m_core;
  CWmiConnection m_wmi;
};

TEST_F(ServiceMgr, StatesPickTheRuleTypeAndPendingCountsNothing) {
  Connect({});
  CTriggerRule& running = AddRule(0, "cron", 2);
  CTriggerRule& stopped = AddRule(1, "CRON");
  // The rows build on each other, so their order matters: the first Running takes the count-2 rule
  // to 1, Continue Pending leaves it there, and the lower-case "running" completes it. The Stopped
  // rule has a count of 1, so it fires and is back at 0 within one step.
  const struct {
    const wchar_t* state;
    bool fires;
    unsigned runningHits, stoppedHits;
  } steps[] = {
      {L"Start Pending", false, 0, 0}, {L"Paused", false, 0, 0}, {L"Running", false, 1, 0},
      {L"Continue Pending", false, 1, 0}, {L"running", true, 0, 0},  // the count of 2 reached, then reset
      {L"Stop Pending", false, 0, 0}, {L"Stopped", true, 0, 0},   {L"", false, 0, 0},
  };
  for (const auto& s : steps) {
    CWmiObject o = Service(L"cron", s.state);
    EXPECT_EQ(Mgr()->ChangeHandler(0, &o), s.fires) << WideToUtf8(s.state);
    EXPECT_EQ(running.m_nHits, s.runningHits) << WideToUtf8(s.state);
    EXPECT_EQ(stopped.m_nHits, s.stoppedHits) << WideToUtf8(s.state);
  }
  // Neither an instance without Name and State nor a null pointer may fire or crash.
  CWmiObject none(L"Win32_Service");
  EXPECT_FALSE(Mgr()->ChangeHandler(0, &none));
  EXPECT_FALSE(Mgr()->ChangeHandler(0, nullptr));
}

TEST_F(ServiceMgr, EmptyNameMatchesEveryServiceAndDisplayNamesNone) {
  Connect({});
  CTriggerRule& any = AddRule(0, "");
  // Equals the DisplayName of all three instances below, so it would fire if display names were
  // compared.
  CTriggerRule& display = AddRule(0, "Web Front");
  for (const wchar_t* name : {L"cron", L"ssh", L"web-front"}) {
    CWmiObject o = Service(name, L"Running", L"Web Front");
    EXPECT_TRUE(Mgr()->ChangeHandler(0, &o));
  }
  // One firing per service, all from the empty name. This is what rules out the display rule: its
  // hit counter would be back at 0 after a firing too.
  EXPECT_EQ(Count(L"Executing: true"), 3);
  EXPECT_EQ(any.m_nHits, 0u);  // fired each time
  EXPECT_EQ(display.m_nHits, 0u);
  EXPECT_EQ(Count(L"The web-front service is Running"), 1);

  // The texts of a firing.
  const std::wstring log = Log();
  const std::wstring pid = L"\t" + std::to_wstring(getpid()) + L"\t";
  EXPECT_NE(log.find(pid + L"The cron service is Running\r\n"), std::wstring::npos) << WideToUtf8(log);
  EXPECT_NE(log.find(pid + L"Executing: true\r\n"), std::wstring::npos);
  const std::wstring note = m_log.NotifyText();
  EXPECT_EQ(note.rfind(L"INFO ", 0), 0u);
  EXPECT_NE(note.find(L" The web-front service is Running"), std::wstring::npos) << WideToUtf8(note);
}

class ServiceMgrOnBus : public ServiceMgr {
 protected:
  void SetUp() override {
    ServiceMgr::SetUp();
    ASSERT_TRUE(m_mock.Start());
    // Added out of alphabetical order, so that a sorted list would differ from systemd's.
    ASSERT_TRUE(m_mock.AddService("zz-last.service", "Z", "active", 10));
    ASSERT_TRUE(m_mock.AddService("aa-first.service", "A", "inactive", 0));
    ASSERT_TRUE(m_mock.AddService("mm-middle.service", "M", "active", 11));
    // Known only as a unit file, not as a loaded unit; it is expected last in the list.
    ASSERT_TRUE(m_mock.Call("AddUnitFile", "ss", "bb-installed.service", "disabled"));
    Connect({std::make_shared<CSystemdProvider>()});
  }
  CSystemdMock m_mock;
};

TEST_F(ServiceMgrOnBus, WithoutRulesNoSubscriptionYetNamesAreListed) {
  // Having nothing to listen for counts as success, not failure.
  EXPECT_TRUE(Mgr()->StartListening());
  EXPECT_FALSE(Mgr()->IsListening());
  EXPECT_EQ(m_wmi.Cimv2Services()->SubscriptionCount(), 0u);
  EXPECT_EQ(Mgr()->EnumerateNames(),
            (std::vector<std::wstring>{L"zz-last", L"aa-first", L"mm-middle", L"bb-installed"}));
  EXPECT_EQ(m_mock.Calls("Subscribe"), 0);
}

TEST_F(ServiceMgrOnBus, ARuleSubscribesAndASignalledChangeFires) {
  m_core.SetWindow(true);
  AddRule(1, "mm-middle");
  ASSERT_TRUE(Mgr()->StartListening());
  EXPECT_TRUE(Mgr()->IsListening());
  EXPECT_TRUE(Mgr()->StartListening());  // listening already: nothing more
  EXPECT_EQ(m_wmi.Cimv2Services()->SubscriptionCount(), 1u);
  ASSERT_TRUE(m_wmi.WaitForBaselines(5000));
  // Waits up to 5 s for the mock to see Subscribe, so that the change below is not signalled
  // before anyone listens.
  for (int i = 0; i < 1000 && m_mock.Calls("Subscribe") == 0; ++i) std::this_thread::sleep_for(5ms);

  ASSERT_TRUE(m_mock.SetState("mm-middle.service", "inactive", 0));
  ASSERT_TRUE(m_core.WaitFor(1, 5s));  // well before the WITHIN 10 poll
  std::vector<CPosted> posted = m_core.Take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].msg, WM_SERVICE_EVENT);
  EXPECT_EQ(posted[0].lParam, 0);
  // The test core only collects posted messages, so the rule fires here and not earlier.
  EXPECT_TRUE(Mgr()->ChangeHandler(0, posted[0].payload.get()));
  EXPECT_EQ(Count(L"The mm-middle service is Stopped"), 1);
}

TEST_F(ServiceMgrOnBus, NoBusFailsOnceAndTheNextStartSubscribes) {
  AddRule(0, "zz-last");
  // The connection was made while the bus was up; only the listener's start meets the dead one.
  m_mock.Bus().KillDaemon();
  EXPECT_FALSE(Mgr()->StartListening());
  EXPECT_FALSE(Mgr()->IsListening());
  EXPECT_EQ(Count(L"Failed to init service listener. Service triggers won't fire."), 1);
  EXPECT_EQ(m_wmi.Cimv2Services()->SubscriptionCount(), 0u);
  EXPECT_TRUE(Mgr()->EnumerateNames().empty());

  ASSERT_TRUE(m_mock.Bus().StartDaemon());
  // The mock lost its place on the bus with the old daemon and has to be started on the new one.
  ASSERT_TRUE(m_mock.Start());
  EXPECT_TRUE(Mgr()->StartListening());
  EXPECT_TRUE(Mgr()->IsListening());
  // Still 1 from the first attempt: the successful start adds no failure line.
  EXPECT_EQ(Count(L"Failed to init service listener. Service triggers won't fire."), 1);
}

}  // namespace

int main(int argc, char** argv) {
  // Qt needs the application object before its event handling is used, and it has to outlive all
  // the tests.
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

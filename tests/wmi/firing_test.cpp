// What a firing of each WMI-fed kind writes, from the event's properties on:
// the expanded command line, the log line that says what happened (and the
// "Executing:" line after it, with the same time stamp), the notification
// (with the date, or the time of day only) and the fields of the firing's
// journal entry. One table of events per kind, each handed to the kind's
// ChangeHandler as the main window hands it over; the commands run (true).
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "log/activitylog.h"
#include "platform/textconv.h"
#include "testcore.h"
#include "tests/support/firings.h"
#include "wmi/eventlogmgr.h"
#include "wmi/processmgr.h"
#include "wmi/providers/provider_fixture.h"
#include "wmi/providers/provider_nm.h"
#include "wmi/servicemgr.h"
#include "wmi/usbdevicemgr.h"
#include "wmi/wlanmgr.h"
#include "wmi/wmiconnection.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the service, event-log, process, USB and WLAN managers inside one process, with
// hand-built WMI objects in place of a live system. A test installs a manager into the core, adds
// rules to that same core, then calls ChangeHandler (or StartListening) and compares what came out
// with a table of CFiring rows. The core owns managers and rules, while the log is shared between
// the manager that writes it and m_firings, which was given its path. Rules have to be in place
// before the event is handed over, and expected rows name a rule by the number AddRule gave it.
class Firing : public testing::Test {
 protected:
  // The process id and test name keep parallel runs apart, and clearing the directory first drops
  // what an earlier process with the same id left. Members are built before this body runs, so
  // m_firings receives its log path before the directory exists.
  Firing()
      : m_dir(fs::path(testing::TempDir()) / ("wmifiring_" + std::to_string(getpid()) + "_" +
                                              testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  ~Firing() override {
    // Managers go first because they hold raw pointers to m_log and, for USB and WLAN, to m_wmi.
    // Left to member destruction they would outlive m_wmi, which is declared after m_core and so
    // destroyed before it.
    for (auto& m : m_core.m_managers) m.reset();
    m_wmi.Disconnect();
    // Gives the started commands up to 5 s (500 rounds of 10 ms) to be reaped. After that the
    // teardown goes on even if some are still pending.
    for (int i = 0; i < 500 && m_core.m_reaper.Pending() > 0; ++i) std::this_thread::sleep_for(10ms);
    fs::remove_all(m_dir);
  }

  template <class TMgr>
  CJournalled<TMgr>* Install(int kind, CWmiConnection* wmi) {
    auto owned = std::make_unique<CJournalled<TMgr>>(&m_core, wmi);
    owned->m_pLog = &m_log;
    // The raw pointer is taken before the move empties `owned`. It stays valid until the core's
    // slot for this kind is reset or filled again, so a test must not install the same kind twice
    // and keep using the first pointer.
    CJournalled<TMgr>* mgr = owned.get();
    m_core.m_managers[size_t(kind)] = std::move(owned);
    return mgr;
  }

  // Puts `match` in field 0, which is the log name for an event-log rule and the name or id for
  // the other kinds. The returned reference points at a heap object owned by the core, so it
  // survives further calls and lets a test set more fields before the first event.
  CTriggerRule& AddRule(int kind, int type, const std::string& match, const std::string& command, int option = 0) {
    auto r = std::make_unique<CTriggerRule>();
    r->m_nKind = kind;
    r->m_nType = type;
    r->m_strField[0] = match;
    r->m_nOption = option;
    r->m_strCommand = command;
    // Numbers run from 1 in the order of the calls, and the journal fields expected of a firing
    // carry this number.
    r->m_nNumber = ++m_nRules;
    m_core.m_rules.push_back(std::move(r));
    // The core keeps a count per kind beside the list, so both must change together.
    ++m_core.m_nRuleCount[kind];
    return *m_core.m_rules.back();
  }

  template <class TMgr>
  void ExpectFirings(const std::string& what, CJournalled<TMgr>& mgr, const std::vector<CFiring>& want) {
    m_firings.Expect(what, mgr, want, L"\tIn CEventLogMgr::ChangeHandler");
  }

  // Declaration order matters here: m_firings is initialised from m_log and m_dir, so both must
  // come before it.
  fs::path m_dir;
  CActivityLog m_log;
  CFiringLog m_firings{m_log, (m_dir / "Orvane.log").string()};
  CTestCore m_core;
  CWmiConnection m_wmi;
  int m_nRules = 0;
};

// Both rules watch cron and the handler code is 0 throughout, so the State value alone decides:
// Running fires rule 1, stopped fires rule 2, Paused fires neither.
TEST_F(Firing, Services) {
  auto* mgr = Install<CServiceMgr>(KIND_SERVICE, nullptr);
  AddRule(KIND_SERVICE, 0, "cron",
          "true %NAME% %STATE% %ACCEPTSTOP% %ACCEPTPAUSE% %PROCESSID% %EXITCODE% [%DESCRIPTION%] %CAPTION% "
          "%serverspecificexitcode% %INSTALLDATE%");
  AddRule(KIND_SERVICE, 1, "cron", "true %name% %STATE% %WAITHINT%");
  auto service = [](const wchar_t* state) {
    CWmiObject o(L"Win32_Service");
    o.Put(L"name", L"cron");  // names compare without case
    o.Put(L"State", state);
    // Booleans come out as -1 for true and 0 for false, in the command as well as in the journal.
    o.Put(L"AcceptStop", CWmiBool::Of(true));
    o.Put(L"AcceptPause", CWmiBool::Of(false));
    o.Put(L"ProcessId", int32_t{2147483647});
    o.Put(L"ExitCode", int32_t{-1066});
    o.Put(L"Description", CWmiValue::Null());
    o.Put(L"InstallDate", L"20260101000000.000000+000");
    o.Put(L"WaitHint", CWmiValue::Null());
    o.Put(L"Unrelated", L"x");
    return o;
  };
  // A null Description expands to nothing, giving [], while Caption and the server-specific exit
  // code were never put, so their placeholders stay exactly as the rule spelled them.
  const std::wstring running =
      L"true cron Running -1 0 2147483647 -1066 [] %CAPTION% %serverspecificexitcode% 20260101000000.000000+000";
  const std::vector<std::string> values = {"ORVANE_ACCEPTPAUSE=0", "ORVANE_ACCEPTSTOP=-1", "ORVANE_DESCRIPTION=",
                                           "ORVANE_EXITCODE=-1066", "ORVANE_INSTALLDATE=20260101000000.000000+000",
                                           "ORVANE_PROCESSID=2147483647"};
  // The journal entry carries the event's values whether or not the command used them: rule 2
  // mentions only three, yet the whole set is expected. The null WaitHint is written as 0, and the
  // property named Unrelated does not appear.
  auto fields = [&](int number, const std::wstring& command, const char* state) {
    std::vector<std::string> f = {"ORVANE_NAME=cron"};
    f.insert(f.end(), values.begin(), values.end());
    f.push_back(std::string("ORVANE_STATE=") + state);
    f.push_back("ORVANE_WAITHINT=0");
    return FiringFields("SERVICE", number, command, f);
  };
  const struct {
    const wchar_t* state;
    std::vector<CFiring> firings;
  } cases[] = {
      {L"Running", {{L"The cron service is Running", running, false, fields(1, running, "Running")}}},
      {L"stopped",
       {{L"The cron service is stopped", L"true cron stopped 0", false, fields(2, L"true cron stopped 0", "stopped")}}},
      {L"Paused", {}},
  };
  for (const auto& c : cases) {
    CWmiObject o = service(c.state);
    // The return value tells whether a rule fired, so the Paused row expects false.
    EXPECT_EQ(mgr->ChangeHandler(0, &o), !c.firings.empty());
    ExpectFirings(WideToUtf8(c.state), *mgr, c.firings);
  }
}

TEST_F(Firing, EventLogEntries) {
  auto* mgr = Install<CEventLogMgr>(KIND_EVENTLOG, nullptr);
  CTriggerRule& rule = AddRule(KIND_EVENTLOG, 0, "System",
                               "true %LOGFILE% %SOURCENAME% %TYPE% \"%MESSAGE%\" %EVENTIDENTIFIER% %DATA% [%USER%] "
                               "[%CATEGORYSTRING%] %CATEGORY% %TIMEWRITTEN%");
  // Field 3 is the message. With option 0x8000 it is a regular expression that may match anywhere
  // in the text: "Failed password for anna" contains a match, "Accepted key" does not.
  rule.m_strField[3] = "pass(word)?";
  rule.m_nOption = 0x8000;
  auto entry = [](const wchar_t* message, CWmiBytes data) {
    CWmiObject o(L"win32_NTLogEvent");
    o.Put(L"Logfile", L"System");
    o.Put(L"SourceName", L"sshd");
    o.Put(L"Type", L"Error");
    o.Put(L"Message", message);
    // This is 0xC0000001 read as a signed 32-bit number, and it is written out with its sign.
    o.Put(L"EventIdentifier", int32_t(-1073741823));
    o.Put(L"Data", std::move(data));
    o.Put(L"Category", CWmiValue::Null());
    o.Put(L"RecordNumber", int32_t{77});
    return o;
  };
  // The bytes 0a ff 00 become 0AFF00, two upper-case digits per byte with the trailing zero kept.
  // Absent values differ here: USER and CATEGORYSTRING become empty, but TIMEWRITTEN keeps its
  // placeholder and gets no journal field. The null Category is written as 0.
  const struct {
    const wchar_t* message;
    CWmiBytes data;
    std::vector<CFiring> firings;
  } cases[] = {
      {L"Failed password for anna", {0x0a, 0xff, 0x00},
       {{L"A matching EventLog entry was written in the System log",
         L"true System sshd Error \"Failed password for anna\" -1073741823 0AFF00 [] [] 0 %TIMEWRITTEN%", false,
         FiringFields("EVENTLOG", 1,
                L"true System sshd Error \"Failed password for anna\" -1073741823 0AFF00 [] [] 0 %TIMEWRITTEN%",
                {"ORVANE_LOGFILE=System", "ORVANE_SOURCENAME=sshd", "ORVANE_TYPE=Error",
                 "ORVANE_MESSAGE=Failed password for anna", "ORVANE_EVENTIDENTIFIER=-1073741823",
                 "ORVANE_CATEGORYSTRING=", "ORVANE_CATEGORY=0", "ORVANE_DATA=0AFF00", "ORVANE_RECORDNUMBER=77",
                 "ORVANE_USER="})}}},
      {L"Accepted key", {}, {}},
  };
  for (const auto& c : cases) {
    CWmiObject o = entry(c.message, c.data);
    EXPECT_EQ(mgr->ChangeHandler(0, &o), !c.firings.empty());
    ExpectFirings(WideToUtf8(c.message), *mgr, c.firings);
  }
}

TEST_F(Firing, Processes) {
  auto* mgr = Install<CProcessMgr>(KIND_PROCESS, nullptr);
  const std::string command =
      "true %NAME% %PATH% \"%CMDLINE%\" %CAPTION% %PID% %parentpid% %CREATED% [%TERMINATED%]";
  // The rules differ only in type, so event code 2, for example, must fire rule 3 and no other.
  for (int type = 0; type < 4; ++type) AddRule(KIND_PROCESS, type, "backup.sh", command);
  auto process = [](CWmiValue terminated) {
    CWmiObject o(L"Win32_Process");
    o.Put(L"Name", L"bash");
    o.Put(L"ExecutablePath", L"/usr/bin/bash");
    o.Put(L"CommandLine", L"bash /srv/backup.sh --all");
    o.Put(L"Caption", L"bash");
    o.Put(L"ProcessId", int32_t{4194301});
    o.Put(L"ParentProcessId", int32_t{1});
    o.Put(L"CreationDate", L"20270102194500.000000+000");
    o.Put(L"TerminationDate", std::move(terminated));
    o.Put(L"ScriptName", L"backup.sh");  // matched by its script, named by its program
    return o;
  };
  // TerminationDate is given as null, string, integer and boolean in turn to pin the text of each:
  // empty, unchanged, -5 and -1.
  const struct {
    int code;
    CWmiValue terminated;
    const wchar_t* text;
    const wchar_t* terminatedText;
  } cases[] = {
      {0, CWmiValue::Null(), L"bash process started.", L""},
      {1, CWmiValue(L"20270102194501.000000+000"), L"bash process was terminated.", L"20270102194501.000000+000"},
      {2, CWmiValue(int32_t{-5}), L"bash process stopped responing.", L"-5"},
      {3, CWmiValue(CWmiBool::Of(true)), L"bash process uses all available CPU.", L"-1"},
  };
  for (const auto& c : cases) {
    CWmiObject o = process(c.terminated);
    EXPECT_TRUE(mgr->ChangeHandler(c.code, &o));
    const std::wstring line = L"true bash /usr/bin/bash \"bash /srv/backup.sh --all\" bash 4194301 1 "
                              L"20270102194500.000000+000 [" + std::wstring(c.terminatedText) + L"]";
    ExpectFirings(WideToUtf8(c.text), *mgr,
                  {{c.text, line, false,
                    FiringFields("PROCESS", c.code + 1, line,
                           {"ORVANE_NAME=bash", "ORVANE_PATH=/usr/bin/bash", "ORVANE_CMDLINE=bash /srv/backup.sh --all",
                            "ORVANE_CAPTION=bash", "ORVANE_PID=4194301", "ORVANE_PARENTPID=1",
                            "ORVANE_CREATED=20270102194500.000000+000",
                            "ORVANE_TERMINATED=" + WideToUtf8(c.terminatedText)})}});
  }
  // With no ScriptName the rule matches on Name itself. Values that were never put leave their
  // placeholders in the command and add nothing to the journal, unlike the null TerminationDate
  // above, which gave [].
  CWmiObject partial(L"Win32_Process");
  partial.Put(L"Name", L"backup.sh");
  EXPECT_TRUE(mgr->ChangeHandler(0, &partial));
  const std::wstring bare = L"true backup.sh %PATH% \"%CMDLINE%\" %CAPTION% %PID% %parentpid% %CREATED% [%TERMINATED%]";
  ExpectFirings("absent values", *mgr,
                {{L"backup.sh process started.", bare, false, FiringFields("PROCESS", 1, bare, {"ORVANE_NAME=backup.sh"})}});
}

TEST_F(Firing, UsbDevices) {
  // The event carries only a device path, so the name has to come from this entity's Description,
  // looked up through m_wmi.
  auto pnp = std::make_shared<CFixtureProvider>(std::vector<CWmiClassInfo>{{L"Win32_PnPEntity", {L"DeviceID"}}});
  CWmiObject stick(L"Win32_PnPEntity");
  stick.Put(L"DeviceID", L"USB\\VID_0781&PID_5567\\ABC123");
  stick.Put(L"Description", L"Flash Drive");
  pnp->Plug(stick);
  ASSERT_TRUE(m_wmi.ConnectWmi(&m_core, {pnp}, {}));
  auto* mgr = Install<CUsbDeviceMgr>(KIND_USBDEVICE, &m_wmi);
  AddRule(KIND_USBDEVICE, 0, "flash drive", "true %NAME% %DEVICEID%");
  // After C++ escaping the rule holds two backslashes at each separator, the form the id has
  // inside the quoted part of a WMI object path. The stick's own DeviceID has single ones.
  AddRule(KIND_USBDEVICE, 1, "USB\\\\VID_0781&PID_5567\\\\ABC123", "true \"%name%\" %DeviceId%", OPT_USB_BY_ID);
  // An empty match takes any removed device, so it fires beside rule 2 for the stick and alone for
  // the unknown device.
  AddRule(KIND_USBDEVICE, 1, "", "true [%NAME%]");
  auto controller = [](const wchar_t* id) {
    CWmiObject o(L"Win32_USBControllerDevice");
    o.Put(L"Dependent", std::wstring(L"\\\\HOST\\root\\cimv2:Win32_PnPEntity.DeviceID=\"") + id + L"\"");
    return o;
  };
  // The doubled backslashes are expected to stay as they are in the notification, the command and
  // the journal.
  const std::wstring id = L"USB\\\\VID_0781&PID_5567\\\\ABC123";
  const std::wstring other = L"USB\\\\VID_046D&PID_C52B\\\\5&1";
  const std::vector<std::string> stickValues = {"ORVANE_NAME=Flash Drive", "ORVANE_DEVICEID=" + WideToUtf8(id)};
  const struct {
    int code;
    std::wstring id;
    std::vector<CFiring> firings;
  } cases[] = {
      {0, id,
       {{L"USB device with name/id Flash Drive/" + id + L" was inserted.", L"true Flash Drive " + id, true,
         FiringFields("USBDEVICE", 1, L"true Flash Drive " + id, stickValues)}}},
      {1, id,
       {{L"USB device with name/id Flash Drive/" + id + L" was removed.", L"true \"Flash Drive\" " + id, true,
         FiringFields("USBDEVICE", 2, L"true \"Flash Drive\" " + id, stickValues)},
        {L"USB device with name/id Flash Drive/" + id + L" was removed.", L"true [Flash Drive]", true,
         FiringFields("USBDEVICE", 3, L"true [Flash Drive]", stickValues)}}},
      // Never described: the name is empty.
      {1, other,
       {{L"USB device with name/id /" + other + L" was removed.", L"true []", true,
         FiringFields("USBDEVICE", 3, L"true []", {"ORVANE_NAME=", "ORVANE_DEVICEID=" + WideToUtf8(other)})}}},
  };
  for (const auto& c : cases) {
    CWmiObject o = controller(c.id.c_str());
    EXPECT_TRUE(mgr->ChangeHandler(c.code, &o));
    ExpectFirings(WideToUtf8(c.id), *mgr, c.firings);
  }
}

TEST_F(Firing, WlanNetworks) {
  auto adapter = std::make_shared<CFixtureProvider>(std::vector<CWmiClassInfo>{
      {L"MSNdis_80211_ServiceSetIdentifier", {L"InstanceName"}}, {L"MSNdis_MediaConnectStatus", {L"InstanceName"}}});
  // Network name and connection state are two objects of the same adapter, plugged in one call so
  // that they agree. A status of 0 means connected and 1 disconnected.
  auto plug = [&](const std::string& ssid, bool connected) {
    CWmiObject id(L"MSNdis_80211_ServiceSetIdentifier");
    id.Put(L"InstanceName", L"wlan0");
    id.Put(L"Active", CWmiBool::Of(true));
    id.Put(L"Ndis80211SsId", NdisSsidBytes(ssid));
    CWmiObject status(L"MSNdis_MediaConnectStatus");
    status.Put(L"InstanceName", L"wlan0");
    status.Put(L"Active", CWmiBool::Of(true));
    status.Put(L"NdisMediaConnectStatus", int32_t(connected ? 0 : 1));
    adapter->PlugAll({id, status});
  };
  // The network must be present before StartListening, since the start reads the current one.
  plug("Home Net", true);
  ASSERT_TRUE(m_wmi.ConnectWmi(&m_core, {}, {adapter}));
  auto* mgr = Install<CWLANMgr>(KIND_WLAN, &m_wmi);
  AddRule(KIND_WLAN, 0, "home net", "true joined \"%NAME%\"");
  AddRule(KIND_WLAN, 1, "Home Net", "true left %name%");
  AddRule(KIND_WLAN, 1, "", "true [%NAME%]");

  // The start fires for the network the computer is on; leaving it is the
  // next handled change.
  ASSERT_TRUE(mgr->StartListening());
  // The start counts as a change from an empty name to Home Net. The exit comes first and fires
  // only rule 3, whose empty match accepts the empty name; rule 2 wants Home Net and stays quiet.
  ExpectFirings("start", *mgr,
                {{L"Exited from WLAN .", L"true []", true, FiringFields("WLAN", 3, L"true []", {"ORVANE_NAME="})},
                 {L"Entered WLAN Home Net.", L"true joined \"Home Net\"", true,
                  FiringFields("WLAN", 1, L"true joined \"Home Net\"", {"ORVANE_NAME=Home Net"})}});
  plug("", false);
  // No event object is passed: the manager reads the new state through its connection. The adapter
  // no longer reports Home Net, so the name in the exit texts is the one the manager kept from the
  // start.
  EXPECT_TRUE(mgr->ChangeHandler(0, nullptr));
  ExpectFirings("left", *mgr,
                {{L"Exited from WLAN Home Net.", L"true left Home Net", true,
                  FiringFields("WLAN", 2, L"true left Home Net", {"ORVANE_NAME=Home Net"})},
                 {L"Exited from WLAN Home Net.", L"true [Home Net]", true,
                  FiringFields("WLAN", 3, L"true [Home Net]", {"ORVANE_NAME=Home Net"})}});
}

}  // namespace

int main(int argc, char** argv) {
  // The application object is created before the tests and outlives them, so Qt code used by the
  // managers finds one.
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The WLAN manager in-process over the NetworkManager provider, with
// dbusmock's networkmanager template on a private system bus, dispatching
// what the sink posts as the main window does: a roam is one handled change
// that fires leaving before joining and asks for one notification; rules
// with an empty name fire on every handled change (with the previous and
// the current name, either possibly empty); leaving a network with no other
// after it is a change; the start firing asks for none;
// EnumerateNames lists the access points in range, names of any bytes and
// duplicates included; without NetworkManager the start fails with one line
// and can be tried again.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "log/activitylog.h"
#include "nmpeer.h"
#include "platform/textconv.h"
#include "platform/wformat.h"
#include "testcore.h"
#include "wmi/providers/provider_nm.h"
#include "wmi/wlanmgr.h"
#include "wmi/wmiconnection.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class WlanMgr : public testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::path(testing::TempDir()) / ("wlanmgr_" + std::to_string(getpid()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    m_log.SetPath(Utf8ToWide((m_dir / "Orvane.log").string()));
    // While the peer waits, the main thread runs as the program's would.
    m_nm.WhileWaiting([this] { Pump(); });
  }
  void TearDown() override {
    m_core.m_managers[KIND_WLAN].reset();
    m_wmi.Disconnect();
    for (int i = 0; i < 200 && m_core.m_reaper.Pending() > 0; ++i) std::this_thread::sleep_for(10ms);
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  // Connects once the bus (and the mock, if any) is up.
  void Connect() {
    ASSERT_TRUE(m_wmi.ConnectWmi(&m_core, {}, {std::make_shared<CNmProvider>()}));
    m_core.m_managers[KIND_WLAN] = std::make_unique<CWLANMgr>(&m_core, &m_wmi);
  }
  bool StartNm() {
    if (!m_nm.Start()) return false;
    m_dev = m_nm.AddWifiDevice("wlan0", "wlan0", CNmPeer::kDisconnected);
    return !m_dev.empty();
  }
  // The device joined to the access point before the manager connects.
  void JoinedThenConnected(const std::string& ap) {
    ASSERT_TRUE(m_nm.SetActiveAccessPoint(m_dev, ap));
    ASSERT_TRUE(m_nm.SetState(m_dev, CNmPeer::kActivated));
    Connect();
  }
  CWLANMgr* Mgr() { return static_cast<CWLANMgr*>(m_core.m_managers[KIND_WLAN].get()); }

  void AddRule(int type, const std::string& name, const std::string& command) {
    auto r = std::make_unique<CTriggerRule>();
    r->m_nKind = KIND_WLAN;
    r->m_nType = type;
    r->m_strField[0] = name;
    r->m_strCommand = command;
    r->m_nTriggerCount = 1;
    m_core.m_rules.push_back(std::move(r));
    ++m_core.m_nRuleCount[KIND_WLAN];
  }
  // Delivers the layer's events and dispatches what is posted, as the main
  // window does; the results of the handled changes (true: a notification
  // is shown) collect in m_results.
  void Pump() {
    m_core.WaitFor(1, 5ms);
    for (CPosted& p : m_core.Take()) {
      EXPECT_EQ(p.msg, WM_WLAN_EVENT);
      if (Mgr()) m_results.push_back(Mgr()->ChangeHandler(0, nullptr));
    }
  }
  // Pumps until `want` changes have been handled since the last call;
  // returns their results.
  std::vector<bool> Dispatch(size_t want) {
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (m_results.size() < want && std::chrono::steady_clock::now() < end) Pump();
    return std::exchange(m_results, {});
  }
  std::wstring Log() {
    std::ifstream in(m_dir / "Orvane.log", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.size() >= 2 ? Utf16leToWide(bytes.substr(2)) : std::wstring();
  }
  // The commands fired so far, in order.
  std::vector<std::wstring> Firings() {
    const std::wstring text = Log();
    std::vector<std::wstring> out;
    for (size_t p = text.find(L"Executing: "); p != std::wstring::npos; p = text.find(L"Executing: ", p + 1)) {
      std::wstring line = text.substr(p + 11, text.find(L'\r', p) - p - 11);
      while (!line.empty() && line.back() == L' ') line.pop_back();  // an empty %NAME% at the end
      out.push_back(line);
    }
    return out;
  }

  fs::path m_dir;
  CActivityLog m_log;
  CNmPeer m_nm;  // before the connection: its bus outlives it
  CTestCore m_core;
  CWmiConnection m_wmi;
  std::string m_dev;
  std::vector<bool> m_results;
};

TEST_F(WlanMgr, RoamIsOneHandledChangeLeavingFirst) {
  ASSERT_TRUE(StartNm());
  const std::string a = m_nm.AddAccessPoint(m_dev, "a", "Alpha");
  const std::string b = m_nm.AddAccessPoint(m_dev, "b", "Beta");
  ASSERT_NO_FATAL_FAILURE(JoinedThenConnected(a));
  AddRule(1, "alpha", "true left-alpha");
  AddRule(0, "Beta", "true joined-beta");
  AddRule(0, "Alpha", "true joined-alpha");

  ASSERT_TRUE(Mgr()->StartListening());
  EXPECT_TRUE(Mgr()->IsListening());
  EXPECT_EQ(Firings(), std::vector<std::wstring>{L"true joined-alpha"});
  EXPECT_EQ(m_core.Count(), 0u);  // the start firing posts nothing, so shows nothing
  EXPECT_EQ(Mgr()->PreviousSsid(), L"Alpha");
  ASSERT_TRUE(m_wmi.WaitForBaselines(5000));
  // A second start neither fires nor subscribes again.
  ASSERT_TRUE(Mgr()->StartListening());
  EXPECT_EQ(m_wmi.WmiServices()->SubscriptionCount(), 1u);

  ASSERT_TRUE(m_nm.Join(m_dev, b));
  EXPECT_EQ(Dispatch(1), std::vector<bool>{true});
  EXPECT_EQ(Firings(), (std::vector<std::wstring>{L"true joined-alpha", L"true left-alpha", L"true joined-beta"}));
  EXPECT_EQ(Mgr()->PreviousSsid(), L"Beta");
  // The log line carries date, time and pid; the notification the time of
  // day only.
  EXPECT_NE(Log().find(WFormat(L"\t%d\tExited from WLAN Alpha.\r\n", static_cast<int>(getpid()))), std::wstring::npos);
  const std::wstring note = GetNotifyText();
  ASSERT_EQ(note.size(), std::wstring(L"INFO 12:34:56 Entered WLAN Beta.").size());
  EXPECT_EQ(note.substr(0, 5), L"INFO ");
  for (size_t i : {5u, 6u, 8u, 9u, 11u, 12u}) EXPECT_TRUE(iswdigit(note[i])) << note;
  EXPECT_EQ(note.substr(13), L" Entered WLAN Beta.");
}

TEST_F(WlanMgr, EmptyNamesFireOnEveryHandledChange) {
  ASSERT_TRUE(StartNm());
  const std::string a = m_nm.AddAccessPoint(m_dev, "a", "Alpha");
  const std::string b = m_nm.AddAccessPoint(m_dev, "b", "Beta");
  Connect();
  AddRule(0, "", "true entered %NAME%");
  AddRule(1, "", "true exited %NAME%");

  ASSERT_TRUE(Mgr()->StartListening());  // on no network
  ASSERT_TRUE(m_wmi.WaitForBaselines(5000));
  ASSERT_TRUE(m_nm.Join(m_dev, a));
  EXPECT_EQ(Dispatch(1), std::vector<bool>{true});
  // The radio switched off is a change to no network.
  ASSERT_TRUE(m_nm.SwitchOff(m_dev));
  EXPECT_EQ(Dispatch(1), std::vector<bool>{true});
  ASSERT_TRUE(m_nm.Join(m_dev, b));
  EXPECT_EQ(Dispatch(1), std::vector<bool>{true});
  EXPECT_EQ(Firings(), (std::vector<std::wstring>{L"true exited", L"true entered", L"true exited", L"true entered Alpha",
                                                  L"true exited Alpha", L"true entered", L"true exited",
                                                  L"true entered Beta"}));
}

TEST_F(WlanMgr, LeavingANetworkFiresItsExitRules) {
  ASSERT_TRUE(StartNm());
  const std::string a = m_nm.AddAccessPoint(m_dev, "a", "Alpha");
  ASSERT_NO_FATAL_FAILURE(JoinedThenConnected(a));
  AddRule(1, "Alpha", "true left %NAME%");
  AddRule(0, "Alpha", "true joined %NAME%");
  ASSERT_TRUE(Mgr()->StartListening());
  ASSERT_TRUE(m_wmi.WaitForBaselines(5000));

  // A plain disconnect, with no other network after it.
  ASSERT_TRUE(m_nm.SetActiveAccessPoint(m_dev, ""));
  ASSERT_TRUE(m_nm.SetState(m_dev, CNmPeer::kDisconnected));
  EXPECT_EQ(Dispatch(1), std::vector<bool>{true});
  EXPECT_EQ(Firings(), (std::vector<std::wstring>{L"true joined Alpha", L"true left Alpha"}));
  EXPECT_EQ(Mgr()->PreviousSsid(), L"");
  EXPECT_NE(GetNotifyText().find(L" Exited from WLAN Alpha."), std::wstring::npos);

  // Joining it again is a join, and the next leave a leave.
  ASSERT_TRUE(m_nm.Join(m_dev, a));
  EXPECT_EQ(Dispatch(1), std::vector<bool>{true});
  ASSERT_TRUE(m_nm.SwitchOff(m_dev));
  EXPECT_EQ(Dispatch(1), std::vector<bool>{true});
  EXPECT_EQ(Firings(), (std::vector<std::wstring>{L"true joined Alpha", L"true left Alpha", L"true joined Alpha",
                                                  L"true left Alpha"}));
}

TEST_F(WlanMgr, EnumerateNamesListsTheNetworksInRange) {
  ASSERT_TRUE(StartNm());
  const std::string names[] = {"Alpha", "caf\xE9 \xFF", "Caf\xC3\xA9", "Alpha", "", std::string(32, 'z')};
  for (size_t i = 0; i < std::size(names); ++i)
    ASSERT_FALSE(m_nm.AddAccessPoint(m_dev, "ap" + std::to_string(i), names[i]).empty());
  Connect();
  std::vector<std::wstring> want;
  for (const std::string& n : names) want.push_back(Utf8ToWide(n));
  EXPECT_EQ(Mgr()->EnumerateNames(), want);
  EXPECT_EQ(WideToUtf8(Mgr()->EnumerateNames()[1]), names[1]);
}

TEST_F(WlanMgr, WithoutNetworkManagerTheStartFailsOnceAndTriesAgain) {
  ASSERT_TRUE(m_nm.Bus().Ok());
  Connect();
  AddRule(0, "Alpha", "true joined");
  EXPECT_FALSE(Mgr()->StartListening());
  EXPECT_FALSE(Mgr()->IsListening());
  const std::wstring log = Log();
  EXPECT_EQ(log.rfind(L"ERROR\t", 0), 0u);  // the one line, an error
  EXPECT_NE(log.find(L"\tFailed initialize WLAN change event watch. Please make sure you have a WMI compliant WLAN "
                     L"adapter installed.\r\n"),
            std::wstring::npos);
  EXPECT_EQ(std::count(log.begin(), log.end(), L'\n'), 1);
  EXPECT_EQ(m_wmi.WmiServices()->SubscriptionCount(), 0u);
  EXPECT_TRUE(Mgr()->EnumerateNames().empty());

  // NetworkManager arrives; the next start (a settings save) succeeds.
  ASSERT_TRUE(StartNm());
  const std::string a = m_nm.AddAccessPoint(m_dev, "a", "Alpha");
  ASSERT_TRUE(m_nm.SetActiveAccessPoint(m_dev, a));
  ASSERT_TRUE(m_nm.SetState(m_dev, CNmPeer::kActivated));
  EXPECT_TRUE(Mgr()->StartListening()) << Log();
  EXPECT_EQ(Firings(), std::vector<std::wstring>{L"true joined"});
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// WLAN triggers through the real program (build/bin/Orvane in a private XDG
// tree) with NetworkManager as dbusmock's template on a private system bus:
// starting while joined fires the "connect" rules of that network once with
// %NAME%; a roam fires the rules leaving the old network before those
// joining the new one, soon after NetworkManager's signal; a name differing
// only in case is no change, and a radio switched off is a leave at once; names with blanks,
// quotes, bytes that are not UTF-8 and 32 bytes match their rules and reach
// the command unchanged as one argument;
// without NetworkManager or a Wi-Fi device one line says so and the rest
// runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "nmpeer.h"
#include "recorder.h"
#include "tests/support/orvaneprocess.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kFailureLine =
    "Failed initialize WLAN change event watch. Please make sure you have a WMI compliant WLAN adapter installed.";

struct CWlanRuleText {
  std::string name;
  std::string command;
  int type = 0;  // 0 connect, 1 disconnect
};

// The per-user settings with these WLAN rules (and PROCESS rules, for the
// test that the rest still runs), signed as a save would sign them.
bool WriteRules(COrvaneTree& tree, const std::vector<CWlanRuleText>& wlan, const std::string& extra = {}) {
  std::filesystem::create_directories(tree.UserDir());
  std::ofstream ini(tree.UserDir() + "/Settings.ini", std::ios::binary | std::ios::trunc);
  ini << "[GENERAL]\r\nShowTrayIcon=0\r\n[WLAN]\r\n";
  for (size_t i = 0; i < wlan.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    ini << "Name" << n << "=" << wlan[i].name << "\r\n"
        << "EnterCommand" << n << "=" << wlan[i].command << "\r\n"
        << "Option" << n << "=0\r\n"
        << "Type" << n << "=" << wlan[i].type << "\r\n"
        << "TriggerCount" << n << "=1\r\n";
  }
  ini << extra;
  ini.close();
  return tree.RunToEnd({"-sign"}) == 0;
}

// Index of the first log line holding text, or -1.
int LineOf(const std::vector<std::string>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return int(i);
  return -1;
}

long long MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

class WlanE2E : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_nm.Start());
    m_dev = m_nm.AddWifiDevice("wlan0", "wlan0", CNmPeer::kDisconnected);
    ASSERT_FALSE(m_dev.empty());
  }
  // An access point of the device, joined at once (before the program runs).
  void JoinedAtStart(const std::string& ap) {
    ASSERT_TRUE(m_nm.SetActiveAccessPoint(m_dev, ap));
    ASSERT_TRUE(m_nm.SetState(m_dev, CNmPeer::kActivated));
  }
  pid_t StartOrvane() {
    const pid_t pid = m_tree.Start();
    EXPECT_TRUE(m_tree.WaitForLog("Initiation done. Waiting for events.", 10s, 1, pid));
    return pid;
  }
  std::string Rec(const std::string& out) const { return std::string(ARGV_RECORDER_PATH) + " " + m_tree.Root() + "/" + out; }
  std::string Out(const std::string& out) const { return m_tree.Root() + "/" + out; }

  CNmPeer m_nm;  // first: its bus outlives the program
  COrvaneTree m_tree;
  std::string m_dev;
};

TEST_F(WlanE2E, StartWhileJoinedThenRoam) {
  const std::string home = m_nm.AddAccessPoint(m_dev, "home", "HomeNet");
  const std::string office = m_nm.AddAccessPoint(m_dev, "office", "Office");
  JoinedAtStart(home);
  ASSERT_TRUE(WriteRules(m_tree, {{"homenet", Rec("start") + " %NAME%", 0},
                                  {"HomeNet", Rec("left") + " %NAME%", 1},
                                  {"Office", Rec("joined") + " %NAME%", 0}}));
  const pid_t orvane = StartOrvane();

  auto start = WaitForRecordedStart(Out("start"), 5s);
  ASSERT_TRUE(start);
  ASSERT_EQ(start->argv.size(), 3u);
  EXPECT_EQ(start->argv[2], "HomeNet");
  EXPECT_EQ(m_tree.CountLog("Entered WLAN HomeNet.", orvane), 1);
  EXPECT_FALSE(std::filesystem::exists(Out("left")));

  ASSERT_TRUE(m_nm.Join(m_dev, office));
  const long long activated = MonotonicNs();
  auto joined = WaitForRecordedStart(Out("joined"), 10s);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->argv[2], "Office");
  // Well inside WITHIN's 10 seconds: the property change is what brought it
  // (the figure itself is the benchmark's).
  EXPECT_LT(joined->startNs - activated, 5'000'000'000LL);
  auto left = WaitForRecordedStart(Out("left"), 2s);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->argv[2], "HomeNet");
  // The order of firing is the log's: the two commands, once started, run
  // side by side, and either may reach its main first.

  ASSERT_TRUE(m_tree.WaitForLog("Entered WLAN Office.", 2s, 1, orvane));
  const std::vector<std::string> lines = m_tree.LogLines();
  const int exited = LineOf(lines, "Exited from WLAN HomeNet.");
  ASSERT_GE(exited, 0);
  EXPECT_LT(exited, LineOf(lines, "Entered WLAN Office."));
  EXPECT_LT(LineOf(lines, "Executing: " + Rec("left")), LineOf(lines, "Executing: " + Rec("joined")));
  EXPECT_EQ(m_tree.CountLog("Exited from WLAN HomeNet.", orvane), 1);
  EXPECT_EQ(m_tree.CountLog("Entered WLAN HomeNet.", orvane), 1);  // the start firing stayed the only one
}

TEST_F(WlanE2E, CaseOnlyIsNoChangeAndSwitchingOffIsALeave) {
  const std::string home = m_nm.AddAccessPoint(m_dev, "home", "HomeNet");
  const std::string upper = m_nm.AddAccessPoint(m_dev, "upper", "HOMENET");
  const std::string cafe = m_nm.AddAccessPoint(m_dev, "cafe", "Cafe");
  JoinedAtStart(home);
  ASSERT_TRUE(WriteRules(m_tree, {{"HomeNet", "true entered", 0}, {"HomeNet", Rec("exited") + " %NAME%", 1},
                                  {"Cafe", "true cafe", 0}}));
  const pid_t orvane = StartOrvane();
  ASSERT_TRUE(m_tree.WaitForLog("Entered WLAN HomeNet.", 5s, 1, orvane));

  ASSERT_TRUE(m_nm.Join(m_dev, upper));
  // The activated device has been read again: the change has been seen.
  ASSERT_TRUE(m_nm.WaitForStateRead(m_dev, m_nm.StateReads(m_dev), 15s));
  ASSERT_TRUE(m_nm.SwitchOff(m_dev));
  const long long off = MonotonicNs();
  // Leaving with no other network is a change of its own: the exit rules
  // fire now, not at the next join.
  auto exited = WaitForRecordedStart(Out("exited"), 10s);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->argv[2], "HomeNet");
  EXPECT_LT(exited->startNs - off, 5'000'000'000LL);

  ASSERT_TRUE(m_nm.Join(m_dev, cafe));
  ASSERT_TRUE(m_tree.WaitForLog("Entered WLAN Cafe.", 10s, 1, orvane));
  // Neither HOMENET nor the join on its way was a change.
  EXPECT_EQ(m_tree.CountLog("Exited from WLAN HomeNet.", orvane), 1);
  EXPECT_EQ(m_tree.CountLog("WLAN HOMENET.", orvane), 0);
  EXPECT_EQ(m_tree.CountLog("Executing: true entered", orvane), 1);
  EXPECT_EQ(m_tree.CountLog("Executing: " + Rec("exited"), orvane), 1);
  const std::vector<std::string> lines = m_tree.LogLines();
  EXPECT_LT(LineOf(lines, "Exited from WLAN HomeNet."), LineOf(lines, "Executing: true cafe"));
}

TEST_F(WlanE2E, AnyNameArrivesIntactAsOneArgument) {
  const std::string names[] = {
      "Cafe am Markt",             // blanks
      "it's \"ours\" \\ 'x'",      // quotes and a backslash
      "caf\xE9 \xFF\xFE\x80",      // bytes that are not UTF-8
      "Caf\xC3\xA9 \xE2\x98\x95",  // UTF-8
      " lead and trail ",
      "0123456789abcdef\xF0\x9F\x93\xB6 %NAME% x32B",  // 32 bytes
  };
  ASSERT_EQ(std::string(names[5]).size(), 32u);
  std::vector<std::string> aps;
  std::vector<CWlanRuleText> rules;
  for (size_t i = 0; i < std::size(names); ++i) {
    aps.push_back(m_nm.AddAccessPoint(m_dev, "ap" + std::to_string(i), names[i]));
    // A rule's name is written in double quotes, as a save writes it.
    rules.push_back({"\"" + names[i] + "\"", Rec("name" + std::to_string(i)) + " %NAME%", 0});
  }
  ASSERT_TRUE(WriteRules(m_tree, rules));
  StartOrvane();

  for (size_t i = 0; i < std::size(names); ++i) {
    ASSERT_TRUE(m_nm.Join(m_dev, aps[i])) << i;
    auto r = WaitForRecordedStart(Out("name" + std::to_string(i)), 10s);
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->argv.size(), 3u) << i;
    EXPECT_EQ(r->argv[2], names[i]) << i;
    EXPECT_EQ(r->Env("ORVANE_NAME"), names[i]) << i;
  }
}

TEST(WlanE2EWithout, NetworkManagerOrAWifiDevice) {
  struct {
    const char* what;
    bool withMock;
    bool withEthernet;
  } cases[] = {{"no NetworkManager", false, false}, {"no Wi-Fi device", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CNmPeer nm;
    if (c.withMock) ASSERT_TRUE(nm.Start());
    if (c.withEthernet) {
      sd_bus* bus = nm.Bus().Connect();
      ASSERT_TRUE(bus);
      sd_bus_error err = SD_BUS_ERROR_NULL;
      EXPECT_GE(sd_bus_call_method(bus, "org.freedesktop.NetworkManager", "/org/freedesktop",
                                   "org.freedesktop.DBus.Mock", "AddEthernetDevice", &err, nullptr, "ssi", "eth0",
                                   "eth0", int(CNmPeer::kActivated)),
                0);
      sd_bus_error_free(&err);
      sd_bus_flush_close_unref(bus);
    }
    COrvaneTree tree;
    const std::string rec = ARGV_RECORDER_PATH;
    // A PROCESS rule beside the WLAN rule.
    ASSERT_TRUE(WriteRules(tree, {{"HomeNet", rec + " " + tree.Root() + "/wlan", 0}},
                           "[PROCESS]\r\nName1=orvnone\r\nEnterCommand1=true\r\nType1=0\r\nTriggerCount1=1\r\n"));
    const pid_t orvane = tree.Start();
    ASSERT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 10s, 1, orvane));
    EXPECT_EQ(tree.CountLog(kFailureLine, orvane), 1);
    EXPECT_EQ(tree.CountLog("Couldn't execute WQL query", orvane), 0);
    EXPECT_EQ(tree.CountLog("Failed to init process listener", orvane), 0);
    EXPECT_FALSE(std::filesystem::exists(tree.Root() + "/wlan"));
    EXPECT_TRUE(tree.IsRunning(orvane));
  }
}

}  // namespace

// USB device triggers through the real program (build/bin/Orvane in a
// private XDG tree). The test process enters a mount namespace with a tmpfs
// over /sys/bus, so /sys/bus/usb/devices is a tree of its making at the real
// path, and a network namespace of its own, so the kernel uevents it sends
// reach only the program it starts. A device appearing fires an "inserted"
// rule by name and one by id (the doubled-backslash form) with %NAME% and
// %DEVICEID%; its removal, and that of a device present at start-up, fire a
// "removed" rule with the name from the cache. Two sticks with one serial
// are two devices, each heard coming and going. Without a uevent the
// 10-second poll still finds a plug.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "recorder.h"
#include "tests/support/orvaneprocess.h"
#include "usbtree.h"

namespace {

using namespace std::chrono_literals;

bool g_privateSys = false;
const char kDevices[] = "/sys/bus/usb/devices";

struct CUsbRuleText {
  std::string name, command;
  int option = 0, type = 0;
};

bool WriteUsbRules(COrvaneTree& tree, const std::vector<CUsbRuleText>& rules) {
  std::filesystem::create_directories(tree.UserDir());
  std::ofstream ini(tree.UserDir() + "/Settings.ini", std::ios::binary | std::ios::trunc);
  ini << "[GENERAL]\r\nShowTrayIcon=0\r\n[USBDEVICE]\r\n";
  for (size_t i = 0; i < rules.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    ini << "Name" << n << "=" << rules[i].name << "\r\n"
        << "EnterCommand" << n << "=" << rules[i].command << "\r\n"
        << "Option" << n << "=" << rules[i].option << "\r\n"
        << "Type" << n << "=" << rules[i].type << "\r\n"
        << "TriggerCount" << n << "=1\r\n";
  }
  ini.close();
  return tree.RunToEnd({"-sign"}) == 0;
}

long long MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

class UsbE2E : public testing::Test {
 protected:
  void SetUp() override {
    if (!g_privateSys) GTEST_SKIP() << "needs private mount and network namespaces (root)";
    std::filesystem::remove_all(kDevices);
    AddUsbDevice(kDevices, {"usb1", "1d6b", "0002", "0000:00:14.0", "xHCI Host Controller", "Linux", 1});
    AddUsbDevice(kDevices, {"1-1", "046d", "c31c", std::nullopt, "Start Keyboard", "Logitech", 1});
    AddUsbInterface(kDevices, "1-1:1.0");
  }
  std::string Rec(const std::string& out) {
    return std::string(ARGV_RECORDER_PATH) + " " + m_tree.Root() + "/" + out + " \"%NAME%\" %DEVICEID%";
  }
  std::optional<CRecordedStart> Wait(const std::string& out, std::chrono::milliseconds limit) {
    return WaitForRecordedStart(m_tree.Root() + "/" + out, limit);
  }
  COrvaneTree m_tree;
};

TEST_F(UsbE2E, PlugAndUnplugFireByNameAndIdWithNamesFromTheCache) {
  const std::string id = "USB\\\\VID_0781&PID_5567\\\\ABC123";
  ASSERT_TRUE(WriteUsbRules(m_tree, {
                                        {"flash drive", Rec("by-name")},
                                        {id, Rec("by-id"), 0x800},
                                        {"USB\\VID_0781&PID_5567\\ABC123", Rec("single"), 0x800},
                                        {"FLASH DRIVE", Rec("removed-flash"), 0, 1},
                                        {"start keyboard", Rec("removed-keyboard"), 0, 1},
                                    }));
  const pid_t orvane = m_tree.Start();
  ASSERT_TRUE(m_tree.WaitForLog("Initiation done. Waiting for events.", 10s, 1, orvane));

  AddUsbDevice(kDevices, {"1-2", "0781", "5567", "ABC123", "Flash Drive", "SanDisk", 1});
  const long long plugged = MonotonicNs();
  ASSERT_TRUE(SendUsbUevent("add", "1-2"));
  // Well inside the 10-second poll: the uevent made the comparison.
  auto byName = Wait("by-name", 3s);
  auto byId = Wait("by-id", 3s);
  ASSERT_TRUE(byName);
  ASSERT_TRUE(byId);
  std::printf("plug to command: %.1f ms\n", double(byName->startNs - plugged) / 1e6);
  for (const auto* rec : {&*byName, &*byId}) {
    ASSERT_EQ(rec->argv.size(), 4u);
    EXPECT_EQ(rec->argv[2], "Flash Drive");
    EXPECT_EQ(rec->argv[3], id);
  }
  EXPECT_TRUE(m_tree.WaitForLog("\tUSB device with name/id Flash Drive/" + id + " was inserted.", 2s, 2, orvane));

  RemoveUsbDevice(kDevices, "1-2");
  ASSERT_TRUE(SendUsbUevent("remove", "1-2"));
  auto removed = Wait("removed-flash", 3s);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->argv[2], "Flash Drive");
  EXPECT_EQ(removed->argv[3], id);

  RemoveUsbDevice(kDevices, "1-1");
  ASSERT_TRUE(SendUsbUevent("remove", "1-1"));
  auto keyboard = Wait("removed-keyboard", 3s);
  ASSERT_TRUE(keyboard);
  EXPECT_EQ(keyboard->argv[2], "Start Keyboard");
  EXPECT_EQ(keyboard->argv[3], "USB\\\\VID_046D&PID_C31C\\\\1-1");
  EXPECT_TRUE(m_tree.WaitForLog("\tUSB device with name/id Start Keyboard/USB\\\\VID_046D&PID_C31C\\\\1-1 was removed.",
                                2s, 1, orvane));
  // The single-backslash id never matched.
  EXPECT_FALSE(std::filesystem::exists(m_tree.Root() + "/single"));
  EXPECT_EQ(m_tree.CountLog("was inserted.", orvane), 2);
}

TEST_F(UsbE2E, TwoSticksWithOneSerialAreTwoDevices) {
  ASSERT_TRUE(WriteUsbRules(m_tree, {{"Stick", Rec("in")}, {"Stick", Rec("out"), 0, 1}}));
  const pid_t orvane = m_tree.Start();
  ASSERT_TRUE(m_tree.WaitForLog("Initiation done. Waiting for events.", 10s, 1, orvane));
  const std::string first = "USB\\\\VID_0781&PID_5567\\\\DUP";
  const std::string second = "USB\\\\VID_0781&PID_5567\\\\1-3";
  const std::string in = "\tUSB device with name/id Stick/";

  AddUsbDevice(kDevices, {"1-2", "0781", "5567", "DUP", "Stick", std::nullopt, 1});
  ASSERT_TRUE(SendUsbUevent("add", "1-2"));
  ASSERT_TRUE(m_tree.WaitForLog(in + first + " was inserted.", 10s, 1, orvane));
  // The second of the same make and serial is a device of its own.
  AddUsbDevice(kDevices, {"1-3", "0781", "5567", "DUP", "Stick", std::nullopt, 1});
  ASSERT_TRUE(SendUsbUevent("add", "1-3"));
  ASSERT_TRUE(m_tree.WaitForLog(in + second + " was inserted.", 10s, 1, orvane));
  // Either may go while the other stays, and that is heard.
  RemoveUsbDevice(kDevices, "1-2");
  ASSERT_TRUE(SendUsbUevent("remove", "1-2"));
  ASSERT_TRUE(m_tree.WaitForLog(in + first + " was removed.", 10s, 1, orvane));
  RemoveUsbDevice(kDevices, "1-3");
  ASSERT_TRUE(SendUsbUevent("remove", "1-3"));
  ASSERT_TRUE(m_tree.WaitForLog(in + second + " was removed.", 10s, 1, orvane));
  EXPECT_EQ(m_tree.CountLog("was inserted.", orvane), 2);
  EXPECT_EQ(m_tree.CountLog("was removed.", orvane), 2);
}

TEST_F(UsbE2E, WithoutAUeventThePollFindsThePlug) {
  ASSERT_TRUE(WriteUsbRules(m_tree, {{"Flash Drive", Rec("by-name")}}));
  const pid_t orvane = m_tree.Start();
  ASSERT_TRUE(m_tree.WaitForLog("Initiation done. Waiting for events.", 10s, 1, orvane));
  AddUsbDevice(kDevices, {"1-2", "0781", "5567", "ABC123", "Flash Drive", "SanDisk", 1});
  // WITHIN 10 is the bound.
  EXPECT_TRUE(Wait("by-name", 12s));
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts; the programs the tests start inherit both.
  g_privateSys = EnterPrivateSysBus() && EnterPrivateNetwork();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// USB device triggers in-process, over a sysfs tree built in a temporary
// folder: the cache filled at start-up (listening without any rule), an
// insertion firing rules by name and by id (the doubled-backslash form only)
// with their placeholders, log lines and a notification with the time of day,
// removals named from the cache (present at start-up, seen inserted, never
// seen), events that name no USB device, case rules, the last event for the
// settings page, the bounded cache, and the change signal against the
// WITHIN poll.
//
// The provider is the real one; the test raises its change signal itself
// where a kernel uevent would.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "log/activitylog.h"
#include "platform/textconv.h"
#include "recorder.h"
#include "testcore.h"
#include "usbtree.h"
#include "wmi/providers/provider_sysfs.h"
#include "wmi/usbdevicemgr.h"
#include "wmi/wmiconnection.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::wstring kFlashId = L"USB\\\\VID_0781&PID_5567\\\\ABC123";  // 1-1, present at start-up
const std::wstring kNewId = L"USB\\\\VID_0781&PID_5581\\\\XYZ9";     // 2-1, plugged by the tests

class CDrivenProvider : public CSysfsUsbProvider {
 public:
  using CSysfsUsbProvider::CSysfsUsbProvider;
  void SetChangeSignal(std::function<void()> signal) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_signal = std::move(signal);
  }
  void Raise() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_signal) m_signal();
  }

 private:
  std::mutex m_lock;
  std::function<void()> m_signal;
};

class CPage : public QObject {
 public:
  int m_nEvents = 0;

 protected:
  void customEvent(QEvent* e) override {
    if (e->type() == UsbLastEventType()) ++m_nEvents;
  }
};

class UsbDeviceMgr : public testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::path(testing::TempDir()) / ("usbmgr_" + std::to_string(getpid()) + "_" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    m_devices = (m_dir / "sys/bus/usb/devices").string();
    AddUsbDevice(m_devices, {"usb1", "1d6b", "0002", "0000:00:14.0", "xHCI Host Controller", "Linux", 1});
    AddUsbDevice(m_devices, {"1-1", "0781", "5567", "ABC123", "Flash Drive", "SanDisk", 1});
    AddUsbInterface(m_devices, "1-1:1.0");
    AddUsbDevice(m_devices, {"1-2", "046d", "c52b", std::nullopt, std::nullopt, std::nullopt, 1});
    WriteFileBytes((m_dir / "usb.ids").string(), "046d  Logitech, Inc.\n\tc52b  Unifying Receiver\n");
    m_log.SetPath(Utf8ToWide((m_dir / "Orvane.log").string()));
    m_provider = std::make_shared<CDrivenProvider>((m_dir / "sys").string(),
                                                   std::vector<std::string>{(m_dir / "usb.ids").string()}, false);
    ASSERT_TRUE(m_wmi.ConnectWmi(&m_core, {m_provider}, {}));
    m_core.m_managers[KIND_USBDEVICE] = std::make_unique<CUsbDeviceMgr>(&m_core, &m_wmi);
  }
  void TearDown() override {
    m_core.m_managers[KIND_USBDEVICE].reset();
    m_wmi.Disconnect();
    for (int i = 0; i < 200 && m_core.m_reaper.Pending() > 0; ++i) std::this_thread::sleep_for(10ms);
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  CUsbDeviceMgr* Mgr() { return static_cast<CUsbDeviceMgr*>(m_core.m_managers[KIND_USBDEVICE].get()); }

  void AddRule(int type, const std::string& match, const std::string& command, unsigned option = 0) {
    auto r = std::make_unique<CTriggerRule>();
    r->m_nKind = KIND_USBDEVICE;
    r->m_nType = type;
    r->m_nOption = option;
    r->m_strField[0] = match;
    r->m_strCommand = command;
    r->m_nTriggerCount = 1;
    m_core.m_rules.push_back(std::move(r));
    ++m_core.m_nRuleCount[KIND_USBDEVICE];
  }
  std::string Recorder(const std::string& out) {
    return std::string(ARGV_RECORDER_PATH) + " " + (m_dir / out).string() + " \"%NAME%\" %DEVICEID%";
  }
  std::optional<CRecordedStart> Recorded(const std::string& out) {
    return WaitForRecordedStart((m_dir / out).string(), 2s);
  }
  // What the main window does with WM_USB_EVENT, until `until` holds.
  template <typename Pred>
  bool Run(Pred until, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      m_core.WaitFor(1, 20ms);
      for (CPosted& p : m_core.Take())
        if (p.msg == WM_USB_EVENT) Mgr()->ChangeHandler(static_cast<int>(p.lParam), p.payload.get());
      if (until()) return true;
    }
    return false;
  }
  bool Fired(const std::string& out) { return fs::exists(m_dir / out); }
  // The association the layer reports for a device id (single backslashes).
  static CWmiObject Association(const std::wstring& deviceId) {
    CWmiObject entity(L"Win32_PnPEntity");
    entity.Put(L"DeviceID", deviceId);
    return UsbControllerDeviceOf(entity, L"HOST", 1);
  }
  std::wstring Log() {
    std::ifstream in(m_dir / "Orvane.log", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.size() >= 2 ? Utf16leToWide(bytes.substr(2)) : std::wstring();
  }
  void PlugNew() { AddUsbDevice(m_devices, {"2-1", "0781", "5581", "XYZ9", "Ultra Stick", std::nullopt, 2}); }

  fs::path m_dir;
  std::string m_devices;
  CActivityLog m_log;
  CTestCore m_core;
  CWmiConnection m_wmi;
  std::shared_ptr<CDrivenProvider> m_provider;
};

TEST_F(UsbDeviceMgr, ListensWithoutRulesAndCachesTheDevicesPresent) {
  ASSERT_EQ(m_core.m_nRuleCount[KIND_USBDEVICE], 0);
  ASSERT_TRUE(Mgr()->StartListening());
  EXPECT_TRUE(Mgr()->IsListening());
  EXPECT_EQ(m_wmi.Cimv2Services()->SubscriptionCount(), 2u);
  const std::vector<CUsbDeviceEntry> want = {
      {L"Flash Drive", kFlashId},
      {L"Unifying Receiver", L"USB\\\\VID_046D&PID_C52B\\\\1-2"},
      {L"xHCI Host Controller", L"USB\\\\VID_1D6B&PID_0002\\\\0000:00:14.0"},
  };
  EXPECT_EQ(Mgr()->EnumerateDevices(), want);
  // Pairs for the settings page: name and id.
  std::vector<std::wstring> names;
  for (const CUsbDeviceEntry& e : want) names.push_back(e.name + kEnumeratedPairSeparator + e.deviceId);
  EXPECT_EQ(Mgr()->EnumerateNames(), names);
  // Once listening, a second start changes nothing.
  EXPECT_TRUE(Mgr()->StartListening());
  EXPECT_EQ(m_wmi.Cimv2Services()->SubscriptionCount(), 2u);
  EXPECT_EQ(Mgr()->EnumerateDevices().size(), 3u);
  EXPECT_EQ(Mgr()->LastEvent().code, -1);
}

TEST_F(UsbDeviceMgr, StartWithoutTheLayerFailsAndSaysSo) {
  CWmiConnection none;
  CUsbDeviceMgr mgr(&m_core, &none);
  EXPECT_FALSE(mgr.StartListening());
  EXPECT_FALSE(mgr.IsListening());
  EXPECT_NE(Log().find(L"Failed to init USB listener. USB triggers won't fire."), std::wstring::npos);
}

TEST_F(UsbDeviceMgr, InsertionFiresByNameAndByIdThenRemovalIsNamedFromTheCache) {
  AddRule(0, "ultra STICK", Recorder("by-name"));
  AddRule(0, WideToUtf8(kNewId), Recorder("by-id"), OPT_USB_BY_ID);
  AddRule(0, "USB\\VID_0781&PID_5581\\XYZ9", Recorder("single"), OPT_USB_BY_ID);  // one backslash never matches
  AddRule(0, WideToUtf8(kNewId), Recorder("id-as-name"));                         // an id is not a name
  AddRule(1, "ultra stick", Recorder("removed"));
  CPage page;
  Mgr()->SetLastEventPage(&page);
  ASSERT_TRUE(Mgr()->StartListening());
  ASSERT_TRUE(m_wmi.WaitForBaselines(5000));

  PlugNew();
  m_provider->Raise();
  // Far inside the 10-second poll: the signal made the comparison.
  ASSERT_TRUE(Run([&] { return Fired("by-name") && Fired("by-id"); }, 3s));
  for (const char* out : {"by-name", "by-id"}) {
    auto rec = Recorded(out);
    ASSERT_TRUE(rec) << out;
    ASSERT_EQ(rec->argv.size(), 4u) << out;
    EXPECT_EQ(rec->argv[2], "Ultra Stick");
    EXPECT_EQ(rec->argv[3], "USB\\\\VID_0781&PID_5581\\\\XYZ9");
  }
  // The one dispatch that started those made every firing of the
  // insertion, and each is logged as it is made.
  const std::wstring log = Log();
  for (const char* out : {"single", "id-as-name", "removed"})
    EXPECT_EQ(log.find(Utf8ToWide((m_dir / out).string())), std::wstring::npos) << out << " fired";
  EXPECT_NE(log.find(L"\tUSB device with name/id Ultra Stick/" + kNewId + L" was inserted.\r\n"), std::wstring::npos)
      << WideToUtf8(log);
  EXPECT_NE(log.find(L"\tExecuting: " + Utf8ToWide(std::string(ARGV_RECORDER_PATH)) + L" " +
                     Utf8ToWide((m_dir / "by-name").string()) + L" \"Ultra Stick\" " + kNewId + L"\r\n"),
            std::wstring::npos);
  // The notification carries the time of day only.
  const std::string note = WideToUtf8(GetNotifyText());
  EXPECT_TRUE(std::regex_match(note, std::regex("INFO [0-9]{2}:[0-9]{2}:[0-9]{2} USB device with name/id Ultra "
                                                "Stick/USB\\\\\\\\VID_0781&PID_5581\\\\\\\\XYZ9 was inserted\\.")))
      << note;
  EXPECT_EQ(Mgr()->LastEvent().text, L"Ultra Stick - " + kNewId);
  EXPECT_EQ(Mgr()->LastEvent().code, 0);
  QCoreApplication::processEvents();
  EXPECT_GE(page.m_nEvents, 1);

  // Gone from sysfs, the device can no longer be described: the cache names it.
  RemoveUsbDevice(m_devices, "2-1");
  m_provider->Raise();
  ASSERT_TRUE(Run([&] { return Fired("removed"); }, 3s));
  auto rec = Recorded("removed");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->argv[2], "Ultra Stick");
  EXPECT_NE(Log().find(L"\tUSB device with name/id Ultra Stick/" + kNewId + L" was removed.\r\n"), std::wstring::npos);
  EXPECT_EQ(Mgr()->LastEvent().text, L"Ultra Stick - " + kNewId);
  EXPECT_EQ(Mgr()->LastEvent().code, 1);
  Mgr()->SetLastEventPage(nullptr);
}

TEST_F(UsbDeviceMgr, DevicePresentAtStartUpIsNamedFromTheCacheWhenRemoved) {
  AddRule(1, "", Recorder("removed"));
  ASSERT_TRUE(Mgr()->StartListening());
  ASSERT_TRUE(m_wmi.WaitForBaselines(5000));
  RemoveUsbDevice(m_devices, "1-1");
  m_provider->Raise();
  ASSERT_TRUE(Run([&] { return Fired("removed"); }, 3s));
  auto rec = Recorded("removed");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->argv[2], "Flash Drive");
  EXPECT_EQ(rec->argv[3], WideToUtf8(kFlashId));
}

TEST_F(UsbDeviceMgr, DeviceNeverSeenIsRemovedWithAnEmptyName) {
  AddRule(1, "USB\\\\VID_0781&PID_5581\\\\XYZ9", Recorder("removed"), OPT_USB_BY_ID);
  AddRule(0, "Ultra Stick", Recorder("inserted"));
  ASSERT_TRUE(Mgr()->StartListening());
  const CWmiObject gone = Association(L"USB\\VID_0781&PID_5581\\XYZ9");
  ASSERT_TRUE(Mgr()->ChangeHandler(1, const_cast<CWmiObject*>(&gone)));
  auto rec = Recorded("removed");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->argv[2], "");
  EXPECT_NE(Log().find(L"\tUSB device with name/id /" + kNewId + L" was removed.\r\n"), std::wstring::npos);
  EXPECT_EQ(Mgr()->EnumerateDevices().back(), (CUsbDeviceEntry{L"", kNewId}));
  EXPECT_EQ(Mgr()->LastEvent().text, L" - " + kNewId);

  // Plugged in later, it is named after all.
  PlugNew();
  CWmiObject back = gone;
  EXPECT_TRUE(Mgr()->ChangeHandler(0, &back));
  EXPECT_TRUE(Recorded("inserted"));
  EXPECT_EQ(Mgr()->EnumerateDevices().back(), (CUsbDeviceEntry{L"Ultra Stick", kNewId}));
}

TEST_F(UsbDeviceMgr, EventsThatNameNoUsbDeviceAreIgnored) {
  AddRule(0, "", Recorder("any"));
  AddRule(1, "", Recorder("any"));
  ASSERT_TRUE(Mgr()->StartListening());
  const size_t cached = Mgr()->EnumerateDevices().size();
  CWmiObject noEquals(L"Win32_USBControllerDevice");
  noEquals.Put(L"Dependent", L"\\\\HOST\\root\\cimv2:Win32_PnPEntity.DeviceID");
  CWmiObject other(L"Win32_USBControllerDevice");
  other.Put(L"Dependent", L"\\\\HOST\\root\\cimv2:Win32_PnPEntity.DeviceID=\"PCI\\\\VEN_8086\"");
  CWmiObject shortId(L"Win32_USBControllerDevice");
  shortId.Put(L"Dependent", L"X=\"USB\"");
  CWmiObject noDependent(L"Win32_USBControllerDevice");
  noDependent.Put(L"Antecedent", L"x=\"USB\\\\A\"");
  CTextPayload text(L"USB\\\\A");
  for (CEventPayload* p : std::initializer_list<CEventPayload*>{&noEquals, &other, &shortId, &noDependent, &text, nullptr})
    for (int code : {0, 1}) EXPECT_FALSE(Mgr()->ChangeHandler(code, p));
  EXPECT_EQ(Mgr()->EnumerateDevices().size(), cached);
  EXPECT_EQ(Mgr()->LastEvent().code, -1);
  EXPECT_FALSE(Fired("any"));
  // The "Dependent" property is found in any letter case, and a "usb" prefix too.
  CWmiObject lower(L"Win32_USBControllerDevice");
  lower.Put(L"dependent", L"x=\"usb\\\\vid_0781&pid_5567\\\\abc123\"");
  EXPECT_TRUE(Mgr()->ChangeHandler(0, &lower));
}

TEST_F(UsbDeviceMgr, NamesMatchWithoutCaseIdsAreCachedWithCase) {
  AddRule(0, "FLASH DRIVE", Recorder("upper"));
  ASSERT_TRUE(Mgr()->StartListening());
  const size_t cached = Mgr()->EnumerateDevices().size();
  CWmiObject same = Association(L"USB\\VID_0781&PID_5567\\ABC123");
  EXPECT_TRUE(Mgr()->ChangeHandler(0, &same));
  EXPECT_EQ(Mgr()->EnumerateDevices().size(), cached);  // found in the cache
  EXPECT_TRUE(Recorded("upper"));
  // Another spelling of the id is another entry, described anew.
  CWmiObject lower = Association(L"usb\\vid_0781&pid_5567\\abc123");
  EXPECT_TRUE(Mgr()->ChangeHandler(0, &lower));
  ASSERT_EQ(Mgr()->EnumerateDevices().size(), cached + 1);
  EXPECT_EQ(Mgr()->EnumerateDevices().back(),
            (CUsbDeviceEntry{L"Flash Drive", L"usb\\\\vid_0781&pid_5567\\\\abc123"}));
}

TEST_F(UsbDeviceMgr, CacheStaysBoundedAndKeepsDevicesStillPresent) {
  ASSERT_TRUE(Mgr()->StartListening());
  // Devices that come and go for days, each with an id of its own.
  for (int i = 0; i < 3000; ++i) {
    CWmiObject a = Association(L"USB\\VID_1234&PID_0001\\S" + std::to_wstring(i));
    Mgr()->ChangeHandler(0, &a);
    Mgr()->ChangeHandler(1, &a);
  }
  const std::vector<CUsbDeviceEntry> after = Mgr()->EnumerateDevices();
  EXPECT_LE(after.size(), CUsbDeviceMgr::kMaxCacheEntries);
  // The devices present since start-up keep their names, and the latest
  // device is there too.
  EXPECT_EQ(after.front(), (CUsbDeviceEntry{L"Flash Drive", kFlashId}));
  EXPECT_EQ(after.back().deviceId, L"USB\\\\VID_1234&PID_0001\\\\S2999");
}

TEST_F(UsbDeviceMgr, WithoutTheSignalThePollFindsThePlug) {
  AddRule(0, "Ultra Stick", Recorder("by-name"));
  ASSERT_TRUE(Mgr()->StartListening());
  ASSERT_TRUE(m_wmi.WaitForBaselines(5000));
  PlugNew();
  // WITHIN 10 is the bound.
  EXPECT_TRUE(Run([&] { return Fired("by-name"); }, 12s));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

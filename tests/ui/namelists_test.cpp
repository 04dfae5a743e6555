// The name boxes of the kind pages filled by the kinds' real managers over
// their real peers: the services of our systemd1 mock (and of a second one
// standing for the user's own manager: its units marked, a choice giving the
// name alone), the networks in range of a NetworkManager mock (a name with a
// blank, one with bytes that are not UTF-8), the USB devices of a sysfs tree
// with their ids, a process this test started. With the peer absent (no bus,
// no NetworkManager, no USB devices, no processes, an empty journal) each
// page opens, answers in bounded time with an empty list that says so, and
// saves a rule typed by hand. The journal with sources is in
// namelists_journal_test.cpp.
//
// The process runs in a mount namespace of its own with the journal folders
// covered by empty ones, so that its journal is empty.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTimer>
#include <QLineEdit>

#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "nmpeer.h"
#include "platform/process.h"
#include "systemdmock.h"
#include "tests/ui/namelists.h"
#include "tests/ui/sheetclose.h"
#include "tests/ui/uitest.h"
#include "ui/allcontrolssheet.h"
#include "ui/eventlogctrlpage.h"
#include "ui/genericctrlpage.h"
#include "usbtree.h"
#include "wmi/eventlogmgr.h"
#include "wmi/processmgr.h"
#include "wmi/providers/provider_journal.h"
#include "wmi/providers/provider_nm.h"
#include "wmi/providers/provider_proc.h"
#include "wmi/providers/provider_sysfs.h"
#include "wmi/providers/provider_systemd.h"
#include "wmi/servicemgr.h"
#include "wmi/usbdevicemgr.h"
#include "wmi/wlanmgr.h"
#include "wmi/wmiconnection.h"

namespace {

namespace fs = std::filesystem;

const QString kLooking = QStringLiteral("Looking for names...");
const QString kNoNames = QStringLiteral("No names found: type the name");
bool g_bEmptyJournal = false;

// The object layer over the given providers and the managers made on it;
// the managers go first, then the layer, both before the peers.
class CLayer {
 public:
  CLayer(CUiCore& core, std::vector<std::shared_ptr<CWmiProvider>> cimv2,
         std::vector<std::shared_ptr<CWmiProvider>> wmi = {})
      : m_core(core) {
    m_bOk = m_wmi.ConnectWmi(&core, std::move(cimv2), std::move(wmi));
  }
  ~CLayer() {
    m_core.m_abandonedWork.Join();
    m_core.m_managers = {};
    m_wmi.Disconnect();
  }
  bool Ok() const { return m_bOk; }
  template <typename Mgr>
  Mgr* Make(int kind) {
    auto mgr = std::make_unique<Mgr>(&m_core, &m_wmi);
    Mgr* p = mgr.get();
    m_core.m_managers[size_t(kind)] = std::move(mgr);
    return p;
  }

 private:
  CUiCore& m_core;
  CWmiConnection m_wmi;
  bool m_bOk = false;
};

QStringList Sorted(QStringList list) {
  std::sort(list.begin(), list.end());
  return list;
}

QStringList ToList(const std::vector<std::wstring>& names) {
  QStringList out;
  for (const std::wstring& n : names) out << QString::fromStdWString(n);
  return out;
}

QString Hint(QWidget* page, const char* id) { return Get<QComboBox>(page, id)->lineEdit()->placeholderText(); }

// Opens the kind's page; its names must arrive in bounded time.
std::unique_ptr<CGenericCtrlPage> OpenPage(CUiCore& core, int kind) {
  auto page = std::make_unique<CGenericCtrlPage>(&core, kind);
  page->show();
  EXPECT_TRUE(WaitFor([&] { return page->NamesArrived(); })) << kind;
  return page;
}

// The page works as usual: a rule typed by hand is saved.
void ExpectUsable(CUiCore& core, CCtrlPage& page, const char* nameField) {
  const size_t before = core.m_rules.size();
  Click(&page, "1003");
  Type(&page, nameField, QStringLiteral("typed by hand"));
  Type(&page, "1042", QStringLiteral("/bin/true"));
  Click(&page, "1007");
  EXPECT_FALSE(page.IsEditMode());
  ASSERT_EQ(core.m_rules.size(), before + 1);
  EXPECT_EQ(core.m_rules.back()->m_strField[nameField == std::string("1057") ? 1 : 0], "typed by hand");
}

// An empty list that says so, and a page that works.
void ExpectEmptyAndUsable(CUiCore& core, int kind) {
  auto page = OpenPage(core, kind);
  EXPECT_EQ(Get<QComboBox>(page.get(), "1013")->count(), 0);
  EXPECT_EQ(Hint(page.get(), "1013"), kNoNames);
  ExpectUsable(core, *page, "1013");
}

TEST(NameLists, ServicesOfTheMock) {
  CUiCore core;
  CSystemdMock mock;
  ASSERT_TRUE(mock.Start());
  ASSERT_TRUE(mock.AddService("zz-last.service", "Z", "active", 10));
  ASSERT_TRUE(mock.AddService("aa-first.service", "A", "inactive", 0));
  ASSERT_TRUE(mock.AddService("getty@tty1.service", "G", "active", 12));
  ASSERT_TRUE(mock.Call("AddUnitFile", "ss", "bb-installed.service", "disabled"));
  CLayer layer(core, {std::make_shared<CSystemdProvider>()});
  ASSERT_TRUE(layer.Ok());
  CServiceMgr* mgr = layer.Make<CServiceMgr>(KIND_SERVICE);
  // The manager gives them in the mock's order; the box keeps them sorted.
  const QStringList want = {"zz-last", "aa-first", "getty@tty1", "bb-installed"};
  EXPECT_EQ(ToList(mgr->EnumerateNames()), want);
  auto page = OpenPage(core, KIND_SERVICE);
  EXPECT_EQ(Sorted(Items(Get<QComboBox>(page.get(), "1013"))), Sorted(want));
  EXPECT_EQ(Hint(page.get(), "1013"), QString());
}

TEST(NameLists, UserServicesBesideTheSystemsMarked) {
  CUiCore core;
  CSystemdManagers mocks;
  ASSERT_TRUE(mocks.Start());
  ASSERT_TRUE(mocks.system.AddService("cron.service", "C", "active", 10));
  ASSERT_TRUE(mocks.system.AddService("orvdup.service", "D", "inactive", 0));
  ASSERT_TRUE(mocks.user.AddService("orvdup.service", "D", "active", 20));
  ASSERT_TRUE(mocks.user.AddService("pipewire.service", "P", "active", 21));
  CLayer layer(core, {std::make_shared<CSystemdProvider>(L"alice")});
  ASSERT_TRUE(layer.Ok());
  CServiceMgr* mgr = layer.Make<CServiceMgr>(KIND_SERVICE);
  EXPECT_EQ(ToList(mgr->EnumerateNames()),
            (QStringList{"cron", "orvdup", "orvdup\tuser service", "pipewire\tuser service"}));
  auto page = OpenPage(core, KIND_SERVICE);
  auto* box = Get<QComboBox>(page.get(), "1013");
  ASSERT_EQ(Items(box), (QStringList{"cron", "orvdup", "orvdup - user service", "pipewire - user service"}));
  // A user service chosen from the list gives its name alone.
  Click(page.get(), "1003");
  box->setCurrentIndex(3);
  Q_EMIT box->activated(3);
  EXPECT_EQ(box->currentText(), QStringLiteral("pipewire"));
  box->setCurrentIndex(0);
  Q_EMIT box->activated(0);
  EXPECT_EQ(box->currentText(), QStringLiteral("cron"));
}

TEST(NameLists, NoServicesWithoutSystemdOrWithoutABus) {
  for (bool busUp : {true, false}) {
    SCOPED_TRACE(busUp ? "bus without systemd" : "no bus");
    CUiCore core;
    CPrivateBus bus;
    ASSERT_TRUE(bus.Ok());
    if (!busUp) bus.KillDaemon();
    CLayer layer(core, {std::make_shared<CSystemdProvider>()});
    layer.Make<CServiceMgr>(KIND_SERVICE);
    ExpectEmptyAndUsable(core, KIND_SERVICE);
  }
}

TEST(NameLists, NetworksInRangeWithABlankAndBytesThatAreNotUtf8) {
  CUiCore core;
  CNmPeer nm;
  ASSERT_TRUE(nm.Start());
  const std::string dev = nm.AddWifiDevice("wlan0", "wlan0", CNmPeer::kDisconnected);
  ASSERT_FALSE(dev.empty());
  const std::vector<std::string> ssids = {"Office", "Guest Net", "caf\xE9 \xFF", "Caf\xC3\xA9"};
  for (size_t i = 0; i < ssids.size(); ++i)
    ASSERT_FALSE(nm.AddAccessPoint(dev, "ap" + std::to_string(i), ssids[i]).empty());
  CLayer layer(core, {}, {std::make_shared<CNmProvider>()});
  ASSERT_TRUE(layer.Ok());
  layer.Make<CWLANMgr>(KIND_WLAN);
  auto page = OpenPage(core, KIND_WLAN);
  auto* names = Get<QComboBox>(page.get(), "1013");
  // Each entry stands for its network's bytes exactly, so the two cafés
  // stay apart.
  std::vector<std::string> listed, want = ssids;
  for (const QString& item : Items(names)) listed.push_back(EntryBytes(item));
  std::sort(listed.begin(), listed.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
  EXPECT_GE(names->findText(QStringLiteral("Guest Net")), 0);
  EXPECT_GE(names->findText(QString::fromUtf8("Caf\xC3\xA9")), 0);
  EXPECT_EQ(Hint(page.get(), "1013"), QString());
  // A name taken from the list is saved as its bytes, so the rule meets
  // the network.
  for (const std::string& ssid : ssids) {
    SCOPED_TRACE(ssid);
    int index = -1;
    for (int i = 0; i < names->count(); ++i)
      if (EntryBytes(names->itemText(i)) == ssid) index = i;
    ASSERT_GE(index, 0);
    Click(page.get(), "1003");
    Choose(page.get(), "1013", index);
    Type(page.get(), "1042", QStringLiteral("/bin/true"));
    Click(page.get(), "1007");
    ASSERT_FALSE(core.m_rules.empty());
    EXPECT_EQ(core.m_rules.back()->m_strField[0], ssid);
  }
}

TEST(NameLists, NoNetworksWithoutNetworkManagerOrWithoutABus) {
  for (bool busUp : {true, false}) {
    SCOPED_TRACE(busUp ? "bus without NetworkManager" : "no bus");
    CUiCore core;
    CNmPeer nm;  // its mock is never started
    ASSERT_TRUE(nm.Bus().Ok());
    if (!busUp) nm.Bus().KillDaemon();
    CLayer layer(core, {}, {std::make_shared<CNmProvider>()});
    layer.Make<CWLANMgr>(KIND_WLAN);
    ExpectEmptyAndUsable(core, KIND_WLAN);
  }
}

// The process that owns a name on the bus, or -1.
pid_t OwnerPid(CPrivateBus& bus, const char* name) {
  sd_bus* conn = bus.Connect();
  if (!conn) return -1;
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  uint32_t pid = 0;
  if (sd_bus_call_method(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", &err, &reply, "s", name) >= 0)
    sd_bus_message_read(reply, "u", &pid);
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(conn);
  return pid ? pid_t(pid) : -1;
}

// NetworkManager holds its name but never answers (the mock stopped): the
// sheet still closes at once by every path, the fetch is left to finish,
// and its late answer goes nowhere.
TEST(NameLists, ClosingTheSheetNeverWaitsForASourceThatDoesNotAnswer) {
  CUiCore core;
  CNmPeer nm;
  ASSERT_TRUE(nm.Start());
  ASSERT_FALSE(nm.AddWifiDevice("wlan0", "wlan0", CNmPeer::kDisconnected).empty());
  const pid_t mock = OwnerPid(nm.Bus(), "org.freedesktop.NetworkManager");
  ASSERT_GT(mock, 0);
  ASSERT_EQ(kill(mock, SIGSTOP), 0);
  {
    CLayer layer(core, {}, {std::make_shared<CNmProvider>()});
    ASSERT_TRUE(layer.Ok());
    layer.Make<CWLANMgr>(KIND_WLAN);
    const std::vector<CSheetClose>& paths = SheetClosePaths();
    for (size_t i = 0; i < paths.size(); ++i) {
      auto sheet = std::make_unique<CAllControlsSheet>(&core, QStringLiteral("Orvane Settings"));
      auto* page = static_cast<CGenericCtrlPage*>(sheet->Page(0));
      std::chrono::steady_clock::time_point asked;
      QTimer::singleShot(0, sheet.get(), [&] {
        asked = std::chrono::steady_clock::now();
        paths[i].close(*sheet);
      });
      sheet->exec();
      EXPECT_FALSE(page->NamesArrived()) << paths[i].name;
      sheet.reset();
      const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked).count() / 1000.0;
      std::printf("closed by %s in %.1f ms with the fetch still waiting\n", paths[i].name, ms);
      // Waiting for the source would take its call timeout (10 s).
      EXPECT_LT(ms, 1000) << paths[i].name;
      EXPECT_EQ(core.m_abandonedWork.Count(), i + 1) << paths[i].name;
    }
    // The source answers at last: the fetches end, and their names reach
    // no page.
    kill(mock, SIGCONT);
  }
  EXPECT_EQ(core.m_abandonedWork.Count(), 0u);
}

// A sysfs tree in a temporary folder, read by the real provider.
class CUsbTree {
 public:
  CUsbTree() : m_root(fs::path(testing::TempDir()) / ("namelists_usb_" + std::to_string(getpid()))) {
    fs::remove_all(m_root);
    fs::create_directories(m_root / "sys");
    WriteFileBytes((m_root / "usb.ids").string(), "046d  Logitech, Inc.\n\tc52b  Unifying Receiver\n");
  }
  ~CUsbTree() {
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }
  std::string Devices() const { return (m_root / "sys/bus/usb/devices").string(); }
  std::shared_ptr<CWmiProvider> Provider() const {
    return std::make_shared<CSysfsUsbProvider>((m_root / "sys").string(),
                                               std::vector<std::string>{(m_root / "usb.ids").string()}, false);
  }

 private:
  fs::path m_root;
};

TEST(NameLists, UsbDevicesOfTheTreeWithTheirIds) {
  CUiCore core;
  CUsbTree tree;
  AddUsbDevice(tree.Devices(), {"usb1", "1d6b", "0002", "0000:00:14.0", "xHCI Host Controller", "Linux", 1});
  AddUsbDevice(tree.Devices(), {"1-1", "0781", "5567", "ABC123", "Flash Drive", "SanDisk", 1});
  AddUsbInterface(tree.Devices(), "1-1:1.0");
  AddUsbDevice(tree.Devices(), {"1-2", "046d", "c52b", std::nullopt, std::nullopt, std::nullopt, 1});
  CLayer layer(core, {tree.Provider()});
  ASSERT_TRUE(layer.Ok());
  // The cache behind the list is filled when the kind starts, as at start-up.
  ASSERT_TRUE(layer.Make<CUsbDeviceMgr>(KIND_USBDEVICE)->StartListening());
  auto page = OpenPage(core, KIND_USBDEVICE);
  auto* names = Get<QComboBox>(page.get(), "1013");
  EXPECT_EQ(Sorted(Items(names)), Sorted({"Flash Drive - USB\\\\VID_0781&PID_5567\\\\ABC123",
                                          "Unifying Receiver - USB\\\\VID_046D&PID_C52B\\\\1-2",
                                          "xHCI Host Controller - USB\\\\VID_1D6B&PID_0002\\\\0000:00:14.0"}));
  EXPECT_EQ(Hint(page.get(), "1013"), QString());
  // A choice gives the name, or with "by id" the id.
  Click(page.get(), "1003");
  const int flash = names->findText(QStringLiteral("Flash Drive - USB\\\\VID_0781&PID_5567\\\\ABC123"));
  ASSERT_GE(flash, 0);
  Choose(page.get(), "1013", flash);
  EXPECT_EQ(names->currentText(), "Flash Drive");
  Click(page.get(), "1026");
  Choose(page.get(), "1013", flash);
  EXPECT_EQ(names->currentText(), "USB\\\\VID_0781&PID_5567\\\\ABC123");
  Click(page.get(), "1008");
}

TEST(NameLists, NoUsbDevicesInTheTree) {
  for (bool devicesFolder : {true, false}) {
    SCOPED_TRACE(devicesFolder ? "empty devices folder" : "no devices folder");
    CUiCore core;
    CUsbTree tree;
    if (devicesFolder) fs::create_directories(tree.Devices());
    CLayer layer(core, {tree.Provider()});
    layer.Make<CUsbDeviceMgr>(KIND_USBDEVICE)->StartListening();
    ExpectEmptyAndUsable(core, KIND_USBDEVICE);
  }
}

TEST(NameLists, AProcessStartedByTheTest) {
  CUiCore core;
  // A name with blanks, under a name no other process has.
  const std::string name = "orvane name list " + std::to_string(getpid());
  const std::string copy = core.Root() + "/" + name;
  fs::copy_file("/bin/sleep", copy);
  CSpawnRequest request;
  request.argv = {copy, "60"};
  const pid_t child = SpawnChild(request);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(WaitFor([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == copy;
  }));
  {
    CLayer layer(core, {std::make_shared<CProcProvider>()});
    ASSERT_TRUE(layer.Ok());
    layer.Make<CProcessMgr>(KIND_PROCESS);
    auto page = OpenPage(core, KIND_PROCESS);
    const QStringList items = Items(Get<QComboBox>(page.get(), "1013"));
    EXPECT_EQ(items.count(QString::fromStdString(name)), 1);
    EXPECT_EQ(items.count(QString()), 0);
    EXPECT_EQ(Hint(page.get(), "1013"), QString());
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(NameLists, NoProcessesInAnEmptyProcFolder) {
  CUiCore core;
  const std::string proc = core.Root() + "/proc";
  fs::create_directories(proc);
  CLayer layer(core, {std::make_shared<CProcProvider>(proc)});
  layer.Make<CProcessMgr>(KIND_PROCESS);
  ExpectEmptyAndUsable(core, KIND_PROCESS);
}

TEST(NameLists, NoEventSourcesInAnEmptyJournal) {
  if (!g_bEmptyJournal) GTEST_SKIP() << "no mount namespace of our own (needs root)";
  CUiCore core;
  CLayer layer(core, {std::make_shared<CJournalProvider>(true)});
  ASSERT_TRUE(layer.Ok());
  layer.Make<CEventLogMgr>(KIND_EVENTLOG);
  CEventLogCtrlPage page(&core);
  page.show();
  EXPECT_EQ(Hint(&page, "1057"), kLooking);
  ASSERT_TRUE(WaitFor([&] { return page.SourcesArrived(); }));
  EXPECT_EQ(Hint(&page, "1057"), kNoNames);
  Click(&page, "1003");
  auto* sources = Get<QComboBox>(&page, "1057");
  for (int log : {0, 1, 2, 3}) {
    Choose(&page, "1049", log);
    QCoreApplication::processEvents();  // the refill is queued
    EXPECT_EQ(sources->count(), 0) << log;
    EXPECT_EQ(Hint(&page, "1057"), kNoNames) << log;
  }
  Click(&page, "1008");
  ExpectUsable(core, page, "1057");
}

// Covers the journal folders with empty ones in a mount namespace of this
// process (before any thread starts, so every later thread shares it).
bool EnterEmptyJournal() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const char* dir : {"/var/log", "/run/log"}) {
    std::error_code ec;
    if (fs::is_directory(dir, ec) && mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  g_bEmptyJournal = EnterEmptyJournal();
  testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}

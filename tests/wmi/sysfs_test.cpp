// The USB device provider: its byte parsers on good and bad files, the
// instances it makes of a sysfs tree built in a temporary folder (devices,
// hubs, interfaces left out, names from the device, usb.ids or the
// fallback), the layer's queries over it, devices that vanish while they are
// read, and the change signal fed by uevents in a private network namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/textconv.h"
#include "usbtree.h"
#include "wmi/providers/provider_sysfs.h"
#include "wmi/wmiconnection.h"
#include "wmi/wmieventthread.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Set once in main, before the first test. Only UeventsOfUsbDevicesRaiseTheSignal reads it, so
// without the namespace the parser and tree tests still run and just that one is skipped.
bool g_privateNetwork = false;

// An id is exactly four hex digits in either case, with or without the newline after them. Three
// digits ("46d") and five ("046dd") fail, and so does "0x46", which has four characters but not
// four digits. Zero is a valid id, so success has to come from the return value and not from the
// number.
TEST(UsbParsers, HexIds) {
  struct Case {
    std::string bytes;
    bool ok;
    uint16_t value;
  } cases[] = {
      {"046d\n", true, 0x046d},   {"C52B", true, 0xc52b},        {"0000\n", true, 0},
      {"046d\0junk", true, 0x046d}, {"", false, 0},              {"\n", false, 0},
      {"46d\n", false, 0},         {"046dd\n", false, 0},        {"04 6d", false, 0},
      {"0x46", false, 0},          {std::string("\xff\xfe\x00\x01", 4), false, 0},
  };
  // v starts at 0xffff, a value none of the cases expects, so that the "0000" case proves a zero
  // was written rather than left over. After a failed parse v is not looked at.
  for (const Case& c : cases) {
    uint16_t v = 0xffff;
    EXPECT_EQ(ParseUsbHexId(c.bytes, v), c.ok) << c.bytes;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.bytes;
    }
  }
}

// The text ends at the first NUL, control characters inside it turn into a blank, and white space
// at the end goes. "Tab\tbed\r\n" thus becomes "Tab bed", and a text of nothing but white space
// becomes empty, which later counts as having no name.
TEST(UsbParsers, AttributeTexts) {
  struct Case {
    std::string bytes;
    std::wstring text;
  } cases[] = {
      {"Flash Drive\n", L"Flash Drive"},
      {"", L""},
      {" \t\n", L""},
      {"Caf\xc3\xa9 K\xc3\xa4se\n", L"Caf\u00e9 K\u00e4se"},
      {"Line\nBreak\n", L"Line Break"},  // a device cannot start a new log line
      {"Tab\tbed\r\n", L"Tab bed"},
      {std::string("Name\0rest", 9), L"Name"},
      {"\xe2\x82", Utf8ToWide("\xe2\x82")},  // cut short: kept byte by byte
  };
  for (const Case& c : cases) EXPECT_EQ(UsbAttributeText(c.bytes), c.text) << c.bytes;
  // Invalid UTF-8 is not dropped.
  EXPECT_EQ(UsbAttributeText("\xff\xfe").size(), 2u);
}

TEST(UsbParsers, DeviceIdsUseTheSerialOnlyWhereItIsFit) {
  struct Case {
    std::string serial;
    std::wstring id;
  } cases[] = {
      {"ABC123\n", L"USB\\VID_0781&PID_5567\\ABC123"},
      {"", L"USB\\VID_0781&PID_5567\\1-2.4"},
      {"\n", L"USB\\VID_0781&PID_5567\\1-2.4"},
      {"has blank", L"USB\\VID_0781&PID_5567\\1-2.4"},
      {"back\\slash", L"USB\\VID_0781&PID_5567\\1-2.4"},
      {"it's", L"USB\\VID_0781&PID_5567\\1-2.4"},
      {"a,b", L"USB\\VID_0781&PID_5567\\1-2.4"},
      {"\xc3\xa9t\xc3\xa9", L"USB\\VID_0781&PID_5567\\1-2.4"},
      {std::string(127, 'A'), L"USB\\VID_0781&PID_5567\\1-2.4"},
      {std::string(126, 'A'), L"USB\\VID_0781&PID_5567\\" + std::wstring(126, L'A')},
  };
  for (const Case& c : cases) EXPECT_EQ(UsbDeviceId(0x0781, 0x5567, c.serial, "1-2.4"), c.id) << c.serial;
  // An id with its backslashes doubled is the form it takes inside a quoted key, as in the
  // Dependent paths and the WQL texts further down.
  EXPECT_EQ(DoubleBackslashes(L"USB\\VID_0781&PID_5567\\X"), L"USB\\\\VID_0781&PID_5567\\\\X");
}

// Also written out as the fixture's usb.ids, so the tree tests depend on it too: 0781:5581 has to
// be "Ultra", and 1d6b:0002 and 1234:abcd have to stay absent for their fallback to "USB Device"
// to show. A new named product here changes the counts of 3 in the next test.
const char kUsbIds[] =
    "# comment\n"
    "#\tpppp  commented product\n"
    "0781  SanDisk Corp.\n"
    "\t5567  Cruzer Blade\n"
    "\t5581  Ultra\r\n"
    "\t\t00  an interface line\n"
    "046d  Logitech, Inc.\n"
    "\tc52b  Unifying Receiver\n"
    "\tc31c\n"  // no name
    "\t12\n"    // cut short
    "C 00  (Defined at Interface level)\n"
    "\t01  Audio\n"
    "AT 0409  US English\n"
    "\t5567  not a product\n";

TEST(UsbParsers, UsbIdsProductsOnly) {
  CUsbIdDatabase db;
  db.Parse(kUsbIds);
  EXPECT_EQ(db.ProductName(0x0781, 0x5567), "Cruzer Blade");
  // This line of the list ends in \r\n, so the name also shows that the carriage return is cut
  // off.
  EXPECT_EQ(db.ProductName(0x0781, 0x5581), "Ultra");
  EXPECT_EQ(db.ProductName(0x046d, 0xc52b), "Unifying Receiver");
  // A product line without a name gives the same answer as a product that is not listed, and it is
  // not counted in Size().
  EXPECT_EQ(db.ProductName(0x046d, 0xc31c), "");
  EXPECT_EQ(db.ProductName(0x046d, 0x0001), "");  // the class section is not a vendor's list
  // The three are 0781:5567, 0781:5581 and 046d:c52b. The count also catches section lines taken
  // for products: had the lines below "C 00" or "AT 0409" been added to the last vendor, 046d,
  // there would be more.
  EXPECT_EQ(db.Size(), 3u);
  // A file cut anywhere still parses.
  const std::string all = kUsbIds;
  // Each prefix is tried, from the empty one up to all but the last byte. A prefix can hold fewer
  // products but must not make up new ones, so only the upper limit is checked.
  for (size_t n = 0; n < all.size(); ++n) {
    CUsbIdDatabase part;
    part.Parse(std::string_view(all).substr(0, n));
    EXPECT_LE(part.Size(), 3u);
  }
}

TEST(UsbParsers, EntityFromFiles) {
  // Stands in for the database and knows one product. An empty string means not found, which is
  // what lets the "unknown" case go on to the fixed text "USB Device".
  const CUsbNameLookup lookup = [](uint16_t v, uint16_t p) {
    return v == 0x0781 && p == 0x5567 ? std::wstring(L"Cruzer Blade") : std::wstring();
  };
  // The name is taken from the device's own product text, then from the lookup, then from the
  // fixed text; a product file holding just a newline counts as none. Both ids must parse for
  // there to be a device at all: a missing file (nullopt), an empty one and a damaged one all give
  // false, which is also how interfaces such as 1-2:1.0 drop out.
  struct Case {
    const char* what;
    CUsbDeviceFiles files;
    bool device;
    std::wstring description;
  } cases[] = {
      {"own product", {"1-2", "0781\n", "5567\n", "S1\n", "My Stick\n", "Maker\n"}, true, L"My Stick"},
      {"from the database", {"1-2", "0781\n", "5567\n", std::nullopt, std::nullopt, {}}, true, L"Cruzer Blade"},
      {"empty product", {"1-2", "0781\n", "5567\n", {}, "\n", {}}, true, L"Cruzer Blade"},
      {"unknown", {"1-2", "1234\n", "5678\n", {}, {}, {}}, true, L"USB Device"},
      {"no idVendor", {"1-2:1.0", std::nullopt, "5567\n", {}, {}, {}}, false, L""},
      {"no idProduct", {"1-2", "0781\n", std::nullopt, {}, {}, {}}, false, L""},
      {"empty idVendor", {"1-2", "", "5567\n", {}, {}, {}}, false, L""},
      {"cut short", {"1-2", "07", "5567\n", {}, {}, {}}, false, L""},
      {"binary", {"1-2", std::string("\0\x01\x02\x03", 4), "5567\n", {}, {}, {}}, false, L""},
  };
  for (const Case& c : cases) {
    CWmiObject o;
    ASSERT_EQ(UsbEntityFromFiles(c.files, lookup, o), c.device) << c.what;
    // Where there is no device the object has no properties to rely on, and Get would be
    // dereferenced below.
    if (!c.device) continue;
    EXPECT_EQ(WmiStringText(*o.Get(L"Description")), c.description) << c.what;
    EXPECT_EQ(WmiStringText(*o.Get(L"Name")), c.description) << c.what;
    EXPECT_EQ(o.ClassName(), L"Win32_PnPEntity");
  }
}

// Joins the parts with a NUL between them and none after the last. To end a message with a NUL,
// pass an empty last part: {"add@/x", "SUBSYSTEM=usb", ""} gives "add@/x", NUL, "SUBSYSTEM=usb",
// NUL.
std::string Nul(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += '\0';
    out += p;
  }
  return out;
}

TEST(UsbParsers, Uevents) {
  CUevent e;
  ASSERT_TRUE(ParseUevent(Nul({"add@/devices/pci0000:00/usb1/1-2", "ACTION=add", "SUBSYSTEM=usb", "DEVTYPE=usb_device"}), e));
  EXPECT_EQ(e.action, "add");
  EXPECT_EQ(e.devpath, "/devices/pci0000:00/usb1/1-2");
  EXPECT_TRUE(UeventConcernsUsbDevices(e));

  // Parsing needs an action and a path around the '@'; "@", "add@" and the libudev message lack
  // them. Fields that make no sense, such as "=" or "NOEQUALS", are passed over without failing
  // the message. An event concerns devices when its subsystem is usb, its DEVTYPE is usb_device or
  // absent, and its action is one that matters: "bind" does, "online" does not.
  struct Case {
    std::string bytes;
    bool parsed, concerns;
  } cases[] = {
      {Nul({"remove@/d/1-2", "SUBSYSTEM=usb", "DEVTYPE=usb_device"}), true, true},
      {Nul({"add@/d/1-2:1.0", "SUBSYSTEM=usb", "DEVTYPE=usb_interface"}), true, false},
      {Nul({"add@/d/sda", "SUBSYSTEM=block", "DEVTYPE=disk"}), true, false},
      {Nul({"bind@/d/1-2", "SUBSYSTEM=usb"}), true, true},
      {Nul({"online@/d/1-2", "SUBSYSTEM=usb"}), true, false},
      {Nul({"libudev", "\xfe\xed\xca\xfe"}), false, false},
      {"", false, false},
      {"@", false, false},
      {"add@", false, false},
      {Nul({"add@/x", "=", "NOEQUALS", "SUBSYSTEM="}), true, false},
      {Nul({"add@/x", "SUBSYSTEM=usb", ""}), true, true},
  };
  for (const Case& c : cases) {
    CUevent u;
    EXPECT_EQ(ParseUevent(c.bytes, u), c.parsed) << c.bytes;
    if (c.parsed) {
      EXPECT_EQ(UeventConcernsUsbDevices(u), c.concerns) << c.bytes;
    }
  }
}

// Gives each test a sysfs root of its own with an empty devices folder and a usb.ids file. Tests
// add devices before or after they make a provider, since the tree is looked at on each Enumerate.
class SysfsTree : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs going on side by side out of each other's
    // folders.
    m_root = fs::path(testing::TempDir()) / ("sysfs_" + std::to_string(getpid()) + "_" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was broken off may have left a folder under the same name, and its devices would
    // be counted with the new ones.
    fs::remove_all(m_root);
    m_devices = (m_root / "bus/usb/devices").string();
    fs::create_directories(m_devices);
    WriteFileBytes((m_root / "usb.ids").string(), kUsbIds);
  }
  void TearDown() override { fs::remove_all(m_root); }
  // The first database path does not exist, so names from usb.ids appear only if the provider goes
  // on to the second. Each call makes a new provider that remembers nothing of earlier looks;
  // tests about such memory have to keep one and reuse it.
  std::unique_ptr<CSysfsUsbProvider> Provider() {
    return std::make_unique<CSysfsUsbProvider>(m_root.string(), std::vector<std::string>{(m_root / "none").string(),
                                                                                          (m_root / "usb.ids").string()},
                                               false);
  }
  // One device for each way to an id and a name. usb1 and 1-1 have a fit serial and their own
  // product text; 1-2 has neither, so it gets its port and the name in usb.ids; 2-1.3 has a serial
  // with a blank and unknown ids, so it gets its port and "USB Device". The interface must add
  // nothing, which leaves four.
  void Standard() {
    AddUsbDevice(m_devices, {"usb1", "1d6b", "0002", "0000:00:14.0", "xHCI Host Controller", "Linux", 1});
    AddUsbDevice(m_devices, {"1-1", "0781", "5567", "ABC123", "Flash Drive", "SanDisk", 1});
    AddUsbInterface(m_devices, "1-1:1.0");
    AddUsbDevice(m_devices, {"1-2", "046d", "c52b", std::nullopt, std::nullopt, std::nullopt, 1});
    AddUsbDevice(m_devices, {"2-1.3", "1234", "abcd", "bad serial", std::nullopt, std::nullopt, 2});
  }
  // Two objects with one DeviceID fall together into one entry, so a comparison with the expected
  // map also shows that the ids differ.
  static std::map<std::wstring, std::wstring> ById(const std::vector<CWmiObjectRef>& objects) {
    std::map<std::wstring, std::wstring> out;
    for (const auto& o : objects) out[WmiStringText(*o->Get(L"DeviceID"))] = WmiStringText(*o->Get(L"Description"));
    return out;
  }

  fs::path m_root;
  std::string m_devices;
};

TEST_F(SysfsTree, DevicesHubsAndNamesInterfacesLeftOut) {
  Standard();
  auto p = Provider();
  std::vector<CWmiObjectRef> entities;
  // The class name is in lower case on purpose: it has to match Win32_PnPEntity without regard to
  // case.
  ASSERT_TRUE(p->Enumerate(L"win32_pnpentity", entities));
  const std::map<std::wstring, std::wstring> want = {
      {L"USB\\VID_1D6B&PID_0002\\0000:00:14.0", L"xHCI Host Controller"},
      {L"USB\\VID_0781&PID_5567\\ABC123", L"Flash Drive"},
      {L"USB\\VID_046D&PID_C52B\\1-2", L"Unifying Receiver"},
      {L"USB\\VID_1234&PID_ABCD\\2-1.3", L"USB Device"},
  };
  EXPECT_EQ(ById(entities), want);

  std::vector<CWmiObjectRef> links;
  ASSERT_TRUE(p->Enumerate(L"Win32_USBControllerDevice", links));
  // One link for each device, the root hub included and the interface not.
  ASSERT_EQ(links.size(), 4u);
  bool found = false;
  for (const auto& l : links) {
    const std::wstring dep = WmiStringText(*l->Get(L"Dependent"));
    EXPECT_EQ(dep.rfind(L"\\\\", 0), 0u) << WideToUtf8(dep);
    // The path begins with two backslashes and a host name that differs between machines, so the
    // comparison starts at the first colon, where the class and key begin. Inside the key the
    // backslashes of the id are doubled.
    if (dep.size() > 52 && dep.substr(dep.find(L':')) == L":Win32_PnPEntity.DeviceID=\"USB\\\\VID_0781&PID_5567\\\\ABC123\"")
      found = true;
  }
  EXPECT_TRUE(found);
}

// A machine without a USB bus has no such folder, and that is a true answer with no devices. A
// devices path that exists but cannot be listed must return false instead, or a caller would take
// every device for unplugged.
TEST_F(SysfsTree, NoBusIsAnEmptyListAnUnreadableOneAFailure) {
  fs::remove_all(m_root / "bus");
  auto p = Provider();
  std::vector<CWmiObjectRef> out;
  EXPECT_TRUE(p->Enumerate(L"Win32_PnPEntity", out));
  EXPECT_TRUE(out.empty());
  fs::create_directories(m_root / "bus/usb");
  WriteFileBytes(m_devices, "not a folder");
  EXPECT_FALSE(p->Enumerate(L"Win32_PnPEntity", out));
  EXPECT_FALSE(p->Enumerate(L"Win32_Process", out));
}

TEST_F(SysfsTree, BadFilesGiveAResult) {
  // The serial is unfit, so the id ends in the port. The product text stops at its NUL and keeps
  // the two invalid bytes before it, which gives the name expected below.
  AddUsbDevice(m_devices, {"1-1", "0781", "5567", std::string("\xff\x01", 2), std::string("\xff\xfe\x00Z", 4),
                           std::nullopt, 1});
  AddUsbDevice(m_devices, {"1-2", "", "5567", std::nullopt, std::nullopt, std::nullopt, 1});      // empty id
  AddUsbDevice(m_devices, {"1-3", "07", "5567", std::nullopt, std::nullopt, std::nullopt, 1});    // cut short
  AddUsbDevice(m_devices, {"1-4", "0781", "5581", "", "", std::nullopt, 1});                      // empty strings
  // A folder where the file should be fails to read even for root, whom file permissions would not
  // stop.
  fs::create_directories(m_devices + "/1-5/idVendor");                                            // unreadable
  fs::create_directories(m_devices + "/1-6");
  WriteFileBytes(m_devices + "/1-6/idVendor", "0781\n");                                          // no idProduct
  fs::create_symlink(m_root / "nowhere", m_devices + "/1-7");                                     // dangling
  auto p = Provider();
  std::vector<CWmiObjectRef> out;
  ASSERT_TRUE(p->Enumerate(L"Win32_PnPEntity", out));
  const auto got = ById(out);
  // Of the seven entries only 1-1 and 1-4 have two good ids. The other five are left out without
  // making Enumerate fail or hiding their neighbours.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at(L"USB\\VID_0781&PID_5567\\1-1"), Utf8ToWide("\xff\xfe"));
  EXPECT_EQ(got.at(L"USB\\VID_0781&PID_5581\\1-4"), L"Ultra");
}

// A device that goes halfway through a read must not fail the whole list or show up with a made-up
// id. CHURN may be there or not, but never under another name. HALF loses its product file first,
// then idProduct, so its name may change while its id may not.
TEST_F(SysfsTree, DevicesComingAndGoingWhileReadAreWholeOrAbsent) {
  auto p = Provider();
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread churn([&] {
    for (int i = 0; !stop; ++i, ++rounds) {
      AddUsbDevice(m_devices, {"3-1", "0781", "5567", "CHURN", "Churn", std::nullopt, 3});
      RemoveUsbDevice(m_devices, "3-1");
      // A device whose files go one by one, under a new port each time.
      const std::string port = "4-" + std::to_string(i);
      AddUsbDevice(m_devices, {port, "0781", "5581", "HALF", "Half", std::nullopt, 4});
      fs::remove(m_devices + "/" + port + "/product");
      fs::remove(m_devices + "/" + port + "/idProduct");
      RemoveUsbDevice(m_devices, port);
    }
  });
  // Both sides run many rounds while the other does.
  for (int i = 0; i < 300 || rounds < 300; ++i) {
    std::vector<CWmiObjectRef> out;
    ASSERT_TRUE(p->Enumerate(L"Win32_PnPEntity", out));
    for (const auto& [id, name] : ById(out)) {
      if (id == L"USB\\VID_0781&PID_5567\\CHURN") EXPECT_EQ(name, L"Churn");
      else EXPECT_EQ(id, L"USB\\VID_0781&PID_5581\\HALF");  // with its name, the database's, or none
    }
  }
  stop = true;
  churn.join();
}

TEST_F(SysfsTree, UnchangedFoldersGiveTheSameInstanceReplacedOnesANewOne) {
  Standard();
  auto p = Provider();
  std::vector<CWmiObjectRef> first, second;
  ASSERT_TRUE(p->Enumerate(L"Win32_PnPEntity", first));
  ASSERT_TRUE(p->Enumerate(L"Win32_PnPEntity", second));
  ASSERT_EQ(first.size(), 4u);
  // Compares the references themselves and not their properties, so an unchanged folder must hand
  // back the very object of the first look, and in the same order.
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], second[i]);
  // Another device in the same port, and a name that goes from a folder.
  RemoveUsbDevice(m_devices, "1-1");
  // Same port, vendor and product, but another serial and name: a cache that goes by the port
  // alone would still return ABC123.
  AddUsbDevice(m_devices, {"1-1", "0781", "5567", "OTHER", "Other Drive", std::nullopt, 1});
  fs::remove(m_devices + "/usb1/product");
  ASSERT_TRUE(p->Enumerate(L"Win32_PnPEntity", second));
  const auto got = ById(second);
  EXPECT_EQ(got.count(L"USB\\VID_0781&PID_5567\\ABC123"), 0u);
  EXPECT_EQ(got.at(L"USB\\VID_0781&PID_5567\\OTHER"), L"Other Drive");
  // With its product file gone usb1 needs a new name, and 1d6b:0002 is not in the test's usb.ids,
  // so it falls to the fixed text. The serial is unchanged, and so is the id.
  EXPECT_EQ(got.at(L"USB\\VID_1D6B&PID_0002\\0000:00:14.0"), L"USB Device");
}

// The outcome depends on what earlier looks found, so one provider is kept throughout and asked
// after each change. Ids must be unique, and an id once given must not move to another device
// while its own stays plugged in.
TEST_F(SysfsTree, DevicesSharingASerialAreEachKnownByThePortOfTheLaterOne) {
  // Two sticks of one make with one serial, present at the first look: the
  // first port keeps the serial's id.
  AddUsbDevice(m_devices, {"1-1", "0781", "5567", "DUP", "Stick", std::nullopt, 1});
  AddUsbDevice(m_devices, {"1-3", "0781", "5567", "DUP", "Stick", std::nullopt, 1});
  auto p = Provider();
  std::vector<CWmiObjectRef> out;
  ASSERT_TRUE(p->Enumerate(L"Win32_PnPEntity", out));
  using Ids = std::map<std::wstring, std::wstring>;
  EXPECT_EQ(ById(out), (Ids{{L"USB\\VID_0781&PID_5567\\DUP", L"Stick"}, {L"USB\\VID_0781&PID_5567\\1-3", L"Stick"}}));

  // The one holding the serial's id goes: the other keeps its port's id, and
  // a third that comes takes the serial's id back, as the first to hold it.
  RemoveUsbDevice(m_devices, "1-1");
  ASSERT_TRUE(p->Enumerate(L"Win32_PnPEntity", out));
  EXPECT_EQ(ById(out), (Ids{{L"USB\\VID_0781&PID_5567\\1-3", L"Stick"}}));
  AddUsbDevice(m_devices, {"1-4", "0781", "5567", "DUP", "Stick", std::nullopt, 1});
  ASSERT_TRUE(p->Enumerate(L"Win32_PnPEntity", out));
  // 1-4 gets the serial's id although 1-3 has the same serial and sorts before it: 1-3 was already
  // known by its port, and nobody held the serial's id.
  EXPECT_EQ(ById(out), (Ids{{L"USB\\VID_0781&PID_5567\\DUP", L"Stick"}, {L"USB\\VID_0781&PID_5567\\1-3", L"Stick"}}));
  // A stick plugged in beside one that holds the serial, in a port that
  // sorts first, is the later one.
  AddUsbDevice(m_devices, {"1-0", "0781", "5567", "DUP", "Stick", std::nullopt, 1});
  ASSERT_TRUE(p->Enumerate(L"Win32_PnPEntity", out));
  EXPECT_EQ(ById(out).size(), 3u);
  // The three are now DUP for 1-4, and the ports of 1-3 and 1-0. Giving out ids purely by sort
  // order would have handed DUP to 1-0 and renamed 1-4.
  EXPECT_EQ(ById(out).count(L"USB\\VID_0781&PID_5567\\1-0"), 1u);
  std::vector<CWmiObjectRef> links;
  ASSERT_TRUE(p->Enumerate(L"Win32_USBControllerDevice", links));
  EXPECT_EQ(links.size(), 3u);
}

TEST_F(SysfsTree, QueriesOfTheKind) {
  Standard();
  CWmiEventThread events;
  CWmiServices cimv2(L"root\\CIMV2", events);
  cimv2.AddProvider(Provider());
  std::vector<CWmiObject> out;
  ASSERT_EQ(cimv2.ExecQuery(L"WQL", L"Select * From Win32_PnPEntity WHERE DeviceID LIKE 'USB\\\\%'", out),
            WBEM_S_NO_ERROR);
  EXPECT_EQ(out.size(), 4u);
  ASSERT_EQ(cimv2.ExecQuery(L"WQL", L"Select * From Win32_PnPEntity WHERE DeviceID LIKE 'PCI\\\\%'", out),
            WBEM_S_NO_ERROR);
  EXPECT_TRUE(out.empty());
  CWmiValue v;
  ASSERT_TRUE(QueryProperty(&cimv2, L"Select * From Win32_PnPEntity where deviceid = 'USB\\\\VID_0781&PID_5567\\\\ABC123'",
                            L"Description", v));
  EXPECT_EQ(WmiStringText(v), L"Flash Drive");
  // Keys compare without regard to case, as WQL compares strings.
  EXPECT_TRUE(QueryProperty(&cimv2, L"Select * From Win32_PnPEntity where deviceid = 'usb\\\\vid_0781&pid_5567\\\\abc123'",
                            L"Description", v));
  // A key that matches no device makes QueryProperty return false, which is how a caller tells a
  // missing device from an empty description.
  EXPECT_FALSE(QueryProperty(&cimv2, L"Select * From Win32_PnPEntity where deviceid = 'USB\\\\VID_0781&PID_5567\\\\GONE'",
                             L"Description", v));
}

// The uevent monitor: only USB device events raise the signal, and it stops
// with the last subscription.
TEST_F(SysfsTree, UeventsOfUsbDevicesRaiseTheSignal) {
  if (!g_privateNetwork) GTEST_SKIP() << "needs a private network namespace (root)";
  auto p = Provider();
  std::mutex lock;
  std::condition_variable cv;
  int raised = 0;
  // Runs on the monitor's thread, hence the lock around the counter. It refers to locals of this
  // test that are destroyed before p, so the signal has to be cleared before the test ends.
  p->SetChangeSignal([&] {
    std::lock_guard<std::mutex> g(lock);
    ++raised;
    cv.notify_all();
  });
  ASSERT_TRUE(p->HasChangeMonitor());
  // Datagrams arrive in order: the two that do not concern devices come first.
  ASSERT_TRUE(SendUsbUevent("add", "1-2:1.0", "usb_interface"));
  ASSERT_TRUE(SendUsbUevent("add", "sda", "disk", "block"));
  ASSERT_TRUE(SendUsbUevent("add", "1-2"));
  {
    std::unique_lock<std::mutex> lk(lock);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return raised >= 1; }));
    EXPECT_EQ(raised, 1);
  }
  ASSERT_TRUE(SendUsbUevent("remove", "1-2"));
  {
    std::unique_lock<std::mutex> lk(lock);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return raised >= 2; }));
  }
  // An empty function ends the subscription, and with it the monitor. The event sent next finds
  // nobody listening.
  p->SetChangeSignal({});
  EXPECT_FALSE(p->HasChangeMonitor());
  ASSERT_TRUE(SendUsbUevent("add", "1-3"));
  // Restarted, it hears new events again.
  p->SetChangeSignal([&] {
    std::lock_guard<std::mutex> g(lock);
    // A fixed value rather than one more, so that the wait below can be met by the new callback
    // alone and not by a count from the first.
    raised = 100;
    cv.notify_all();
  });
  ASSERT_TRUE(SendUsbUevent("add", "1-4"));
  std::unique_lock<std::mutex> lk(lock);
  EXPECT_TRUE(cv.wait_for(lk, 5s, [&] { return raised == 100; }));
  // The callback takes this lock. Holding it while the signal is cleared could block both sides if
  // the clearing waits for a callback under way.
  lk.unlock();
  p->SetChangeSignal({});
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread is in the namespace.
  g_privateNetwork = EnterPrivateNetwork();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// sysfs translators and the USB device provider.
#include "wmi/providers/provider_sysfs.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "platform/fileio.h"
#include "platform/textconv.h"
#include "platform/threadname.h"
#include "platform/wakeup.h"
#include "platform/wformat.h"

namespace {

const wchar_t kEntityClass[] = L"Win32_PnPEntity";
const wchar_t kAssociationClass[] = L"Win32_USBControllerDevice";
const wchar_t kFallbackName[] = L"USB Device";
// sysfs attributes are at most a page.
constexpr size_t kAttributeLimit = 4096;
// A USB string descriptor holds at most 126 UTF-16 units.
constexpr size_t kMaxSerial = 126;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHex4(std::string_view s, uint16_t& out) {
  if (s.size() != 4) return false;
  unsigned v = 0;
  for (char c : s) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    v = v * 16 + unsigned(d);
  }
  out = static_cast<uint16_t>(v);
  return true;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

std::string_view UpToNul(std::string_view s) {
  const size_t nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

// One read: a sysfs attribute is produced whole by its first read, so the
// second read that would find the end is saved (snapshots read every file
// of every device).
std::optional<std::string> ReadAttribute(int dirFd, const char* name) {
  const int fd = openat(dirFd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes(kAttributeLimit, '\0');
  ssize_t n;
  do n = read(fd, bytes.data(), bytes.size());
  while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) return std::nullopt;
  bytes.resize(size_t(n));
  return bytes;
}

// The bus of a port: "1-1.2" and "usb1" are on bus 1.
std::wstring EntityId(const CWmiObject& entity) {
  const CWmiValue* id = entity.Get(L"DeviceID");
  return id ? WmiStringText(*id) : std::wstring();
}

int BusOfPort(std::string_view port) {
  if (port.substr(0, 3) == "usb") port.remove_prefix(3);
  int bus = 0;
  for (size_t i = 0; i < port.size() && i < 4 && port[i] >= '0' && port[i] <= '9'; ++i) bus = bus * 10 + (port[i] - '0');
  return bus;
}

}  // namespace

bool ParseUsbHexId(std::string_view bytes, uint16_t& out) { return ParseHex4(TrimRight(UpToNul(bytes)), out); }

std::wstring UsbAttributeText(std::string_view bytes) {
  std::wstring text = Utf8ToWide(TrimRight(UpToNul(bytes)));
  for (wchar_t& c : text)
    if (c < 0x20 || c == 0x7f) c = L' ';
  while (!text.empty() && text.back() == L' ') text.pop_back();
  return text;
}

bool UsbSerialUsable(std::string_view serial) {
  if (serial.empty() || serial.size() > kMaxSerial) return false;
  return std::all_of(serial.begin(), serial.end(),
                     [](char c) { return c > 0x20 && c < 0x7f && c != ',' && c != '\\' && c != '\'' && c != '"'; });
}

std::wstring UsbDeviceId(uint16_t vendor, uint16_t product, std::string_view serialBytes, std::string_view portName) {
  const std::string_view serial = TrimRight(UpToNul(serialBytes));
  const std::string_view instance = UsbSerialUsable(serial) ? serial : portName;
  return WFormat(L"USB\\VID_%04X&PID_%04X\\", unsigned(vendor), unsigned(product)) + Utf8ToWide(instance);
}

std::wstring DoubleBackslashes(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size() + 4);
  for (wchar_t c : text) {
    out += c;
    if (c == L'\\') out += L'\\';
  }
  return out;
}

void CUsbIdDatabase::Parse(std::string_view bytes) {
  uint16_t vendor = 0;
  bool inVendor = false;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '\t') {
      // "\tpppp  name" is a product; "\t\t…" an interface, skipped.
      if (!inVendor || line.size() < 2 || line[1] == '\t') continue;
      uint16_t product = 0;
      if (line.size() < 7 || !ParseHex4(line.substr(1, 4), product) || (line[5] != ' ' && line[5] != '\t')) continue;
      std::string_view name = line.substr(6);
      while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
      name = TrimRight(name);
      if (!name.empty()) m_products.try_emplace((uint32_t(vendor) << 16) | product, std::string(name));
      continue;
    }
    // A vendor line, or the start of the lists that follow the devices
    // ("C 00  …", "AT …"): only four hex digits and a blank make a vendor.
    inVendor = line.size() >= 6 && ParseHex4(line.substr(0, 4), vendor) && (line[4] == ' ' || line[4] == '\t');
    if (!inVendor && line.size() >= 2 && line[1] == ' ' && line[0] == 'C') break;
  }
}

std::string CUsbIdDatabase::ProductName(uint16_t vendor, uint16_t product) const {
  auto it = m_products.find((uint32_t(vendor) << 16) | product);
  return it == m_products.end() ? std::string() : it->second;
}

bool UsbEntityFromFiles(const CUsbDeviceFiles& f, const CUsbNameLookup& lookup, CWmiObject& out) {
  uint16_t vendor = 0, product = 0;
  if (!f.idVendor || !f.idProduct || !ParseUsbHexId(*f.idVendor, vendor) || !ParseUsbHexId(*f.idProduct, product))
    return false;
  const std::wstring id = UsbDeviceId(vendor, product, f.serial.value_or(std::string()), f.portName);
  std::wstring description = f.product ? UsbAttributeText(*f.product) : std::wstring();
  if (description.empty() && lookup) description = lookup(vendor, product);
  if (description.empty()) description = kFallbackName;
  const std::wstring manufacturer = f.manufacturer ? UsbAttributeText(*f.manufacturer) : std::wstring();

  CWmiObject o(kEntityClass);
  o.Put(L"Caption", description);
  o.Put(L"Description", description);
  o.Put(L"DeviceID", id);
  o.Put(L"Manufacturer", manufacturer.empty() ? CWmiValue::Null() : CWmiValue(manufacturer));
  o.Put(L"Name", description);
  o.Put(L"PNPDeviceID", id);
  o.Put(L"Status", L"OK");
  out = std::move(o);
  return true;
}

CWmiObject UsbControllerDeviceOf(const CWmiObject& entity, const std::wstring& host, int bus) {
  const CWmiValue* id = entity.Get(L"DeviceID");
  const std::wstring deviceId = id ? WmiStringText(*id) : std::wstring();
  const std::wstring prefix = L"\\\\" + host + L"\\root\\cimv2:";
  CWmiObject o(kAssociationClass);
  o.Put(L"Antecedent", prefix + WFormat(L"Win32_USBController.DeviceID=\"USB\\\\BUS_%d\"", bus));
  o.Put(L"Dependent", prefix + L"Win32_PnPEntity.DeviceID=\"" + DoubleBackslashes(deviceId) + L"\"");
  return o;
}

bool ParseUevent(std::string_view bytes, CUevent& out) {
  // Messages that udev itself rebroadcasts start with "libudev"; only the
  // kernel's text form is read.
  const size_t first = bytes.find('\0');
  const std::string_view head = bytes.substr(0, first);
  const size_t at = head.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= head.size()) return false;
  CUevent e;
  e.action = std::string(head.substr(0, at));
  e.devpath = std::string(head.substr(at + 1));
  size_t pos = first == std::string_view::npos ? bytes.size() : first + 1;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\0', pos);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view kv = bytes.substr(pos, end - pos);
    pos = end + 1;
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = kv.substr(0, eq), value = kv.substr(eq + 1);
    if (key == "ACTION") e.action = std::string(value);
    else if (key == "SUBSYSTEM") e.subsystem = std::string(value);
    else if (key == "DEVTYPE") e.devtype = std::string(value);
    else if (key == "DEVPATH") e.devpath = std::string(value);
  }
  out = std::move(e);
  return true;
}

bool UeventConcernsUsbDevices(const CUevent& e) {
  if (e.subsystem != "usb") return false;
  if (!e.devtype.empty() && e.devtype != "usb_device") return false;
  return e.action == "add" || e.action == "remove" || e.action == "change" || e.action == "bind" ||
         e.action == "unbind";
}

struct CSysfsUsbProvider::CHwdb {
  udev* context = nullptr;
  udev_hwdb* hwdb = nullptr;
  ~CHwdb() {
    if (hwdb) udev_hwdb_unref(hwdb);
    if (context) udev_unref(context);
  }
};

CSysfsUsbProvider::CSysfsUsbProvider(std::string sysRoot, std::vector<std::string> usbIdFiles, bool useHwdb)
    : m_devicesDir(std::move(sysRoot) + "/bus/usb/devices"), m_usbIdFiles(std::move(usbIdFiles)), m_bUseHwdb(useHwdb) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0]) m_host = Utf8ToWide(host);
  else m_host = L"localhost";
}

CSysfsUsbProvider::~CSysfsUsbProvider() { StopMonitor(); }

std::vector<std::string> CSysfsUsbProvider::DefaultUsbIdFiles() {
  return {"/usr/share/hwdata/usb.ids", "/usr/share/misc/usb.ids", "/var/lib/usbutils/usb.ids"};
}

std::vector<CWmiClassInfo> CSysfsUsbProvider::Classes() const {
  return {CWmiClassInfo{kEntityClass, {L"DeviceID"}}, CWmiClassInfo{kAssociationClass, {L"Dependent"}}};
}

std::wstring CSysfsUsbProvider::LookupName(uint16_t vendor, uint16_t product) {
  const uint32_t key = (uint32_t(vendor) << 16) | product;
  std::lock_guard<std::mutex> g(m_namesLock);
  if (auto it = m_names.find(key); it != m_names.end()) return it->second;
  std::wstring name;
  if (m_bUseHwdb && !m_bHwdbTried) {
    m_bHwdbTried = true;
    auto db = std::make_unique<CHwdb>();
    db->context = udev_new();
    if (db->context) db->hwdb = udev_hwdb_new(db->context);
    if (db->hwdb) m_pHwdb = std::move(db);
  }
  if (m_pHwdb) {
    const std::string modalias = WideToUtf8(WFormat(L"usb:v%04Xp%04X*", unsigned(vendor), unsigned(product)));
    udev_list_entry* entry = udev_hwdb_get_properties_list_entry(m_pHwdb->hwdb, modalias.c_str(), 0);
    for (; entry; entry = udev_list_entry_get_next(entry)) {
      const char* k = udev_list_entry_get_name(entry);
      const char* v = udev_list_entry_get_value(entry);
      if (k && v && std::string_view(k) == "ID_MODEL_FROM_DATABASE") name = UsbAttributeText(v);
    }
  }
  if (name.empty()) {
    if (!m_bIdsLoaded) {
      m_bIdsLoaded = true;
      for (const std::string& path : m_usbIdFiles) {
        std::string bytes;
        if (ReadWholeFile(path, bytes) != ReadResult::Ok) continue;
        m_ids.Parse(bytes);
        break;
      }
    }
    name = UsbAttributeText(m_ids.ProductName(vendor, product));
  }
  // Bounded by the number of distinct products seen.
  if (m_names.size() < 4096) m_names.emplace(key, name);
  return name;
}

bool CSysfsUsbProvider::ReadEntities(std::vector<CWmiObjectRef>& entities, std::vector<int>& buses) {
  std::error_code ec;
  std::filesystem::directory_iterator it(m_devicesDir, ec);
  if (ec) return false;
  std::vector<std::string> ports;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) ports.push_back(it->path().filename());
  std::sort(ports.begin(), ports.end());
  const CUsbNameLookup lookup = [this](uint16_t v, uint16_t p) { return LookupName(v, p); };
  std::lock_guard<std::mutex> g(m_cacheLock);
  std::unordered_map<std::string, CCachedDevice> next;
  // Devices read anew in this pass: where each stands in `entities`, and
  // its files, in case its id must be made again from its port.
  struct CFresh {
    size_t index;
    CUsbDeviceFiles files;
  };
  std::vector<CFresh> fresh;
  std::unordered_set<std::wstring> ids;  // the ids of the devices kept from before
  for (const std::string& port : ports) {
    const std::string dir = m_devicesDir + "/" + port;
    struct stat st {};
    const bool stated = stat(dir.c_str(), &st) == 0;
    if (!stated) continue;
    // A device's folder and files stay as they are while it is plugged in;
    // plugged in again it is a new folder. So the instance of a folder seen
    // before, unchanged, is the same.
    auto seen = m_devices.find(port);
    if (seen != m_devices.end() && seen->second.dev == st.st_dev && seen->second.ino == st.st_ino &&
        seen->second.ctimeNs == st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec) {
      if (seen->second.entity) {
        entities.push_back(seen->second.entity);
        buses.push_back(BusOfPort(port));
        ids.insert(EntityId(*seen->second.entity));
      }
      next.emplace(port, std::move(seen->second));
      continue;
    }
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) continue;
    CUsbDeviceFiles f;
    f.portName = port;
    // Interfaces have no idVendor; a device that went away while it was
    // read is simply not there.
    f.idVendor = ReadAttribute(dirFd, "idVendor");
    if (f.idVendor) {
      f.idProduct = ReadAttribute(dirFd, "idProduct");
      f.serial = ReadAttribute(dirFd, "serial");
      f.product = ReadAttribute(dirFd, "product");
      f.manufacturer = ReadAttribute(dirFd, "manufacturer");
    }
    // Gone while it was read: its files may be a mixture of present and
    // missing, which would make a device of an id it never had.
    const bool whole = !f.idVendor || ReadAttribute(dirFd, "idVendor") == f.idVendor;
    close(dirFd);
    if (!whole) continue;
    CCachedDevice c;
    auto entity = std::make_shared<CWmiObject>();
    if (UsbEntityFromFiles(f, lookup, *entity)) c.entity = std::move(entity);
    if (c.entity) {
      fresh.push_back(CFresh{entities.size(), f});
      entities.push_back(c.entity);
      buses.push_back(BusOfPort(port));
    }
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    c.ctimeNs = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    next.emplace(port, std::move(c));
  }
  // Devices of one make may share a serial (cheap sticks do): the one that
  // came later is known by its port instead, for as long as it stays, so
  // that each is reported and neither's id moves when the other goes.
  for (CFresh& n : fresh) {
    if (ids.insert(EntityId(*entities[n.index])).second) continue;
    n.files.serial.reset();
    auto entity = std::make_shared<CWmiObject>();
    if (!UsbEntityFromFiles(n.files, lookup, *entity)) continue;
    ids.insert(EntityId(*entity));
    entities[n.index] = entity;
    next[n.files.portName].entity = std::move(entity);
  }
  // Only what is there now is kept.
  m_devices = std::move(next);
  return true;
}

bool CSysfsUsbProvider::Enumerate(const std::wstring& className, std::vector<CWmiObjectRef>& out) {
  const bool entity = WmiNameEquals(className, kEntityClass);
  if (!entity && !WmiNameEquals(className, kAssociationClass)) return false;
  std::vector<CWmiObjectRef> entities;
  std::vector<int> buses;
  out.clear();
  if (!ReadEntities(entities, buses)) {
    // No USB bus at all (no controller, or none visible here) is an empty
    // list, not a failure: devices appear once a bus does.
    std::error_code ec;
    return !std::filesystem::exists(m_devicesDir, ec) && !ec;
  }
  if (entity) {
    out = std::move(entities);
    return true;
  }
  out.reserve(entities.size());
  for (size_t i = 0; i < entities.size(); ++i)
    out.push_back(std::make_shared<CWmiObject>(UsbControllerDeviceOf(*entities[i], m_host, buses[i])));
  return true;
}

void CSysfsUsbProvider::SetChangeSignal(std::function<void()> signal) {
  const bool wanted = static_cast<bool>(signal);
  {
    std::lock_guard<std::mutex> g(m_signalLock);
    m_signal = std::move(signal);
  }
  if (wanted) StartMonitor();
  else StopMonitor();
}

void CSysfsUsbProvider::StartMonitor() {
  if (m_monitor.joinable()) return;
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = 1;  // the kernel's own events
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return;
  }
  m_pWakeup = std::make_unique<CWakeup>();
  if (!m_pWakeup->Valid()) {
    m_pWakeup.reset();
    close(fd);
    return;
  }
  m_bMonitoring = true;
  m_monitor = std::thread([this, fd] { RunMonitor(fd); });
}

void CSysfsUsbProvider::StopMonitor() {
  if (!m_monitor.joinable()) return;
  m_pWakeup->Ring();
  m_monitor.join();
  m_pWakeup.reset();
  m_bMonitoring = false;
}

void CSysfsUsbProvider::RunMonitor(int fd) {
  SetCurrentThreadName("wmi-uevents");
  std::vector<char> ready;
  std::vector<char> buffer(16384);
  for (;;) {
    if (PollReadable({fd, m_pWakeup->Fd()}, -1, ready) < 0 || ready[1]) break;
    bool changed = false;
    for (;;) {
      const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) {
        // Events were lost when the queue overflowed: any of them may have
        // been a plug, so compare.
        if (errno == ENOBUFS) changed = true;
        if (errno == EINTR || errno == ENOBUFS) continue;
        break;
      }
      CUevent e;
      if (ParseUevent(std::string_view(buffer.data(), size_t(n)), e) && UeventConcernsUsbDevices(e)) changed = true;
    }
    if (changed) {
      std::lock_guard<std::mutex> g(m_signalLock);
      if (m_signal) m_signal();
    }
  }
  close(fd);
}

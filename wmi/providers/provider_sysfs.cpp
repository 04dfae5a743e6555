// The USB device source: snapshots of sysfs, names, and the uevent monitor.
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
#include "platform/wakeup.h"
#include "platform/wformat.h"

namespace {

// sysfs attributes are at most a page.
constexpr size_t kAttributeLimit = 4096;

// One read: a sysfs attribute is produced whole by its first read, so the
// second read that would find the end is saved (snapshots read every file
// of every device).
std::optional<std::string> ReadAttribute(int dirFd, const char* name) {
  // Opened relative to the folder's descriptor, so that all attributes of one device come from the
  // same folder even if the port's path comes to mean another one meanwhile. A missing file gives
  // nullopt, an empty one an empty string.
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

std::wstring EntityId(const CWmiObject& entity) {
  const CWmiValue* id = entity.Get(L"DeviceID");
  return id ? WmiStringText(*id) : std::wstring();
}

// The bus of a port: "1-1.2" and "usb1" are on bus 1.
int BusOfPort(std::string_view port) {
  if (port.substr(0, 3) == "usb") port.remove_prefix(3);
  int bus = 0;
  // At most four digits are taken, so the number cannot overflow; a name without leading digits
  // gives bus 0.
  for (size_t i = 0; i < port.size() && i < 4 && port[i] >= '0' && port[i] <= '9'; ++i) bus = bus * 10 + (port[i] - '0');
  return bus;
}

}  // namespace

struct CSysfsUsbProvider::CHwdb {
  udev* context = nullptr;
  udev_hwdb* hwdb = nullptr;
  ~CHwdb() {
    // The database goes before the context it was created from. Either may be null when creation
    // stopped halfway.
    if (hwdb) udev_hwdb_unref(hwdb);
    if (context) udev_unref(context);
  }
};

CSysfsUsbProvider::CSysfsUsbProvider(std::string sysRoot, std::vector<std::string> usbIdFiles, bool useHwdb)
    : m_devicesDir(std::move(sysRoot) + "/bus/usb/devices"), m_usbIdFiles(std::move(usbIdFiles)), m_bUseHwdb(useHwdb) {
  // One byte less than the buffer is offered, so the zeroed last byte ends the text even if
  // gethostname cuts a long name without a terminator. The name is read once and kept for the
  // provider's lifetime.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0]) m_host = Utf8ToWide(host);
  else m_host = L"localhost";
}

CSysfsUsbProvider::~CSysfsUsbProvider() {
  std::lock_guard<std::mutex> g(m_monitorLock);
  StopMonitor();
}

std::vector<std::string> CSysfsUsbProvider::DefaultUsbIdFiles() {
  return {"/usr/share/hwdata/usb.ids", "/usr/share/misc/usb.ids", "/var/lib/usbutils/usb.ids"};
}

std::vector<CWmiClassInfo> CSysfsUsbProvider::Classes() const {
  return {CWmiClassInfo{kUsbEntityClass, {L"DeviceID"}}, CWmiClassInfo{kUsbAssociationClass, {L"Dependent"}}};
}

// The lock is held through the loading as well, so concurrent first callers load each database
// once. A product that no source knows is remembered with an empty name and not searched again.
std::wstring CSysfsUsbProvider::LookupName(uint16_t vendor, uint16_t product) {
  const uint32_t key = (uint32_t(vendor) << 16) | product;
  std::lock_guard<std::mutex> g(m_namesLock);
  if (auto it = m_names.find(key); it != m_names.end()) return it->second;
  std::wstring name;
  if (m_bUseHwdb && !m_bHwdbTried) {
    // Set before the attempt, so that a machine without the hardware database is not asked again
    // for every product.
    m_bHwdbTried = true;
    auto db = std::make_unique<CHwdb>();
    db->context = udev_new();
    if (db->context) db->hwdb = udev_hwdb_new(db->context);
    if (db->hwdb) m_pHwdb = std::move(db);
  }
  if (m_pHwdb) {
    // Vendor 0x046d and product 0xc52b give "usb:v046DpC52B*", the upper-case form in which the
    // database keys its products.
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
      // The first file that can be read is the only one parsed, even if it lacks the product.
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
    // missing, which would make a device of an id it never had. A folder
    // that is taken away file by file loses them in any order, so besides
    // its first file the path must still name the folder that was read.
    struct stat after {};
    const bool whole = (!f.idVendor || ReadAttribute(dirFd, "idVendor") == f.idVendor) &&
                       stat(dir.c_str(), &after) == 0 && after.st_dev == st.st_dev && after.st_ino == st.st_ino;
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
  const bool entity = WmiNameEquals(className, kUsbEntityClass);
  if (!entity && !WmiNameEquals(className, kUsbAssociationClass)) return false;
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

bool CSysfsUsbProvider::Reachable(const std::wstring&) { return !m_monitor.Ended(); }

bool CSysfsUsbProvider::HasChangeMonitor() const {
  std::lock_guard<std::mutex> g(m_monitorLock);
  return m_socket >= 0 && m_monitor.Running() && !m_monitor.Ended();
}

void CSysfsUsbProvider::SetChangeSignal(std::function<void()> signal) {
  if (m_monitor.OnWorkerThread()) {
    // From inside the signal: the thread reads the socket until it ends,
    // and the next start from outside joins it.
    m_monitor.SetChangeSignal(std::move(signal));
    return;
  }
  std::lock_guard<std::mutex> g(m_monitorLock);
  // A monitor whose socket failed starts again with a new one.
  if (!signal || m_monitor.Ended()) StopMonitor();
  if (!signal) return;
  if (m_socket < 0) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;  // the kernel's own events
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return;
    }
    m_socket = fd;
  }
  if (!m_monitor.Start(std::move(signal))) StopMonitor();
}

void CSysfsUsbProvider::StopMonitor() {
  m_monitor.Stop();
  if (m_socket >= 0) close(m_socket);
  m_socket = -1;
}

void CSysfsUsbProvider::RunMonitor(CSourceWorker& worker) {
  const int fd = m_socket;
  std::vector<char> ready;
  std::vector<char> buffer(16384);
  while (!worker.Stopping()) {
    // A failed wait or read ends the thread: the source is unreachable.
    if (worker.Poll({{fd, POLLIN}}, -1, ready) < 0) return;
    if (!ready[0]) continue;
    bool changed = false;
    for (;;) {
      const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) {
        // Events were lost when the queue overflowed: any of them may have
        // been a plug, so compare.
        if (errno == ENOBUFS) changed = true;
        if (errno == EINTR || errno == ENOBUFS) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return;
      }
      CUevent e;
      if (ParseUevent(std::string_view(buffer.data(), size_t(n)), e) && UeventConcernsUsbDevices(e)) changed = true;
    }
    if (changed) worker.Raise();
  }
}

// The 802.11 classes from NetworkManager: translators and the D-Bus adapter.
#include "wmi/providers/provider_nm.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "platform/textconv.h"
#include "platform/wakeup.h"

namespace {

constexpr size_t kSsidMaxBytes = 32;
// A loaded machine can be slow to answer; a hung service must not hold the
// main thread for the bus's default 25 seconds either.
constexpr int kCallTimeoutMs = 10000;
// A burst of property changes raises one signal this long after its first.
constexpr std::chrono::milliseconds kCoalesce{50};
// How often the watching thread tries a bus that is not there.
constexpr int kRetryMs = 3000;

const char* const kService = "org.freedesktop.NetworkManager";
const char* const kManagerPath = "/org/freedesktop/NetworkManager";
const char* const kManagerIface = "org.freedesktop.NetworkManager";
const char* const kDeviceIface = "org.freedesktop.NetworkManager.Device";
const char* const kWirelessIface = "org.freedesktop.NetworkManager.Device.Wireless";
const char* const kAccessPointIface = "org.freedesktop.NetworkManager.AccessPoint";
const char* const kPropertiesIface = "org.freedesktop.DBus.Properties";

CWmiObject Instance(const wchar_t* className, const CNmWifiDevice& device) {
  CWmiObject o(className);
  o.Put(L"InstanceName", Utf8ToWide(device.interfaceName));
  o.Put(L"Active", CWmiBool::Of(device.hasActiveAccessPoint));
  return o;
}

// A reply of the bus, released with it.
struct CReply {
  CReply() = default;
  ~CReply() { sd_bus_message_unref(m); }
  CReply(const CReply&) = delete;
  CReply& operator=(const CReply&) = delete;
  sd_bus_message* m = nullptr;
};

// Steps into the variants around a value (the test peer nests them at
// times), counting them in `depth`; false only for a broken message.
bool EnterVariants(sd_bus_message* m, int& depth) {
  char type = 0;
  const char* contents = nullptr;
  while (sd_bus_message_peek_type(m, &type, &contents) > 0 && type == SD_BUS_TYPE_VARIANT) {
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents) < 0) return false;
    ++depth;
  }
  return true;
}

bool ExitVariants(sd_bus_message* m, int depth) {
  for (; depth > 0; --depth)
    if (sd_bus_message_exit_container(m) < 0) return false;
  return true;
}

// One value of a property, whatever variants are around it: a string or
// object path, an unsigned number, a byte array, or an array of object
// paths. False when it has another type (it is skipped then).
struct CNmValue {
  char type = 0;
  std::string text;                 // 's', 'o', and 'y' arrays (the bytes)
  uint32_t number = 0;              // 'u'
  std::vector<std::string> paths;   // 'a' of 'o'
};

bool ReadValue(sd_bus_message* m, CNmValue& out) {
  int depth = 0;
  if (!EnterVariants(m, depth)) return false;
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0) return false;
  int r = 0;
  out = CNmValue{};
  if (type == SD_BUS_TYPE_STRING || type == SD_BUS_TYPE_OBJECT_PATH) {
    const char* v = nullptr;
    r = sd_bus_message_read_basic(m, type, &v);
    if (r > 0) out.text = v;
  } else if (type == SD_BUS_TYPE_UINT32) {
    r = sd_bus_message_read_basic(m, type, &out.number);
  } else if (type == SD_BUS_TYPE_ARRAY && contents && std::strcmp(contents, "y") == 0) {
    const void* p = nullptr;
    size_t n = 0;
    r = sd_bus_message_read_array(m, SD_BUS_TYPE_BYTE, &p, &n);
    if (r >= 0 && n) out.text.assign(static_cast<const char*>(p), n);
    if (r >= 0) r = 1;
  } else if (type == SD_BUS_TYPE_ARRAY && contents && std::strcmp(contents, "o") == 0) {
    r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "o");
    const char* v = nullptr;
    while (r > 0 && (r = sd_bus_message_read_basic(m, SD_BUS_TYPE_OBJECT_PATH, &v)) > 0) out.paths.emplace_back(v);
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r >= 0) r = 1;
  } else {
    r = sd_bus_message_skip(m, nullptr);
    type = 0;
  }
  if (r < 0 || !ExitVariants(m, depth)) return false;
  out.type = type;
  return true;
}

bool IsObject(const std::string& path) { return !path.empty() && path != "/"; }

}  // namespace

CWmiBytes NdisSsidBytes(std::string_view ssid) {
  const size_t n = std::min(ssid.size(), kSsidMaxBytes);
  CWmiBytes b(4 + kSsidMaxBytes, 0);
  b[0] = static_cast<uint8_t>(n);
  std::copy_n(reinterpret_cast<const uint8_t*>(ssid.data()), n, b.begin() + 4);
  return b;
}

CWmiObject ServiceSetIdentifierOf(const CNmWifiDevice& device) {
  CWmiObject o = Instance(kSsidClass, device);
  const bool joined = device.hasActiveAccessPoint && device.state == kNmDeviceActivated;
  o.Put(L"Ndis80211SsId", NdisSsidBytes(joined ? std::string_view(device.activeSsid) : std::string_view()));
  return o;
}

CWmiObject MediaConnectStatusOf(const CNmWifiDevice& device) {
  CWmiObject o = Instance(kConnectStatusClass, device);
  o.Put(L"NdisMediaConnectStatus", int32_t(device.state == kNmDeviceActivated ? 0 : 1));
  return o;
}

CWmiObject BssiListOf(const CNmWifiDevice& device) {
  CWmiObject o = Instance(kBssiListClass, device);
  CWmiObjectArray list;
  for (const std::string& ssid : device.ssidsInRange) {
    auto bss = std::make_shared<CWmiObject>(kBssIdClass);
    bss->Put(L"Ndis80211SsId", NdisSsidBytes(ssid));
    list.push_back(std::move(bss));
  }
  o.Put(L"Ndis80211BSSIList", std::move(list));
  return o;
}

bool NdisInstancesOf(std::wstring_view className, const std::vector<CNmWifiDevice>& devices,
                     std::vector<CWmiObjectRef>& out) {
  CWmiObject (*of)(const CNmWifiDevice&) = nullptr;
  if (WmiNameEquals(className, kSsidClass)) of = ServiceSetIdentifierOf;
  else if (WmiNameEquals(className, kConnectStatusClass)) of = MediaConnectStatusOf;
  else if (WmiNameEquals(className, kBssiListClass)) of = BssiListOf;
  else return false;
  out.clear();
  for (const CNmWifiDevice& d : devices) out.push_back(std::make_shared<CWmiObject>(of(d)));
  return true;
}

// A system bus connection of the provider's own, opened on first use to
// the address the environment names then, and again once it has closed.
// sd-bus connections serve one thread at a time: the event thread and a
// query of the main thread take turns.
struct CNmProvider::CBus {
  CBus() = default;
  ~CBus() {
    if (bus) sd_bus_flush_close_unref(bus);
  }
  CBus(const CBus&) = delete;
  CBus& operator=(const CBus&) = delete;

  std::mutex lock;
  sd_bus* bus = nullptr;

  // lock held.
  bool Open() {
    if (bus && sd_bus_is_open(bus) > 0) return true;
    if (bus) sd_bus_flush_close_unref(bus);
    bus = nullptr;
    return sd_bus_open_system(&bus) >= 0;
  }
  // A method of NetworkManager with string arguments; lock held.
  bool Call(const char* path, const char* iface, const char* method, std::initializer_list<const char*> args,
            CReply& reply) {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(bus, &m, kService, path, iface, method) < 0) return false;
    int r = 0;
    for (const char* a : args)
      if ((r = sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, a)) < 0) break;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (r >= 0) r = sd_bus_call(bus, m, uint64_t(kCallTimeoutMs) * 1000, &error, &reply.m);
    sd_bus_error_free(&error);
    sd_bus_message_unref(m);
    return r >= 0;
  }
  // Every property of one interface of an object in one call: `each` is
  // given each property's name and value that has one of CNmValue's types.
  template <typename F>
  bool GetAll(const char* path, const char* iface, F each) {
    CReply reply;
    if (!Call(path, kPropertiesIface, "GetAll", {iface}, reply)) return false;
    if (sd_bus_message_enter_container(reply.m, SD_BUS_TYPE_ARRAY, "{sv}") <= 0) return false;
    int r;
    while ((r = sd_bus_message_enter_container(reply.m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
      const char* name = nullptr;
      CNmValue value;
      if (sd_bus_message_read_basic(reply.m, SD_BUS_TYPE_STRING, &name) <= 0 || !ReadValue(reply.m, value) ||
          sd_bus_message_exit_container(reply.m) < 0)
        return false;
      if (value.type) each(std::string_view(name), value);
    }
    return r >= 0;
  }
  // One property (an explicit Properties.Get).
  bool Get(const char* path, const char* iface, const char* name, CNmValue& out) {
    CReply reply;
    return Call(path, kPropertiesIface, "Get", {iface, name}, reply) && ReadValue(reply.m, out) && out.type;
  }
};

CNmProvider::CNmProvider() = default;

// The thread goes before anything its loop uses.
CNmProvider::~CNmProvider() { m_watch.Stop(); }

CNmProvider::CBus& CNmProvider::Bus() const {
  std::call_once(m_busOnce, [this] { m_pBus = std::make_unique<CBus>(); });
  return *m_pBus;
}

std::vector<CWmiClassInfo> CNmProvider::Classes() const {
  return {{kSsidClass, {L"InstanceName"}}, {kConnectStatusClass, {L"InstanceName"}}, {kBssiListClass, {L"InstanceName"}}};
}

bool CNmProvider::ReadDevices(bool withAccessPoints, std::vector<CNmWifiDevice>& out) const {
  CBus& b = Bus();
  std::lock_guard<std::mutex> held(b.lock);
  CReply list;
  if (!b.Open() || !b.Call(kManagerPath, kManagerIface, "GetDevices", {}, list)) return false;
  CNmValue paths;
  if (!ReadValue(list.m, paths) || paths.type != SD_BUS_TYPE_ARRAY) return false;
  std::vector<CNmWifiDevice> devices;
  for (const std::string& p : paths.paths) {
    // A device that vanishes while it is read is left out, as it will be
    // from the next enumeration. One call per interface: a slow or hung
    // NetworkManager costs one time-out, not one per property.
    CNmWifiDevice d;
    bool hasInterface = false, hasState = false;
    uint32_t type = 0;
    const bool read = b.GetAll(p.c_str(), kDeviceIface, [&](std::string_view name, const CNmValue& v) {
      if (name == "Interface" && v.type == SD_BUS_TYPE_STRING) {
        d.interfaceName = v.text;
        hasInterface = true;
      } else if (name == "State" && v.type == SD_BUS_TYPE_UINT32) {
        d.state = v.number;
        hasState = true;
      } else if (name == "DeviceType" && v.type == SD_BUS_TYPE_UINT32) {
        type = v.number;
      }
    });
    if (!read || !hasInterface || !hasState || type != kNmDeviceTypeWifi) continue;
    std::string active;
    std::vector<std::string> inRange;
    b.GetAll(p.c_str(), kWirelessIface, [&](std::string_view name, const CNmValue& v) {
      if (name == "ActiveAccessPoint" && v.type == SD_BUS_TYPE_OBJECT_PATH) active = v.text;
      else if (name == "AccessPoints" && v.type == SD_BUS_TYPE_ARRAY) inRange = v.paths;
    });
    CNmValue ssid;
    if (IsObject(active) && b.Get(active.c_str(), kAccessPointIface, "Ssid", ssid)) {
      d.hasActiveAccessPoint = true;
      d.activeSsid = ssid.text;
    }
    if (withAccessPoints) {
      for (const std::string& ap : inRange) {
        if (IsObject(ap) && b.Get(ap.c_str(), kAccessPointIface, "Ssid", ssid)) d.ssidsInRange.push_back(ssid.text);
      }
    }
    devices.push_back(std::move(d));
  }
  out = std::move(devices);
  return true;
}

bool CNmProvider::Enumerate(const std::wstring& className, std::vector<CWmiObjectRef>& out) {
  std::vector<CNmWifiDevice> devices;
  if (!ReadDevices(WmiNameEquals(className, kBssiListClass), devices)) return false;
  return NdisInstancesOf(className, devices, out);
}

bool CNmProvider::Reachable(const std::wstring&) { return !m_watch.Ended(); }

void CNmProvider::SetChangeSignal(std::function<void()> signal) { m_watch.SetChangeSignal(std::move(signal)); }

namespace {

// Property changes of the manager (its device list), of every device (its
// state) and of their wireless side (the active access point), and the
// service coming or going. Access points themselves are left out: their
// strength changes all the time, and a name in range is read when it is
// asked for.
const char* const kWatchMatches[] = {
    "type='signal',sender='org.freedesktop.NetworkManager',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged',arg0='org.freedesktop.NetworkManager'",
    "type='signal',sender='org.freedesktop.NetworkManager',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged',arg0='org.freedesktop.NetworkManager.Device'",
    "type='signal',sender='org.freedesktop.NetworkManager',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged',arg0='org.freedesktop.NetworkManager.Device.Wireless'",
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.freedesktop.NetworkManager'",
};

int OnWatched(sd_bus_message*, void* changed, sd_bus_error*) {
  *static_cast<bool*>(changed) = true;
  return 0;
}

// A connection of the thread's own with the matches asked for; they are in
// place once their replies come (each counts as a change then, so that what
// changed before is found by comparing). Nothing here waits for the bus.
sd_bus* OpenWatchBus(bool* changed) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  for (const char* match : kWatchMatches) {
    if (sd_bus_add_match_async(bus, nullptr, match, OnWatched, OnWatched, changed) < 0) {
      sd_bus_flush_close_unref(bus);
      return nullptr;
    }
  }
  return bus;
}

}  // namespace

void CNmProvider::Watch(CSourceWorker& worker) {
  using Clock = std::chrono::steady_clock;
  bool changed = false;
  std::optional<Clock::time_point> due;
  std::vector<char> ready;
  sd_bus* bus = nullptr;
  while (!worker.Stopping()) {
    if (!bus && !(bus = OpenWatchBus(&changed))) {
      if (worker.Poll({}, kRetryMs, ready) < 0) return;
      continue;
    }
    int r;
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) {
      // The bus went away: what changed meanwhile is compared once the
      // matches are back.
      sd_bus_flush_close_unref(bus);
      bus = nullptr;
      continue;
    }
    if (std::exchange(changed, false) && !due) due = Clock::now() + kCoalesce;
    if (due && Clock::now() >= *due) {
      due.reset();
      worker.Raise();
      continue;
    }
    uint64_t usec = UINT64_MAX;
    sd_bus_get_timeout(bus, &usec);
    int timeout = MillisecondsUntilMonotonicUsec(usec);
    if (due) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
      const int ms = static_cast<int>(std::max<decltype(left)>(left, 0));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    const int events = sd_bus_get_events(bus);
    if (worker.Poll({{sd_bus_get_fd(bus), static_cast<short>(events < 0 ? POLLIN : events)}}, timeout, ready) < 0)
      break;
  }
  if (bus) sd_bus_flush_close_unref(bus);
}

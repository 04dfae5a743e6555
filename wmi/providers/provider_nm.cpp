// The 802.11 classes from NetworkManager: translators and the D-Bus adapter.
#include "wmi/providers/provider_nm.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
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

const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kManagerPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kManagerIface = QStringLiteral("org.freedesktop.NetworkManager");
const QString kDeviceIface = QStringLiteral("org.freedesktop.NetworkManager.Device");
const QString kWirelessIface = QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless");
const QString kAccessPointIface = QStringLiteral("org.freedesktop.NetworkManager.AccessPoint");
const QString kPropertiesIface = QStringLiteral("org.freedesktop.DBus.Properties");

CWmiObject Instance(const wchar_t* className, const CNmWifiDevice& device) {
  CWmiObject o(className);
  o.Put(L"InstanceName", Utf8ToWide(device.interfaceName));
  o.Put(L"Active", CWmiBool::Of(device.hasActiveAccessPoint));
  return o;
}

// A value as sent, without the variants around it (the test peer nests
// them at times).
QVariant Unwrapped(QVariant v) {
  while (v.metaType() == QMetaType::fromType<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
  return v;
}

QList<QDBusObjectPath> PathsOf(const QVariant& v) {
  if (v.metaType() == QMetaType::fromType<QDBusArgument>()) {
    QList<QDBusObjectPath> out;
    v.value<QDBusArgument>() >> out;
    return out;
  }
  return v.value<QList<QDBusObjectPath>>();
}

QByteArray BytesOf(const QVariant& v) {
  if (v.metaType() == QMetaType::fromType<QDBusArgument>()) {
    QByteArray out;
    v.value<QDBusArgument>() >> out;
    return out;
  }
  return v.toByteArray();
}

bool IsObject(const QDBusObjectPath& p) { return !p.path().isEmpty() && p.path() != QLatin1String("/"); }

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

// A system bus connection of the provider's own (QDBusConnection may be
// used from any thread), to the address the environment names at the time:
// the shared connection, and libdbus's bus addresses, would stay on the
// first system bus the process met.
QString SystemBusAddress() {
  const QByteArray env = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
  return env.isEmpty() ? QStringLiteral("unix:path=/run/dbus/system_bus_socket") : QString::fromLocal8Bit(env);
}

struct CNmProvider::CBus {
  explicit CBus(const QString& name) : name(name), bus(QDBusConnection::connectToBus(SystemBusAddress(), name)) {}
  ~CBus() { QDBusConnection::disconnectFromBus(name); }
  CBus(const CBus&) = delete;
  CBus& operator=(const CBus&) = delete;

  const QString name;
  QDBusConnection bus;

  bool Call(const QString& path, const QString& iface, const QString& method, const QList<QVariant>& args,
            QVariant& out) const {
    QDBusMessage m = QDBusMessage::createMethodCall(kService, path, iface, method);
    m.setArguments(args);
    const QDBusMessage reply = bus.call(m, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    out = Unwrapped(reply.arguments().first());
    return true;
  }
  // An explicit Properties.Get: QDBusInterface::property() misreads some
  // variants.
  bool Get(const QString& path, const QString& iface, const QString& name, QVariant& out) const {
    return Call(path, kPropertiesIface, QStringLiteral("Get"), {iface, name}, out);
  }
  // Every property of one interface of an object in one call, each value
  // without the variants around it.
  bool GetAll(const QString& path, const QString& iface, QVariantMap& out) const {
    QVariant v;
    if (!Call(path, kPropertiesIface, QStringLiteral("GetAll"), {iface}, v)) return false;
    QVariantMap map;
    if (v.metaType() == QMetaType::fromType<QDBusArgument>()) v.value<QDBusArgument>() >> map;
    else map = v.toMap();
    out.clear();
    for (auto it = map.cbegin(); it != map.cend(); ++it) out.insert(it.key(), Unwrapped(it.value()));
    return true;
  }
};

CNmProvider::CNmProvider() = default;

// The thread goes before anything its loop uses.
CNmProvider::~CNmProvider() { m_watch.Stop(); }

const CNmProvider::CBus& CNmProvider::Bus() const {
  std::call_once(m_busOnce, [this] {
    m_pBus = std::make_unique<CBus>(QStringLiteral("orvane-nm-%1").arg(reinterpret_cast<quintptr>(this), 0, 16));
  });
  return *m_pBus;
}

std::vector<CWmiClassInfo> CNmProvider::Classes() const {
  return {{kSsidClass, {L"InstanceName"}}, {kConnectStatusClass, {L"InstanceName"}}, {kBssiListClass, {L"InstanceName"}}};
}

bool CNmProvider::ReadDevices(bool withAccessPoints, std::vector<CNmWifiDevice>& out) const {
  const CBus& b = Bus();
  QVariant v;
  if (!b.bus.isConnected() || !b.Call(kManagerPath, kManagerIface, QStringLiteral("GetDevices"), {}, v)) return false;
  std::vector<CNmWifiDevice> devices;
  for (const QDBusObjectPath& path : PathsOf(v)) {
    const QString p = path.path();
    // A device that vanishes while it is read is left out, as it will be
    // from the next enumeration. One call per interface: a slow or hung
    // NetworkManager costs one time-out, not one per property.
    QVariantMap device;
    if (!b.GetAll(p, kDeviceIface, device) || !device.contains(QStringLiteral("Interface")) ||
        !device.contains(QStringLiteral("State")) || device.value(QStringLiteral("DeviceType")).toUInt() != kNmDeviceTypeWifi)
      continue;
    CNmWifiDevice d;
    d.interfaceName = device.value(QStringLiteral("Interface")).toString().toStdString();
    d.state = device.value(QStringLiteral("State")).toUInt();
    QVariantMap wireless;
    if (!b.GetAll(p, kWirelessIface, wireless)) wireless.clear();
    if (wireless.contains(QStringLiteral("ActiveAccessPoint"))) {
      const QDBusObjectPath ap = wireless.value(QStringLiteral("ActiveAccessPoint")).value<QDBusObjectPath>();
      if (IsObject(ap) && b.Get(ap.path(), kAccessPointIface, QStringLiteral("Ssid"), v)) {
        d.hasActiveAccessPoint = true;
        const QByteArray ssid = BytesOf(v);
        d.activeSsid.assign(ssid.constData(), size_t(ssid.size()));
      }
    }
    if (withAccessPoints && wireless.contains(QStringLiteral("AccessPoints"))) {
      for (const QDBusObjectPath& ap : PathsOf(wireless.value(QStringLiteral("AccessPoints")))) {
        if (!IsObject(ap) || !b.Get(ap.path(), kAccessPointIface, QStringLiteral("Ssid"), v)) continue;
        const QByteArray ssid = BytesOf(v);
        d.ssidsInRange.emplace_back(ssid.constData(), size_t(ssid.size()));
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

// The 802.11 classes from NetworkManager: translators and the D-Bus adapter.
#include "wmi/providers/provider_nm.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QTimer>

#include <algorithm>

#include "platform/textconv.h"

namespace {

constexpr size_t kSsidMaxBytes = 32;
// A loaded machine can be slow to answer; a hung service must not hold the
// main thread for the bus's default 25 seconds either.
constexpr int kCallTimeoutMs = 10000;
constexpr int kCoalesceMs = 50;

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

CNmProvider::CNmProvider() : m_pCoalesce(std::make_unique<QTimer>()) {
  m_pCoalesce->setSingleShot(true);
  m_pCoalesce->setInterval(kCoalesceMs);
  QObject::connect(m_pCoalesce.get(), &QTimer::timeout, [this] { Raise(); });
}

CNmProvider::~CNmProvider() {
  m_pWatcher.reset();
  m_pCoalesce.reset();
}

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

void CNmProvider::SetChangeSignal(std::function<void()> signal) {
  const bool want = static_cast<bool>(signal);
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_signal = std::move(signal);
  }
  if (want == m_bSubscribed) return;
  m_bSubscribed = want;
  QDBusConnection bus = Bus().bus;
  // Property changes of the manager (its device list), of every device (its
  // state) and of their wireless side (the active access point). Access
  // points themselves are left out: their strength changes all the time,
  // and a name in range is read when it is asked for.
  const QString ifaces[] = {kManagerIface, kDeviceIface, kWirelessIface};
  for (const QString& iface : ifaces) {
    // QTimer::start() restarts the collecting timer; a slot of our own would
    // need the meta-object compiler.
    if (want)
      bus.connect(kService, QString(), kPropertiesIface, QStringLiteral("PropertiesChanged"), {iface}, QString(),
                  m_pCoalesce.get(), SLOT(start()));
    else
      bus.disconnect(kService, QString(), kPropertiesIface, QStringLiteral("PropertiesChanged"), {iface}, QString(),
                     m_pCoalesce.get(), SLOT(start()));
  }
  if (want) {
    m_pWatcher = std::make_unique<QDBusServiceWatcher>(kService, bus, QDBusServiceWatcher::WatchForOwnerChange);
    QObject::connect(m_pWatcher.get(), &QDBusServiceWatcher::serviceOwnerChanged, m_pCoalesce.get(),
                     [this] { m_pCoalesce->start(); });
  } else {
    m_pWatcher.reset();
    m_pCoalesce->stop();
  }
}

void CNmProvider::Raise() {
  std::function<void()> signal;
  {
    std::lock_guard<std::mutex> g(m_lock);
    signal = m_signal;
  }
  if (signal) signal();
}

// USB device triggers: the device cache, event resolution, the kind's table.
#include "wmi/usbdevicemgr.h"

#include <QCoreApplication>

#include <algorithm>

#include "log/activitylog.h"
#include "platform/textconv.h"
#include "wmi/providers/provider_sysfs.h"
#include "wmi/wmiconnection.h"
#include "wmi/wqlparser.h"

namespace {
// The four backslashes in the source reach the query as two, and a WQL string reads two as one, so
// the pattern asks for ids that begin with USB and a single backslash.
constexpr const wchar_t* kCacheQuery = L"Select * From Win32_PnPEntity WHERE DeviceID LIKE 'USB\\\\%'";
constexpr const wchar_t* kCreationQuery =
    L"SELECT * FROM __InstanceCreationEvent WITHIN 10 WHERE TargetInstance ISA 'Win32_USBControllerDevice'";
constexpr const wchar_t* kDeletionQuery =
    L"SELECT * FROM __InstanceDeletionEvent WITHIN 10 WHERE TargetInstance ISA 'Win32_USBControllerDevice'";

// The cache holds ids in the object path's form (backslashes doubled); the
// query compares the id itself.
std::wstring DescriptionQuery(const std::wstring& doubledId) {
  // Each pair is copied once and its second half skipped: USB\\A\\B becomes USB\A\B, while a lone
  // backslash stays as it is.
  std::wstring id;
  for (size_t i = 0; i < doubledId.size(); ++i) {
    id += doubledId[i];
    if (doubledId[i] == L'\\' && i + 1 < doubledId.size() && doubledId[i + 1] == L'\\') ++i;
  }
  return L"Select * From Win32_PnPEntity where deviceid = " + WqlStringLiteral(id);
}

std::wstring Property(const CWmiObject& o, std::wstring_view name) {
  for (const CWmiObject::Property& p : o.Properties())
    if (WmiNameEquals(p.first, name)) return WmiStringText(p.second);
  return {};
}
}  // namespace

// The args index the values in placeholder order, 0 for the name and 1 for the id, so
// ChangeHandler must build its CEventValues in that same order.
constinit const CKindTable<CUsbDeviceMgr::kValueCount> CUsbDeviceMgr::kTable(
    {{L"%NAME%"}, {L"%DEVICEID%"}},
    {.text = L"USB device with name/id %s/%s was %s.",
     .args = {0, 1, CFiringLine::kEventWord},
     .words = {L"inserted", L"removed"},
     .otherWord = L"inserted",
     .timeOfDay = true});

// QEvent::User is 1000, so the type is 1000 + 1134 = 2134, inside Qt's range for application
// events.
QEvent::Type UsbLastEventType() { return static_cast<QEvent::Type>(QEvent::User + WM_USB_LAST_EVENT); }

bool DeviceIdFromPath(std::wstring_view path, std::wstring& id) {
  // For D="AB" the "=" is at 1 and the size is 6, so two characters are taken from index 3: AB.
  // D="" succeeds with an empty id; D=" fails and leaves id untouched.
  const size_t eq = path.find(L'=');
  // From after the "=" and the opening quote to before the closing quote.
  if (eq == std::wstring_view::npos || eq + 2 > path.size() - 1) return false;
  id = std::wstring(path.substr(eq + 2, path.size() - 1 - (eq + 2)));
  return true;
}

CUsbDeviceMgr::CUsbDeviceMgr(COrvaneCore* app, CWmiConnection* wmi)
    : CTriggerMgr(app, &kTable.firing), m_pWmi(wmi) {}

// The cache is filled before the subscriptions begin, so that a device already plugged in has its
// name when its removal is reported.
bool CUsbDeviceMgr::StartListening() {
  if (m_bListening) return true;
  CWmiServices* cimv2 = m_pWmi ? m_pWmi->Cimv2Services() : nullptr;
  std::vector<CWmiObject> entities;
  if (!cimv2 || cimv2->ExecQuery(L"WQL", kCacheQuery, entities) != WBEM_S_NO_ERROR) {
    LogInfo(L"Failed to init USB listener. USB triggers won't fire.");
    return false;
  }
  for (const CWmiObject& e : entities) {
    const std::wstring description = Property(e, L"Description");
    // A device left out here is unknown to Find, so Resolve asks for its description at its first
    // event.
    if (description.empty()) continue;
    const std::wstring id = DoubleBackslashes(Property(e, L"DeviceID"));
    // A retry after a failed start finds what the first attempt cached.
    if (Find(id)) continue;
    Append(CUsbDeviceEntry{description, id});
  }
  if (cimv2->ExecNotificationQueryAsync(L"WQL", kCreationQuery, m_pWmi->CreationSink()) != WBEM_S_NO_ERROR ||
      cimv2->ExecNotificationQueryAsync(L"WQL", kDeletionQuery, m_pWmi->DeletionSink()) != WBEM_S_NO_ERROR) {
    LogInfo(L"Failed to init USB listener. USB triggers won't fire.");
    return false;
  }
  m_bListening = 1;
  return true;
}

// The pointer leads into the vector and holds only until the next Append, which may erase or move
// entries.
CUsbDeviceMgr::Entry* CUsbDeviceMgr::Find(const std::wstring& id) {
  // Ids compare with regard to case, as they were cached.
  auto it = std::find_if(m_cache.begin(), m_cache.end(), [&](const Entry& e) { return e.device.deviceId == id; });
  return it == m_cache.end() ? nullptr : &*it;
}

CUsbDeviceMgr::Entry& CUsbDeviceMgr::Append(CUsbDeviceEntry device) {
  std::lock_guard<std::mutex> g(m_cacheLock);
  // At 1024 entries one is erased before the new one goes in: the first in cache order that was
  // seen removed, or the front one when all are present.
  if (m_cache.size() >= kMaxCacheEntries) {
    auto gone = std::find_if(m_cache.begin(), m_cache.end(), [](const Entry& e) { return !e.present; });
    m_cache.erase(gone != m_cache.end() ? gone : m_cache.begin());
  }
  m_cache.push_back(Entry{std::move(device), true});
  return m_cache.back();
}

CUsbDeviceMgr::Entry* CUsbDeviceMgr::Resolve(const CWmiObject& instance, int eventCode) {
  const CWmiValue* dependent = nullptr;
  for (const CWmiObject::Property& p : instance.Properties()) {
    if (WmiNameEquals(p.first, L"Dependent")) {
      dependent = &p.second;
      break;
    }
  }
  std::wstring id;
  if (!dependent || !DeviceIdFromPath(WmiStringText(*dependent), id)) return nullptr;
  if (WideCompareNoCase(id, L"USB\\", 4) != 0) return nullptr;

  Entry* entry = Find(id);
  // An entry cached without a name (a device removed before it was ever
  // described) gets its name once the device can be described again.
  if (!entry || (entry->device.name.empty() && eventCode == 0)) {
    CWmiValue description;
    std::wstring name;
    if (m_pWmi && QueryProperty(m_pWmi->Cimv2Services(), DescriptionQuery(id), L"Description", description))
      name = WmiStringText(description);
    if (!entry) {
      // Append locks m_cacheLock itself and std::mutex is not recursive, so the lock must not be
      // held here.
      entry = &Append(CUsbDeviceEntry{name, id});
    } else {
      std::lock_guard<std::mutex> g(m_cacheLock);
      entry->device.name = name;
    }
  }
  std::lock_guard<std::mutex> g(m_cacheLock);
  entry->present = eventCode != 1;
  return entry;
}

bool CUsbDeviceMgr::ChangeHandler(int eventCode, CEventPayload* payload) {
  const auto* instance = dynamic_cast<const CWmiObject*>(payload);
  if (!instance) return false;
  const Entry* entry = Resolve(*instance, eventCode);
  if (!entry) return false;
  // A copy, so that nothing below depends on a pointer into the cache.
  const CUsbDeviceEntry device = entry->device;

  m_lastEvent.text = device.name + L" - " + device.deviceId;
  m_lastEvent.code = eventCode;
  // Posted before the rules are matched, so the page hears of events that fire nothing. Qt owns
  // and deletes the posted event.
  if (m_pLastEventPage) QCoreApplication::postEvent(m_pLastEventPage.data(), new QEvent(UsbLastEventType()));

  const CEventValues values{device.name, device.deviceId};
  return MatchAndFire(eventCode, KIND_USBDEVICE, kTable.placeholders.data(), values, 1);
}

std::vector<std::wstring> CUsbDeviceMgr::EnumerateNames() {
  std::vector<std::wstring> names;
  // Name and id, as the settings page lists them.
  std::lock_guard<std::mutex> g(m_cacheLock);
  for (const Entry& e : m_cache) names.push_back(e.device.name + kEnumeratedPairSeparator + e.device.deviceId);
  return names;
}

std::vector<CUsbDeviceEntry> CUsbDeviceMgr::EnumerateDevices() const {
  std::lock_guard<std::mutex> g(m_cacheLock);
  std::vector<CUsbDeviceEntry> out;
  out.reserve(m_cache.size());
  for (const Entry& e : m_cache) out.push_back(e.device);
  return out;
}

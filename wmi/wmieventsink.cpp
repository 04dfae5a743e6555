// The three sinks and their message tables.
#include "wmi/wmieventsink.h"

#include <memory>

#include "platform/textconv.h"

namespace {

constexpr CSinkRow kCreationRows[] = {
    {L"Win32_Process", WM_PROCESS_EVENT, 0},
    {L"Win32_USBControllerDevice", WM_USB_EVENT, 0},
    {L"win32_NTLogEvent", WM_EVENTLOG_EVENT, 0},
    {L"Win32_Service", WM_SERVICE_EVENT, 0},
};
constexpr CSinkRow kDeletionRows[] = {
    {L"Win32_Process", WM_PROCESS_EVENT, 1},
    {L"Win32_USBControllerDevice", WM_USB_EVENT, 1},
    {L"Win32_Service", WM_SERVICE_EVENT, 1},
};

constexpr size_t kSsidLimit = 260;

const CWmiObject* TargetInstance(const CWmiObjectRef& event) {
  if (!event) return nullptr;
  const CWmiValue* v = event->Get(L"TargetInstance");
  return v ? v->Object() : nullptr;
}

}  // namespace

WmiStatus CWmiEventSink::Indicate(std::span<const CWmiObjectRef>) { return WBEM_S_NO_ERROR; }

WmiStatus CWmiEventSink::SetStatus(long, WmiStatus, const std::wstring&, const CWmiObject*) {
  return WBEM_S_NO_ERROR;
}

WmiStatus CTargetInstanceSink::Indicate(std::span<const CWmiObjectRef> objects) {
  for (const CWmiObjectRef& event : objects) {
    // An event whose TargetInstance is not an object is skipped.
    const CWmiObject* target = TargetInstance(event);
    if (!target) continue;
    const std::wstring cls = target->ClassName();
    for (const CSinkRow& row : m_rows) {
      if (!WmiNameEquals(cls, row.className)) continue;
      // The copy is the receiver's reference; without a main window it is
      // dropped (and freed). Delivered on the main thread already, so it is
      // handled at once rather than queued a second time.
      m_pApp->SendMessage(row.msg, 0, row.lParam, std::make_unique<CWmiObject>(*target));
      break;
    }
  }
  return WBEM_S_NO_ERROR;
}

CCreationEventSink::CCreationEventSink(COrvaneCore* app) : CTargetInstanceSink(app, kCreationRows) {}
CDeletionEventSink::CDeletionEventSink(COrvaneCore* app) : CTargetInstanceSink(app, kDeletionRows) {}

WmiStatus CWlanEventSink::Indicate(std::span<const CWmiObjectRef> objects) {
  // The last network name of the batch counts, with the adapter it came from
  // and whether that adapter still has an access point.
  std::wstring text;
  std::wstring instance;
  bool seen = false;
  bool hasAccessPoint = false;
  for (const CWmiObjectRef& event : objects) {
    const CWmiObject* target = TargetInstance(event);
    if (!target) continue;
    const CWmiValue* ssid = target->Get(L"Ndis80211SsId");
    if (!ssid || !ssid->Bytes()) continue;
    SsidFromBytes(*ssid->Bytes(), text);
    const CWmiValue* name = target->Get(L"InstanceName");
    instance = name ? WmiStringText(*name) : std::wstring();
    const CWmiValue* active = target->Get(L"Active");
    hasAccessPoint = active && active->Bool() && active->Bool()->value != 0;
    seen = true;
  }
  if (!seen || WideCompareNoCase(text, *m_pCurrentName, kSsidLimit) == 0) return WBEM_S_NO_ERROR;
  if (text.empty()) {
    // No name while the adapter still has an access point is a join on its
    // way (the name shows once it is joined), so a roam stays one change.
    // Without one the adapter left its network: a change to no network,
    // unless another adapter than the one that gave the name says so.
    if (hasAccessPoint) return WBEM_S_NO_ERROR;
    if (!m_strCurrentInstance.empty() && !instance.empty() && instance != m_strCurrentInstance)
      return WBEM_S_NO_ERROR;
  }
  // The name moves forward only when the main window takes the message, as
  // the sink does nothing before the window exists.
  if (m_pApp->PostMessage(WM_WLAN_EVENT, 0, 0)) {
    *m_pCurrentName = text.substr(0, kSsidLimit);
    m_strCurrentInstance = text.empty() ? std::wstring() : instance;
  }
  return WBEM_S_NO_ERROR;
}

bool SsidFromBytes(const CWmiBytes& bytes, std::wstring& text) {
  text.clear();
  if (bytes.empty()) return true;
  const size_t length = bytes[0];
  std::string name;
  for (size_t i = 4; i < 4 + length && i < bytes.size(); ++i) name += static_cast<char>(bytes[i]);
  // The bytes are text in the system's code page, UTF-8 here; a byte that is
  // not UTF-8 stays one character of its own and encodes back to itself, so
  // a command receives the name's bytes as they were sent.
  text = Utf8ToWide(name);
  return true;
}

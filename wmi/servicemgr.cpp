// Service triggers: the subscription, the table of the 23 values, the name
// list.
#include "wmi/servicemgr.h"

#include "log/activitylog.h"
#include "platform/textconv.h"
#include "wmi/eventvalues.h"
#include "wmi/providers/provider_systemd.h"
#include "wmi/wmiconnection.h"

namespace {
// Turns service modification events into fired triggers and lists service names for choosing one.
// StartListening registers the query once; ChangeHandler then converts an event's instance to
// values through kTable, derives the event code from the State value and hands both to
// MatchAndFire. The order of kTable's rows ties this together, since values are picked by index.
// EnumerateNames is independent of the subscription and runs a query of its own.
constexpr const wchar_t* kModificationQuery =
    L"SELECT * FROM __InstanceModificationEvent WITHIN 10 WHERE TargetInstance ISA 'Win32_Service'";
constexpr const wchar_t* kNamesQuery = L"SELECT Name, ServiceManager FROM win32_service";
// How the name list marks a unit of the user's own manager.
constexpr const wchar_t* kUserServiceMark = L"user service";

// Row indexes into kTable, counted from 0: Name is the first row and State the nineteenth. Moving
// or inserting rows means changing these too.
constexpr int kNameValue = 0;
constexpr int kStateValue = 18;
// Booleans and numbers share one text form: the signed decimal value, so
// true is "-1"; null is "0".
constexpr ValueForm S = ValueForm::Text, N = ValueForm::Number;
}  // namespace

constinit const CKindTable<CServiceMgr::kValueCount> CServiceMgr::kTable({
    {L"%NAME%", L"Name", S},
    {L"%CAPTION%", L"Caption", S},
    {L"%DISPLAYNAME%", L"DisplayName", S},
    {L"%ACCEPTPAUSE%", L"AcceptPause", N},
    {L"%ACCEPTSTOP%", L"AcceptStop", N},
    {L"%CHECKPOINT%", L"CheckPoint", N},
    {L"%DESCRIPTION%", L"Description", S},
    {L"%DESKTOPINTERACT%", L"DesktopInteract", N},
    {L"%ERRORCONTROL%", L"ErrorControl", S},
    {L"%EXITCODE%", L"ExitCode", N},
    {L"%INSTALLDATE%", L"InstallDate", S},
    {L"%PATHNAME%", L"PathName", S},
    {L"%PROCESSID%", L"ProcessId", N},
    {L"%SERVERSPECIFICEXITCODE%", L"ServiceSpecificExitCode", N},
    {L"%SERVICETYPE%", L"ServiceType", S},
    {L"%STARTED%", L"Started", N},
    {L"%STARTMODE%", L"StartMode", S},
    {L"%STARTNAME%", L"StartName", S},
    {L"%STATE%", L"State", S},
    {L"%STATUS%", L"Status", S},
    {L"%SYSTEMNAME%", L"SystemName", S},
    {L"%TAGID%", L"TagId", N},
    {L"%WAITHINT%", L"WaitHint", N},
}, {.text = L"The %s service is %s", .args = {kNameValue, kStateValue, CFiringLine::kNone}});

CEventValues ServiceEventValues(const CWmiObject& instance) {
  return InstanceEventValues(instance, CServiceMgr::kTable.rows);
}

CServiceMgr::CServiceMgr(COrvaneCore* app, CWmiConnection* wmi) : CTriggerMgr(app, &kTable.firing), m_pWmi(wmi) {}

bool CServiceMgr::StartListening() {
  // Having no service rules is a success, not a failure; a later call can still subscribe once
  // rules exist.
  if (m_bListening || m_pApp->m_nRuleCount[KIND_SERVICE] <= 0) return true;
  CWmiServices* cimv2 = m_pWmi ? m_pWmi->Cimv2Services() : nullptr;
  if (!cimv2 || cimv2->ExecNotificationQueryAsync(L"WQL", kModificationQuery, m_pWmi->CreationSink()) != WBEM_S_NO_ERROR) {
    LogInfo(L"Failed to init service listener. Service triggers won't fire.");
    return false;
  }
  // Set only after the query was accepted, so a failed attempt can be repeated.
  m_bListening = 1;
  return true;
}

bool CServiceMgr::ChangeHandler(int, CEventPayload* payload) {
  // A null payload or one of another type gives null here and is refused.
  const auto* instance = dynamic_cast<const CWmiObject*>(payload);
  if (!instance) return false;
  const CEventValues values = ServiceEventValues(*instance);
  // An absent State becomes empty text, which matches neither name below, so the event is dropped.
  const std::wstring state = values[kStateValue].value_or(L"");
  int eventCode;
  if (WideCompareNoCase(state, L"Running", SIZE_MAX) == 0) eventCode = 0;
  else if (WideCompareNoCase(state, L"Stopped", SIZE_MAX) == 0) eventCode = 1;
  else return false;  // pending, paused: nothing is matched or counted
  return MatchAndFire(eventCode, KIND_SERVICE, kTable.placeholders.data(), values, 1);
}

std::vector<std::wstring> CServiceMgr::EnumerateNames() {
  std::vector<std::wstring> names;
  std::vector<CWmiObject> services;
  const CWmiServices* cimv2 = m_pWmi ? m_pWmi->Cimv2Services() : nullptr;
  // A failed query gives the same empty list as a machine without services.
  if (!cimv2 || cimv2->ExecQuery(L"WQL", kNamesQuery, services) != WBEM_S_NO_ERROR) return names;
  names.reserve(services.size());
  for (const CWmiObject& s : services) {
    const CWmiValue* name = s.Get(L"Name");
    // Without this property the entry stays unmarked, as for a system unit.
    const CWmiValue* manager = s.Get(L"ServiceManager");
    std::wstring entry = name ? WmiStringText(*name) : std::wstring();
    // A user unit's entry is its name and the mark; the page offers the
    // name alone when it is chosen.
    if (manager && WmiStringText(*manager) == kUserManagerText)
      entry += kEnumeratedPairSeparator + std::wstring(kUserServiceMark);
    // Added even when Name was missing, so the list has one entry per returned service.
    names.push_back(std::move(entry));
  }
  return names;
}

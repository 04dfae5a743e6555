// Service triggers: the subscription, the 23 values, firing reports, the
// name list.
#include "wmi/servicemgr.h"

#include <unistd.h>

#include "engine/command.h"
#include "log/activitylog.h"
#include "platform/textconv.h"
#include "wmi/providers/provider_systemd.h"
#include "wmi/wmiconnection.h"

namespace {
constexpr const wchar_t* kModificationQuery =
    L"SELECT * FROM __InstanceModificationEvent WITHIN 10 WHERE TargetInstance ISA 'Win32_Service'";
constexpr const wchar_t* kNamesQuery = L"SELECT Name, ServiceManager FROM win32_service";
// How the name list marks a unit of the user's own manager.
constexpr const wchar_t* kUserServiceMark = L"user service";

// Booleans and numbers share one text form: the signed decimal value, so
// true is "-1"; null is "0".
enum class TextForm { String, Number };
constexpr TextForm S = TextForm::String, N = TextForm::Number;
constexpr TextForm kForms[CServiceMgr::kValueCount] = {
    S, S, S, N, N, N, S, N, S, N, S, S, N, N, S, N, S, S, S, S, S, N, N,
};
constexpr int kNameValue = 0;
constexpr int kStateValue = 18;
}  // namespace

const wchar_t* const CServiceMgr::kPlaceholders[kValueCount] = {
    L"%NAME%",        L"%CAPTION%",    L"%DISPLAYNAME%", L"%ACCEPTPAUSE%",
    L"%ACCEPTSTOP%",  L"%CHECKPOINT%", L"%DESCRIPTION%", L"%DESKTOPINTERACT%",
    L"%ERRORCONTROL%", L"%EXITCODE%",  L"%INSTALLDATE%", L"%PATHNAME%",
    L"%PROCESSID%",   L"%SERVERSPECIFICEXITCODE%", L"%SERVICETYPE%", L"%STARTED%",
    L"%STARTMODE%",   L"%STARTNAME%",  L"%STATE%",       L"%STATUS%",
    L"%SYSTEMNAME%",  L"%TAGID%",      L"%WAITHINT%",
};
const wchar_t* const CServiceMgr::kProperties[kValueCount] = {
    L"Name",        L"Caption",    L"DisplayName", L"AcceptPause",
    L"AcceptStop",  L"CheckPoint", L"Description", L"DesktopInteract",
    L"ErrorControl", L"ExitCode",  L"InstallDate", L"PathName",
    L"ProcessId",   L"ServiceSpecificExitCode", L"ServiceType", L"Started",
    L"StartMode",   L"StartName",  L"State",       L"Status",
    L"SystemName",  L"TagId",      L"WaitHint",
};

CEventValues ServiceEventValues(const CWmiObject& instance) {
  CEventValues values(CServiceMgr::kValueCount);
  for (const CWmiObject::Property& p : instance.Properties()) {
    for (int i = 0; i < CServiceMgr::kValueCount; ++i) {
      if (!WmiNameEquals(p.first, CServiceMgr::kProperties[i])) continue;
      values[size_t(i)] = kForms[i] == TextForm::String ? WmiStringText(p.second) : WmiNumberText(p.second);
    }
  }
  return values;
}

CServiceMgr::CServiceMgr(COrvaneCore* app, CWmiConnection* wmi) : CTriggerMgr(app), m_pWmi(wmi) {}

bool CServiceMgr::StartListening() {
  if (m_bListening || m_pApp->m_nRuleCount[KIND_SERVICE] <= 0) return true;
  CWmiServices* cimv2 = m_pWmi ? m_pWmi->Cimv2Services() : nullptr;
  if (!cimv2 || cimv2->ExecNotificationQueryAsync(L"WQL", kModificationQuery, m_pWmi->CreationSink()) != WBEM_S_NO_ERROR) {
    LogInfo(L"Failed to init service listener. Service triggers won't fire.");
    return false;
  }
  m_bListening = 1;
  return true;
}

bool CServiceMgr::ChangeHandler(int, CEventPayload* payload) {
  const auto* instance = dynamic_cast<const CWmiObject*>(payload);
  if (!instance) return false;
  const CEventValues values = ServiceEventValues(*instance);
  const std::wstring state = values[kStateValue].value_or(L"");
  int eventCode;
  if (WideCompareNoCase(state, L"Running", SIZE_MAX) == 0) eventCode = 0;
  else if (WideCompareNoCase(state, L"Stopped", SIZE_MAX) == 0) eventCode = 1;
  else return false;  // pending, paused: nothing is matched or counted
  return MatchAndFire(eventCode, KIND_SERVICE, kPlaceholders, values, 1);
}

bool CServiceMgr::ReportFiring(const CTriggerRule&, int, const CEventValues& values, const CExpandedCommand& command) {
  const std::wstring stamp = FormatLogTimestamp();
  const std::wstring name = values.size() > kNameValue && values[kNameValue] ? *values[kNameValue] : std::wstring();
  const std::wstring state = values.size() > kStateValue && values[kStateValue] ? *values[kStateValue] : std::wstring();
  const int pid = static_cast<int>(getpid());
  LogLine(L"INFO\t%s\t%d\tThe %s service is %s", stamp, pid, name, state);
  SetNotifyText(L"INFO %s The %s service is %s", stamp, name, state);
  LogLine(L"INFO\t%s\t%d\tExecuting: %s", stamp, pid, command.m_strLine);
  return true;
}

std::vector<std::wstring> CServiceMgr::EnumerateNames() {
  std::vector<std::wstring> names;
  std::vector<CWmiObject> services;
  const CWmiServices* cimv2 = m_pWmi ? m_pWmi->Cimv2Services() : nullptr;
  if (!cimv2 || cimv2->ExecQuery(L"WQL", kNamesQuery, services) != WBEM_S_NO_ERROR) return names;
  names.reserve(services.size());
  for (const CWmiObject& s : services) {
    const CWmiValue* name = s.Get(L"Name");
    const CWmiValue* manager = s.Get(L"ServiceManager");
    std::wstring entry = name ? WmiStringText(*name) : std::wstring();
    // A user unit's entry is its name and the mark; the page offers the
    // name alone when it is chosen.
    if (manager && WmiStringText(*manager) == kUserManagerText)
      entry += kEnumeratedPairSeparator + std::wstring(kUserServiceMark);
    names.push_back(std::move(entry));
  }
  return names;
}

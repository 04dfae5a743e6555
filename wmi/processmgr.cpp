// Process triggers: subscriptions, the kind's table, the name list.
#include "wmi/processmgr.h"

#include "log/activitylog.h"
#include "platform/textconv.h"
#include "wmi/eventvalues.h"
#include "wmi/providers/provider_proc.h"
#include "wmi/wmiconnection.h"

namespace {
// Starts two sources of process events as the rules need them: a monitor thread for rules of types
// 2 and 3, and a pair of WMI subscriptions for the others. ChangeHandler receives an event as a
// process instance, ProcessEventValues flattens it into eight slots, and the base's MatchAndFire
// takes it from there; ReportFiring writes the log lines and the notification text. StopListening
// here ends only the monitor, and m_bListening keeps a later StartListening from subscribing
// twice.
constexpr const wchar_t* kCreationQuery =
    L"SELECT * FROM __InstanceCreationEvent WITHIN 10 WHERE TargetInstance ISA 'Win32_Process'";
// A deletion event's TargetInstance is the process as it last was, so its name and pid are still
// there to match and report.
constexpr const wchar_t* kDeletionQuery =
    L"SELECT * FROM __InstanceDeletionEvent WITHIN 10 WHERE TargetInstance ISA 'Win32_Process'";
constexpr const wchar_t* kNamesQuery = L"SELECT Caption FROM win32_process";

}  // namespace

CWmiInterest StartEndInterest(const CRuleList& rules) {
  CWmiInterest interest;
  interest.all = false;
  interest.property = L"Name";
  for (const auto& rule : rules) {
    if (rule->m_nKind != KIND_PROCESS || rule->m_bDeleted || (rule->m_nType != 0 && rule->m_nType != 1)) continue;
    const std::string& name = rule->m_strField[0];
    if (name.empty() || (rule->m_nOption & OPT_REGEX_BASE)) interest.all = true;
    else interest.values.push_back(Utf8ToWide(name));
  }
  return interest;
}

constinit const CKindTable<CProcessMgr::kValueCount> CProcessMgr::kTable(
    {
        {L"%NAME%", L"Name"},
        {L"%PATH%", L"ExecutablePath"},
        {L"%CMDLINE%", L"CommandLine"},
        {L"%CAPTION%", L"Caption"},
        {L"%PID%", L"ProcessId", ValueForm::Number},
        {L"%ParentPID%", L"ParentProcessId", ValueForm::Number},
        {L"%CREATED%", L"CreationDate"},
        {L"%TERMINATED%", L"TerminationDate", ValueForm::Variant},
    },
    // The event word by the rule's type.
    {.text = L"%s process %s.",
     .args = {0, CFiringLine::kEventWord, CFiringLine::kNone},
     .words = {L"started", L"was terminated", L"stopped responing", L"uses all available CPU"},
     .wordByType = true});

CEventValues ProcessEventValues(const CWmiObject& instance) {
  return InstanceEventValues(instance, CProcessMgr::kTable.rows);
}

CProcessMgr::CProcessMgr(COrvaneCore* app, CWmiConnection* wmi) : CTriggerMgr(app, &kTable.firing), m_pWmi(wmi) {}

CProcessMgr::~CProcessMgr() = default;  // the monitor stops itself

bool CProcessMgr::StartListening() {
  // At most one monitor runs: one still running from an earlier call is
  // stopped before the rules are read again.
  m_pMonitor.reset();
  int count = m_pApp->m_nRuleCount[KIND_PROCESS];
  std::vector<CMonitorRule> monitorRules;
  for (const auto& rule : m_pApp->m_rules) {
    if (rule->m_nKind != KIND_PROCESS || (rule->m_nType != 2 && rule->m_nType != 3)) continue;
    monitorRules.push_back(CMonitorRule{rule->m_strField[0], rule->m_nOption, rule->m_nType});
    --count;
  }
  if (!monitorRules.empty()) {
    m_pMonitor = std::make_unique<CProcessMonitor>(m_pApp, std::move(monitorRules));
    m_pMonitor->Start();
  }
  CWmiServices* cimv2 = m_pWmi ? m_pWmi->Cimv2Services() : nullptr;
  // Subscriptions outlive a reload of the rules; what they hurry for is the
  // rules' of now.
  if (cimv2) cimv2->SetInterest(L"Win32_Process", StartEndInterest(m_pApp->m_rules));
  if (count <= 0 || m_bListening) return true;

  if (!cimv2 || cimv2->ExecNotificationQueryAsync(L"WQL", kCreationQuery, m_pWmi->CreationSink()) != WBEM_S_NO_ERROR ||
      cimv2->ExecNotificationQueryAsync(L"WQL", kDeletionQuery, m_pWmi->DeletionSink()) != WBEM_S_NO_ERROR) {
    LogInfo(L"Failed to init process listener. Process triggers won't fire.");
    return false;
  }
  m_bListening = 1;
  const bool kernel = KernelProcessEventsAvailable();
  // The kernel's starts are handed to this thread, which runs their
  // commands: on a busy machine it must not wait behind the others, no more
  // than the listener that hands them over (the commands start at the usual
  // priority).
  if (kernel) RaiseCurrentThreadPriority();
  LogInfo(kernel
              ? L"Process starts and ends are heard from the kernel as they happen."
              : L"Process starts and ends are looked for once a second (without root the kernel does not tell of "
                L"them): processes shorter than about a second may be missed.");
  return true;
}

bool CProcessMgr::ChangeHandler(int eventCode, CEventPayload* payload) {
  const auto* instance = dynamic_cast<const CWmiObject*>(payload);
  if (!instance) return false;
  const CEventValues values = ProcessEventValues(*instance);
  // A script started by its path is known by the script's name as well;
  // %NAME% stays its program's.
  const CWmiValue* script = instance->Get(L"ScriptName");
  if (!script || !script->String() || script->String()->empty())
    return MatchAndFire(eventCode, KIND_PROCESS, kTable.placeholders.data(), values, 1);
  CEventValues byScript = values;
  byScript[0] = *script->String();
  return MatchAndFire(eventCode, KIND_PROCESS, kTable.placeholders.data(), values, 1, &byScript);
}

bool CProcessMgr::StopListening() {
  // The caller has set ShutdownEvent or SettingsChangeEvent; the monitor
  // ends at the latest after its current pass.
  if (m_pMonitor) {
    // Join does not set the monitor's own stop event, so without one of those two events it would
    // block for good.
    m_pMonitor->Join();
    m_pMonitor.reset();
  }
  return true;
}

std::vector<std::wstring> CProcessMgr::EnumerateNames() {
  std::vector<std::wstring> names;
  std::vector<CWmiValue> list;
  if (!m_pWmi || !QueryPropertyList(m_pWmi->Cimv2Services(), kNamesQuery, L"Caption", list)) return names;
  for (const CWmiValue& v : list) names.push_back(WmiStringText(v));
  return names;
}

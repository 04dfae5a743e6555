// Event-log triggers: one subscription per log, the table of the 15 values
// and the list of event sources.
#include "wmi/eventlogmgr.h"

#include "log/activitylog.h"
#include "wmi/eventvalues.h"
#include "wmi/wmiconnection.h"
#include "wmi/wqlparser.h"

namespace {
constexpr const wchar_t* kLogNamesQuery = L"SELECT LogfileName FROM win32_NTEventLogFile";
// Ends inside its WHERE clause on purpose: StartListening appends an AND term that narrows each
// subscription to one log.
constexpr const wchar_t* kCreationQuery =
    L"SELECT * FROM __InstanceCreationEvent WITHIN 10 WHERE TargetInstance ISA 'win32_NTLogEvent'";
// EventSources returns its pairs in this order.
constexpr const wchar_t* kSourceLogs[] = {L"Application", L"Security", L"System"};

constexpr ValueForm S = ValueForm::Text, N = ValueForm::Number;
}  // namespace

// A row's position is the index of its value. ChangeHandler matches the first kMatchCount rows, 0
// to 4, against the rule's strings, so moving a row among or into them changes what existing rules
// match. The 0 in args puts value 0, the log name, into the firing line's %s.
constinit const CKindTable<CEventLogMgr::kValueCount> CEventLogMgr::kTable({
    {L"%LOGFILE%", L"Logfile", S},
    {L"%SOURCENAME%", L"SourceName", S},
    {L"%TYPE%", L"Type", S},
    {L"%MESSAGE%", L"Message", S},
    {L"%EVENTIDENTIFIER%", L"EventIdentifier", N},
    {L"%CATEGORYSTRING%", L"CategoryString", ValueForm::TextAlways},
    {L"%CATEGORY%", L"Category", N},
    {L"%COMPUTERNAME%", L"ComputerName", S},
    {L"%DATA%", L"Data", ValueForm::Bytes},
    {L"%EVENTCODE%", L"EventCode", N},
    {L"%RECORDNUMBER%", L"RecordNumber", N},
    {L"%TIMEGENERATED%", L"TimeGenerated", S},
    {L"%TIMEWRITTEN%", L"TimeWritten", S},
    {L"%EVENTTYPE%", L"EventType", N},
    {L"%USER%", L"User", ValueForm::TextAlways},
}, {.text = L"A matching EventLog entry was written in the %s log",
     .args = {0, CFiringLine::kNone, CFiringLine::kNone}});

CEventValues EventLogEventValues(const CWmiObject& instance) {
  return InstanceEventValues(instance, CEventLogMgr::kTable.rows);
}

CEventLogMgr::CEventLogMgr(COrvaneCore* app, CWmiConnection* wmi) : CTriggerMgr(app, &kTable.firing), m_pWmi(wmi) {}

bool CEventLogMgr::LoadRules(CIniFile& ini, int allUsers, int kind) { return LoadEventLogRules(ini, allUsers, kind); }

bool CEventLogMgr::SaveRules(CIniFile& ini, int allUsers, int kind) { return SaveEventLogRules(ini, allUsers, kind); }

bool CEventLogMgr::StartListening() {
  // With no event-log rules nothing is subscribed, yet the call succeeds. The m_bListening test
  // keeps a repeated call from subscribing to each log twice, which would report an entry more
  // than once.
  if (m_bListening || m_pApp->m_nRuleCount[KIND_EVENTLOG] == 0) return true;
  CWmiServices* cimv2 = m_pWmi ? m_pWmi->Cimv2Services() : nullptr;
  if (!cimv2) {
    LogInfo(L"Failed to init Event log listener. Event log triggers won't fire.");
    // m_bListening stays unset here, so a later call tries again.
    return false;
  }
  std::vector<CWmiValue> logs;
  if (QueryPropertyList(cimv2, kLogNamesQuery, L"LogfileName", logs)) {
    for (const CWmiValue& v : logs) {
      const std::wstring log = WmiStringText(v);
      if (log.empty()) continue;
      // The log name comes from a query result, so it goes through WqlStringLiteral instead of
      // being pasted between quotes.
      const std::wstring query = std::wstring(kCreationQuery) + L" AND TargetInstance.Logfile=" + WqlStringLiteral(log);
      // A log that refuses its subscription is only logged; the loop goes on with the others.
      if (cimv2->ExecNotificationQueryAsync(L"WQL", query, m_pWmi->CreationSink()) == WBEM_S_NO_ERROR)
        LogInfo(L"Added watch on the " + log + L" log.");
      else
        LogInfo(L"Failed to add watch on the " + log + L" log.");
    }
  }
  m_bListening = 1;
  return true;
}

bool CEventLogMgr::ChangeHandler(int eventCode, CEventPayload* payload) {
  LogInfo(L"In CEventLogMgr::ChangeHandler");
  // The cast gives null for a null payload as well as for one of another type, and neither fires a
  // rule.
  const auto* instance = dynamic_cast<const CWmiObject*>(payload);
  if (!instance) return false;
  // All 15 values go along for the placeholders, but only the first five are compared with the
  // rule.
  return MatchAndFire(eventCode, KIND_EVENTLOG, kTable.placeholders.data(), EventLogEventValues(*instance), kMatchCount);
}

std::vector<std::pair<std::wstring, std::wstring>> CEventLogMgr::EventSources() const {
  std::vector<std::pair<std::wstring, std::wstring>> out;
  CWmiServices* cimv2 = m_pWmi ? m_pWmi->Cimv2Services() : nullptr;
  if (!cimv2) return out;
  for (const wchar_t* log : kSourceLogs) {
    std::vector<CWmiObject> files;
    // Asks for one log by its key: the journal provider adds Sources when it looks up a single log
    // by LogfileName. The names come from kSourceLogs and hold no quote, so they need no escaping.
    const std::wstring query =
        std::wstring(L"SELECT Sources FROM win32_NTEventLogFile WHERE LogfileName='") + log + L"'";
    // A log whose query fails is left out, and the remaining logs are still listed.
    if (cimv2->ExecQuery(L"WQL", query, files) != WBEM_S_NO_ERROR) continue;
    for (const CWmiObject& f : files) {
      const CWmiValue* sources = f.Get(L"Sources");
      if (!sources || !sources->ObjectArray()) continue;
      for (const CWmiObjectRef& s : *sources->ObjectArray()) {
        // Null references and sources without a text Name are skipped.
        const CWmiValue* name = s ? s->Get(L"Name") : nullptr;
        if (name && name->String()) out.emplace_back(*name->String(), log);
      }
    }
  }
  return out;
}

std::vector<std::wstring> CEventLogMgr::EnumerateNames() {
  std::vector<std::wstring> names;
  // Source and log, as the settings page lists them.
  for (auto& [source, log] : EventSources()) names.push_back(source + kEnumeratedPairSeparator + log);
  return names;
}

// Event-log triggers: one subscription per log, the 15 values, firing
// reports and the list of event sources.
#include "wmi/eventlogmgr.h"

#include <unistd.h>

#include "engine/command.h"
#include "log/activitylog.h"
#include "platform/wformat.h"
#include "wmi/wmiconnection.h"
#include "wmi/wqlparser.h"

namespace {
constexpr const wchar_t* kLogNamesQuery = L"SELECT LogfileName FROM win32_NTEventLogFile";
constexpr const wchar_t* kCreationQuery =
    L"SELECT * FROM __InstanceCreationEvent WITHIN 10 WHERE TargetInstance ISA 'win32_NTLogEvent'";
constexpr const wchar_t* kSourceLogs[] = {L"Application", L"Security", L"System"};

enum class TextForm { String, Number, Bytes };
constexpr TextForm kForms[CEventLogMgr::kValueCount] = {
    TextForm::String, TextForm::String, TextForm::String, TextForm::String, TextForm::Number,
    TextForm::String, TextForm::Number, TextForm::String, TextForm::Bytes,  TextForm::Number,
    TextForm::Number, TextForm::String, TextForm::String, TextForm::Number, TextForm::String,
};
constexpr int kCategoryString = 5;
constexpr int kUser = 14;

// The byte array as hexadecimal digits, two per byte; empty when null.
std::wstring BytesText(const CWmiValue& v) {
  static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  std::wstring out;
  if (const CWmiBytes* b = v.Bytes()) {
    out.reserve(b->size() * 2);
    for (uint8_t x : *b) {
      out += kDigits[x >> 4];
      out += kDigits[x & 15];
    }
  }
  return out;
}
}  // namespace

const wchar_t* const CEventLogMgr::kPlaceholders[kValueCount] = {
    L"%LOGFILE%",      L"%SOURCENAME%",   L"%TYPE%",         L"%MESSAGE%",   L"%EVENTIDENTIFIER%",
    L"%CATEGORYSTRING%", L"%CATEGORY%",   L"%COMPUTERNAME%", L"%DATA%",      L"%EVENTCODE%",
    L"%RECORDNUMBER%", L"%TIMEGENERATED%", L"%TIMEWRITTEN%", L"%EVENTTYPE%", L"%USER%",
};
const wchar_t* const CEventLogMgr::kProperties[kValueCount] = {
    L"Logfile",        L"SourceName",    L"Type",         L"Message",     L"EventIdentifier",
    L"CategoryString", L"Category",      L"ComputerName", L"Data",        L"EventCode",
    L"RecordNumber",   L"TimeGenerated", L"TimeWritten",  L"EventType",   L"User",
};

CEventValues EventLogEventValues(const CWmiObject& instance) {
  // The names with their lengths, measured once: this runs for every entry.
  static const std::vector<std::wstring_view> names(CEventLogMgr::kProperties,
                                                    CEventLogMgr::kProperties + CEventLogMgr::kValueCount);
  CEventValues values(CEventLogMgr::kValueCount);
  for (const CWmiObject::Property& p : instance.Properties()) {
    for (int i = 0; i < CEventLogMgr::kValueCount; ++i) {
      if (!WmiNameEquals(p.first, names[size_t(i)])) continue;
      switch (kForms[i]) {
        case TextForm::String: values[size_t(i)] = WmiStringText(p.second); break;
        case TextForm::Number: values[size_t(i)] = WmiNumberText(p.second); break;
        case TextForm::Bytes: values[size_t(i)] = BytesText(p.second); break;
      }
      break;
    }
  }
  if (!values[kCategoryString]) values[kCategoryString] = std::wstring();
  if (!values[kUser]) values[kUser] = std::wstring();
  return values;
}

CEventLogMgr::CEventLogMgr(COrvaneCore* app, CWmiConnection* wmi) : CTriggerMgr(app), m_pWmi(wmi) {}

bool CEventLogMgr::LoadRules(CIniFile& ini, int allUsers, int kind) { return LoadEventLogRules(ini, allUsers, kind); }

bool CEventLogMgr::SaveRules(CIniFile& ini, int allUsers, int kind) { return SaveEventLogRules(ini, allUsers, kind); }

bool CEventLogMgr::StartListening() {
  if (m_bListening || m_pApp->m_nRuleCount[KIND_EVENTLOG] == 0) return true;
  CWmiServices* cimv2 = m_pWmi ? m_pWmi->Cimv2Services() : nullptr;
  if (!cimv2) {
    LogInfo(L"Failed to init Event log listener. Event log triggers won't fire.");
    return false;
  }
  std::vector<CWmiValue> logs;
  if (QueryPropertyList(cimv2, kLogNamesQuery, L"LogfileName", logs)) {
    for (const CWmiValue& v : logs) {
      const std::wstring log = WmiStringText(v);
      if (log.empty()) continue;
      const std::wstring query = std::wstring(kCreationQuery) + L" AND TargetInstance.Logfile=" + WqlStringLiteral(log);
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
  const auto* instance = dynamic_cast<const CWmiObject*>(payload);
  if (!instance) return false;
  return MatchAndFire(eventCode, KIND_EVENTLOG, kPlaceholders, EventLogEventValues(*instance), kMatchCount);
}

bool CEventLogMgr::ReportFiring(const CTriggerRule&, int, const CEventValues& values, const CExpandedCommand& command) {
  const std::wstring stamp = FormatLogTimestamp();
  const std::wstring log = !values.empty() && values[0] ? *values[0] : std::wstring();
  const int pid = static_cast<int>(getpid());
  LogLine(L"INFO\t%s\t%d\tA matching EventLog entry was written in the %s log", stamp, pid, log);
  SetNotifyText(L"INFO %s A matching EventLog entry was written in the %s log", stamp, log);
  LogLine(L"INFO\t%s\t%d\tExecuting: %s", stamp, pid, command.m_strLine);
  return true;
}

std::vector<std::pair<std::wstring, std::wstring>> CEventLogMgr::EventSources() const {
  std::vector<std::pair<std::wstring, std::wstring>> out;
  CWmiServices* cimv2 = m_pWmi ? m_pWmi->Cimv2Services() : nullptr;
  if (!cimv2) return out;
  for (const wchar_t* log : kSourceLogs) {
    std::vector<CWmiObject> files;
    const std::wstring query =
        std::wstring(L"SELECT Sources FROM win32_NTEventLogFile WHERE LogfileName='") + log + L"'";
    if (cimv2->ExecQuery(L"WQL", query, files) != WBEM_S_NO_ERROR) continue;
    for (const CWmiObject& f : files) {
      const CWmiValue* sources = f.Get(L"Sources");
      if (!sources || !sources->ObjectArray()) continue;
      for (const CWmiObjectRef& s : *sources->ObjectArray()) {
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

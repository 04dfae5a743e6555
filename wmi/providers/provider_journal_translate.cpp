// The journal's translators: an entry's fields to its log and its
// `win32_NTLogEvent` instance.
#include "wmi/providers/provider_journal_translate.h"

#include "log/activitylog.h"
#include "platform/textconv.h"
#include "wmi/providers/provider_proc.h"

namespace {

// Indexed by the numeric value of JournalLog, so the order must stay that of its enumerators.
constexpr const wchar_t* kLogNames[kJournalLogCount] = {L"Application", L"Security", L"System"};
// An entry without PRIORITY is taken as informational, one without
// SYSLOG_FACILITY as a user program's (the kernel's when it came from it).
constexpr int kDefaultPriority = 6;
constexpr int kFacilityUser = 1;
constexpr int kFacilityKern = 0;
constexpr int kFacilityDaemon = 3;
constexpr int kFacilityAuth = 4;
constexpr int kFacilityAuthpriv = 10;

// Indexed by facility number. FacilityOf keeps its result within 0 to 23, which lets
// NtLogEventFromEntry index this table without a check of its own.
constexpr const wchar_t* kFacilityNames[24] = {
    L"kern",   L"user",   L"mail",   L"daemon", L"auth",   L"syslog", L"lpr",    L"news",
    L"uucp",   L"cron",   L"authpriv", L"ftp", L"ntp",    L"security", L"console", L"solaris-cron",
    L"local0", L"local1", L"local2", L"local3", L"local4", L"local5", L"local6", L"local7",
};

// A small decimal field; `fallback` when absent, malformed or out of range.
int SmallNumber(const std::string* text, int low, int high, int fallback) {
  // Nine digits stay below 1,000,000,000, so the sum in the loop cannot overflow an int. Leading
  // zeros count towards the nine.
  if (!text || text->empty() || text->size() > 9) return fallback;
  int v = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return fallback;
    v = v * 10 + (c - '0');
  }
  return v < low || v > high ? fallback : v;
}

bool ParseUnsigned(const std::string* text, uint64_t& out) {
  // Nineteen digits stay below 10^19, which fits in 64 bits. On false `out` is left as it was, so
  // a caller can preset it with a default.
  if (!text || text->empty() || text->size() > 19) return false;
  uint64_t v = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  out = v;
  return true;
}

bool Equals(const std::string* text, std::string_view want) { return text && *text == want; }

int FacilityOf(const CJournalEntry& e) {
  const bool kernel = Equals(e.Field("_TRANSPORT"), "kernel");
  return SmallNumber(e.Field("SYSLOG_FACILITY"), 0, 23, kernel ? kFacilityKern : kFacilityUser);
}

// Text a reader can take as a message: valid UTF-8 without control
// characters other than tab, line feed and carriage return. Anything else
// is binary, as the journal itself judges a MESSAGE field.
bool IsTextMessage(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // Bytes from 0x80 up pass here and are left to the sequence check below.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return false;
    const size_t n = Utf8SequenceLength(bytes, i);
    // Stepping on with a length of zero would leave `i` in place and loop forever.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::wstring WmiTimeOfUsec(uint64_t usec) {
  // Splits into whole seconds and the rest: 1700000000250000 gives 1700000000 s and 250000 µs.
  return WmiDateTimeOf(static_cast<int64_t>(usec / 1000000), static_cast<uint32_t>(usec % 1000000));
}

CWmiValue StringOrNull(const std::string* text) { return text ? CWmiValue(Utf8ToWide(*text)) : CWmiValue::Null(); }

}  // namespace

const std::string* CJournalEntry::Field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.first == name) return &f.second;
  return nullptr;
}

bool CJournalEntry::AddDatum(std::string_view datum) {
  // Splits at the first "=", so a value may hold more of them: "MESSAGE=a=b" gives the name
  // "MESSAGE" and the value "a=b". An empty value is accepted.
  const size_t eq = datum.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  fields.emplace_back(std::string(datum.substr(0, eq)), std::string(datum.substr(eq + 1)));
  return true;
}

bool IsOrvaneEntry(const CJournalEntry& entry) {
  const std::string* id = entry.Field("MESSAGE_ID");
  return id && (*id == kJournalFiringId || *id == kJournalCommandEndId || *id == kJournalErrorId);
}

const wchar_t* JournalLogName(JournalLog log) {
  const int i = static_cast<int>(log);
  return i >= 0 && i < kJournalLogCount ? kLogNames[i] : L"";
}

JournalLog JournalLogOf(const CJournalEntry& e) {
  const int facility = FacilityOf(e);
  const std::string* transport = e.Field("_TRANSPORT");
  // Tested before the System rules, so a service's authpriv entry goes to Security although its
  // unit ends in ".service".
  if (facility == kFacilityAuth || facility == kFacilityAuthpriv || Equals(transport, "audit"))
    return JournalLog::Security;
  if (Equals(transport, "kernel") || facility == kFacilityKern || facility == kFacilityDaemon)
    return JournalLog::System;
  // A system service's entry (a login session's scope or a user's own
  // service manager is not one).
  const std::string* unit = e.Field("_SYSTEMD_UNIT");
  if (unit && !e.Field("_SYSTEMD_USER_UNIT") && unit->size() > 8 &&
      unit->compare(unit->size() - 8, 8, ".service") == 0 && unit->rfind("user@", 0) != 0)
    return JournalLog::System;
  return JournalLog::Application;
}

CWmiObject NtLogEventFromEntry(const CJournalEntry& e, int32_t recordNumber, const CUserNameLookup& userName) {
  const JournalLog log = JournalLogOf(e);
  const int priority = SmallNumber(e.Field("PRIORITY"), 0, 7, kDefaultPriority);
  const int facility = FacilityOf(e);
  // Syslog's combined number: daemon (3) at warning (4) gives 28. The highest is 23 * 8 + 7 = 191,
  // so it never reaches the severity bits joined to it below.
  const int32_t eventCode = facility * 8 + priority;
  // Severity sits in the top two bits: 01 informational, 10 warning, 11 error. Event code 28 as a
  // warning gives 0x8000001C, which is negative once cast to int32_t, as errors are too.
  uint32_t severity = 0x40000000u;
  if (priority <= 3) severity = 0xC0000000u;
  else if (priority == 4) severity = 0x80000000u;
  const int32_t identifier = static_cast<int32_t>(severity | static_cast<uint32_t>(eventCode));

  const wchar_t* type = L"Information";
  int32_t eventType = 3;
  if (log == JournalLog::Security) {
    // Security entries are audits only, and a warning already counts as a failure. The
    // identifier's severity still follows the priority alone.
    if (priority <= 4) type = L"Failure audit", eventType = 5;
    else type = L"Success audit", eventType = 4;
  } else if (priority <= 3) {
    type = L"Error", eventType = 1;
  } else if (priority == 4) {
    type = L"Warning", eventType = 2;
  }

  const std::string* source = e.Field("SYSLOG_IDENTIFIER");
  // Used only when the identifier is absent; one that is present but empty is kept.
  if (!source) source = e.Field("_COMM");
  const std::string* message = e.Field("MESSAGE");
  CWmiValue data = CWmiValue::Null();
  // Data is filled for binary messages only, while Message below is set from the same bytes either
  // way.
  if (message && !IsTextMessage(*message)) data = CWmiBytes(message->begin(), message->end());

  uint64_t generated = e.realtimeUsec;
  // A missing or malformed source time leaves the journal's own time in place, so TimeGenerated
  // then equals TimeWritten.
  ParseUnsigned(e.Field("_SOURCE_REALTIME_TIMESTAMP"), generated);
  CWmiValue user = CWmiValue::Null();
  uint64_t uid = 0;
  // The range test comes before the narrowing cast, which would turn 4294967296 into uid 0. A uid
  // without a name, or a call without a lookup function, yields the number as text.
  if (ParseUnsigned(e.Field("_UID"), uid) && uid <= 0xffffffffu) {
    std::wstring name = userName ? userName(static_cast<uint32_t>(uid)) : std::wstring();
    user = name.empty() ? CWmiValue(std::to_wstring(uid)) : CWmiValue(std::move(name));
  }

  CWmiObject o(kNtLogEventClass);
  o.Put(L"Category", int32_t(facility));
  o.Put(L"CategoryString", std::wstring(kFacilityNames[facility]));
  o.Put(L"ComputerName", StringOrNull(e.Field("_HOSTNAME")));
  o.Put(L"Data", std::move(data));
  o.Put(L"EventCode", eventCode);
  o.Put(L"EventIdentifier", identifier);
  o.Put(L"EventType", eventType);
  o.Put(L"Logfile", std::wstring(JournalLogName(log)));
  o.Put(L"Message", StringOrNull(message));
  o.Put(L"RecordNumber", recordNumber);
  o.Put(L"SourceName", StringOrNull(source));
  o.Put(L"TimeGenerated", WmiTimeOfUsec(generated));
  o.Put(L"TimeWritten", WmiTimeOfUsec(e.realtimeUsec));
  o.Put(L"Type", std::wstring(type));
  o.Put(L"User", std::move(user));
  return o;
}

CWmiObject NtEventLogFileOf(JournalLog log) {
  CWmiObject o(kNtEventLogFileClass);
  o.Put(L"LogfileName", std::wstring(JournalLogName(log)));
  o.Put(L"Name", std::wstring(JournalLogName(log)));
  return o;
}

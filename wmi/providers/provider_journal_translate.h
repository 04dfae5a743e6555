// The journal's entries as `win32_NTLogEvent` instances and its logs as
// `win32_NTEventLogFile`: the translators of the journal source
// (provider_journal.h). They take an entry's fields as bytes, so entries are
// test fixtures (tests/wmi/journal_test.cpp, tests/fuzz/journalentry_fuzz.cpp).
// The journal has three logs: Security (syslog facility auth or authpriv, or
// the audit transport), System (the kernel transport, facility kern or
// daemon, or a system service) and Application (the rest).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wmi/wmiobject.h"

inline constexpr wchar_t kNtLogEventClass[] = L"win32_NTLogEvent";
inline constexpr wchar_t kNtEventLogFileClass[] = L"win32_NTEventLogFile";

// One journal entry: its fields as stored ("MESSAGE" → bytes, which may be
// binary), in the order read, and the time the journal wrote it.
struct CJournalEntry {
  std::vector<std::pair<std::string, std::string>> fields;
  uint64_t realtimeUsec = 0;

  // The first value of the field, null when the entry has none.
  const std::string* Field(std::string_view name) const;
  // Adds one "FIELD=value" datum as sd-journal hands it out; false (and
  // nothing added) when it holds no "=" or an empty name.
  bool AddDatum(std::string_view datum);
};

// One of the entries Orvane writes for its firings, command ends and errors
// (log/activitylog.h): never an event, or a rule that matches it would fire
// on its own firing's entry again and again.
bool IsOrvaneEntry(const CJournalEntry& entry);

enum class JournalLog { Application = 0, Security = 1, System = 2 };
inline constexpr int kJournalLogCount = 3;
// "Application", "Security", "System".
const wchar_t* JournalLogName(JournalLog log);
JournalLog JournalLogOf(const CJournalEntry& entry);

// The user name of a uid, empty when it has none.
using CUserNameLookup = std::function<std::wstring(uint32_t uid)>;

// The `win32_NTLogEvent` instance of an entry with its log's record number.
// Every property is present, null where the entry has nothing for it.
CWmiObject NtLogEventFromEntry(const CJournalEntry& entry, int32_t recordNumber, const CUserNameLookup& userName);

// The instance of one log.
CWmiObject NtEventLogFileOf(JournalLog log);

// CJournalProvider: `win32_NTLogEvent` and `win32_NTEventLogFile` from the
// systemd journal. The journal has three logs: Security (syslog facility
// auth or authpriv, or the audit transport), System (the kernel transport,
// facility kern or daemon, or a system service) and Application (the rest).
//
// `win32_NTLogEvent` is a stream class: the journal is far too long to
// enumerate and compare, and its entries are only ever added, so a
// subscription opens a stream at the journal's tail and is handed every
// entry journald received after that, in journal order. One reader thread
// owns the sd_journal handle: it waits on the journal's descriptor (woken
// by writes, rotations and vacuums), reads each new entry once, turns it
// into an instance and appends it to every stream opened before the entry
// was received, then raises the change signal. sd-journal keeps its place
// across rotated and removed files, so an entry that was still there to be
// read is never lost. The handle keeps mapped whatever it read of the
// files, so now and then the reader replaces it with a fresh one at the
// cursor of the last entry read.
//
// The translators below take an entry's fields as bytes, so entries are
// test fixtures; the reader is the thin adapter over sd-journal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wmi/provider.h"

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

// The (source, log) pairs of the journal's event sources; see
// CJournalProvider::EventSources.
using CEventSourceList = std::vector<std::pair<std::wstring, std::wstring>>;

class CJournalProvider : public CWmiProvider {
 public:
  // The reader's handle is replaced after this many entries: reading maps
  // about 500 bytes of journal an entry, so this keeps that to 250 kB over
  // the fixed cost of a fresh handle's seek (some 64 kB per entry array it
  // walks, about 1 MB in a large file); the open and seek come at most a
  // few times a second even on a busy machine.
  static constexpr uint64_t kReopenEntries = 500;

  // `securityVisible`: whether this process may see the Security log (it
  // may read the system journal); without it Security entries are dropped.
  // `reopenEntries`: entries read on one journal handle (tests make it small).
  explicit CJournalProvider(bool securityVisible, uint64_t reopenEntries = kReopenEntries);
  ~CJournalProvider() override;
  CJournalProvider(const CJournalProvider&) = delete;
  CJournalProvider& operator=(const CJournalProvider&) = delete;

  std::vector<CWmiClassInfo> Classes() const override;
  // `win32_NTEventLogFile`: the three logs, false when the journal cannot
  // be opened. `win32_NTLogEvent` cannot be enumerated (false).
  bool Enumerate(const std::wstring& className, std::vector<CWmiObjectRef>& out) override;
  // `win32_NTEventLogFile` by `LogfileName`, with `Sources`: one embedded
  // object per event source of that log, whose `Name` is the source.
  bool Lookup(const std::wstring& className, const std::wstring& keyText, CWmiObject& out) override;
  std::unique_ptr<CWmiStream> OpenStream(const std::wstring& className) override;
  void SetChangeSignal(std::function<void()> signal) override;

  // The sources that have written to each log, in log order (Application,
  // Security, System), sorted by name within a log: the distinct
  // SYSLOG_IDENTIFIER values of the journal, each placed in the logs of its
  // most recent entries (at most kSourceSampleEntries of them), so that the
  // list costs one look per source rather than a read of the whole journal.
  static constexpr int kSourceSampleEntries = 64;
  CEventSourceList EventSources() const;

  // Entries read by the reader thread since it started (benchmarks, tests).
  uint64_t EntriesRead() const;
  // Times the reader has replaced its journal handle (tests).
  uint64_t Reopens() const;

 private:
  class CReader;
  class CStream;
  std::shared_ptr<CReader> m_pReader;
};

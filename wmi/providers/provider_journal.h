// CJournalProvider: `win32_NTLogEvent` and `win32_NTEventLogFile` from the
// systemd journal, the journal's source; its translators (entry fields to
// instances) are in provider_journal_translate.h.
//
// `win32_NTLogEvent` is a stream class: the journal is far too long to
// enumerate and compare, and its entries are only ever added, so a
// subscription opens a stream at the journal's tail and is handed every
// entry journald received after that, in journal order. One reader thread
// (a CSourceWorker: it runs from the change signal's start to its Stop)
// owns the sd_journal handle: it waits on the journal's descriptor (woken
// by writes, rotations and vacuums), reads each new entry once, turns it
// into an instance and appends it to every stream opened before the entry
// was received, then raises the change signal. sd-journal keeps its place
// across rotated and removed files, so an entry that was still there to be
// read is never lost. The handle keeps mapped whatever it read of the
// files, so now and then the reader replaces it with a fresh one at the
// cursor of the last entry read (after so many entries or bytes, and once
// the journal has been quiet for a second after entries).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "wmi/provider.h"
#include "wmi/providers/provider_journal_translate.h"

// The (source, log) pairs of the journal's event sources; see
// CJournalProvider::EventSources.
using CEventSourceList = std::vector<std::pair<std::wstring, std::wstring>>;

class CJournalProvider : public CWmiProvider {
 public:
  // The reader's handle is replaced after this many entries: reading maps
  // about 600 bytes of journal an entry (the kernel maps 64 kB around each
  // page read, so in steps of 64 kB), and a fresh handle found near the
  // tail costs some 50 us, which is little beside reading the entries.
  // A fresh handle holds the file's first objects, one 64 kB step per
  // entry array of the file (one more each time the file's entries double)
  // and its tail, some 300 to 600 kB.
  static constexpr uint64_t kReopenEntries = 128;
  // sd-journal keeps every page of a journal file it has touched mapped
  // until it closes the file, so a handle that follows a growing journal
  // grows with it: the reader also takes a fresh one once it has read this
  // many bytes of entries on the old, so that a few large messages do not
  // hold megabytes either.
  static constexpr uint64_t kReopenBytes = 64 * 1024;

  // `securityVisible`: whether this process may see the Security log (it
  // may read the system journal); without it Security entries are dropped.
  // `reopenEntries`, `reopenBytes`: what is read on one journal handle
  // (tests make them small, the mapping benchmark large).
  explicit CJournalProvider(bool securityVisible, uint64_t reopenEntries = kReopenEntries,
                            uint64_t reopenBytes = kReopenBytes);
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
  // False once the reader's thread has ended on its own, until the signal
  // is cleared.
  bool Reachable(const std::wstring& className) override;
  std::unique_ptr<CWmiStream> OpenStream(const std::wstring& className) override;
  // Starts the reader (where the oldest stream open begins); an empty one
  // stops it, returning once its last call has finished and it has ended.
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
  // Tests: the reader's next poll fails as a broken descriptor would, and
  // its thread ends.
  void BreakPollForTests();

 private:
  class CReader;
  class CStream;
  std::shared_ptr<CReader> m_pReader;
};

// The journal's reader thread, following the journal's tail for the
// streams of `win32_NTLogEvent`, and the provider around it.
#include "wmi/providers/provider_journal.h"

#include <poll.h>
#include <pwd.h>
#include <systemd/sd-journal.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/textconv.h"
#include "platform/wakeup.h"
#include "wmi/sourceworker.h"

namespace {

// How often the reader tries again while the journal cannot be opened, or
// its handle has no file to read.
constexpr int kRetryMs = 3000;
// A reader that has read entries and then nothing for this long takes a
// fresh handle, so that a quiet journal's reader holds only what finding
// its place cost, not the pages of what it read last.
constexpr int kQuietMs = 1000;

uint64_t MonotonicUsec() {
  struct timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
}

// Every datum of the current entry; returns their bytes.
size_t ReadEntry(sd_journal* j, CJournalEntry& out) {
  out.fields.clear();
  out.realtimeUsec = 0;
  sd_journal_get_realtime_usec(j, &out.realtimeUsec);
  const void* data = nullptr;
  size_t length = 0;
  size_t bytes = 0;
  sd_journal_restart_data(j);
  while (sd_journal_enumerate_data(j, &data, &length) > 0) {
    bytes += length;
    out.AddDatum(std::string_view(static_cast<const char*>(data), length));
  }
  return bytes;
}

std::wstring UserNameOf(uint32_t uid) {
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::array<char, 4096> buf{};
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name) return {};
  return Utf8ToWide(found->pw_name);
}

struct JournalCloser {
  void operator()(sd_journal* j) const { sd_journal_close(j); }
};
using JournalPtr = std::unique_ptr<sd_journal, JournalCloser>;

JournalPtr OpenJournal() {
  sd_journal* j = nullptr;
  if (sd_journal_open(&j, SD_JOURNAL_LOCAL_ONLY) < 0) return nullptr;
  // Messages of any size come whole (the default cuts them at 64 KiB).
  sd_journal_set_data_threshold(j, 0);
  return JournalPtr(j);
}

// A handle opened while none of the journal's files were there: sd-journal
// watches only the journal directories that existed when it was opened,
// so one opened before journald made /run/log/journal never sees a file
// come (every file counts toward the usage, with its header at least).
bool SeesNoFile(sd_journal* j) {
  uint64_t bytes = 0;
  return sd_journal_get_usage(j, &bytes) < 0 || bytes == 0;
}

}  // namespace

// The reader thread and the streams it feeds. One lock guards the streams'
// queues. Opening a stream never waits for the reader; the reader runs from
// the signal's start to its Stop, as CSourceWorker rules.
class CJournalProvider::CReader {
 public:
  struct Queue {
    std::vector<CWmiObjectRef> items;
    // CLOCK_MONOTONIC when the stream was opened: it is handed the entries
    // journald received from then on.
    uint64_t sinceUsec = 0;
  };

  CReader(bool securityVisible, uint64_t reopenEntries, uint64_t reopenBytes)
      : m_bSecurityVisible(securityVisible),
        m_nReopenEntries(std::max<uint64_t>(reopenEntries, 1)),
        m_nReopenBytes(std::max<uint64_t>(reopenBytes, 1)) {}

  // A new queue, handed every entry journald receives from now on. It is
  // registered at once: entries are handed out under the lock, and those
  // handed out before it was taken were read, so received, before the
  // queue's time.
  std::shared_ptr<Queue> Open() {
    auto queue = std::make_shared<Queue>();
    std::lock_guard<std::mutex> g(m_lock);
    queue->sinceUsec = MonotonicUsec();
    m_queues.push_back(queue);
    return queue;
  }

  void Close(const Queue* queue) {
    std::lock_guard<std::mutex> g(m_lock);
    std::erase_if(m_queues, [&](const std::shared_ptr<Queue>& q) { return q.get() == queue; });
  }

  void Take(Queue& queue, std::vector<CWmiObjectRef>& out) {
    std::lock_guard<std::mutex> g(m_lock);
    if (out.empty()) out.swap(queue.items);
    else out.insert(out.end(), queue.items.begin(), queue.items.end());
    queue.items.clear();
  }

  // Started with a signal at the time the oldest open stream was opened
  // (its entries may have come before the reader gets to the journal);
  // stopped by none.
  void SetSignal(std::function<void()> signal) {
    if (signal) {
      std::lock_guard<std::mutex> g(m_lock);
      m_nStartUsec = MonotonicUsec();
      for (const auto& q : m_queues) m_nStartUsec = std::min(m_nStartUsec, q->sinceUsec);
    }
    m_worker.SetChangeSignal(std::move(signal));
  }

  bool Reachable() const { return !m_worker.Ended(); }
  void BreakPollForTests() { m_worker.BreakPollForTests(); }

  uint64_t EntriesRead() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_nRead;
  }

  uint64_t Reopens() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_nReopens;
  }

  bool SecurityVisible() const { return m_bSecurityVisible; }

 private:
  bool Spent() const { return m_nSinceOpen >= m_nReopenEntries || m_nBytesSinceOpen >= m_nReopenBytes; }

  // The place is the last entry read (the handle stays on it when there
  // is no next one yet).
  void SaveCursor() {
    char* cursor = nullptr;
    if (sd_journal_get_cursor(m_journal.get(), &cursor) >= 0 && cursor) m_cursor = cursor;
    free(cursor);
  }

  // A fresh handle at the saved place, so that the old one's maps go. The
  // next entry read there is the one after the last read. The place is
  // looked for from the tail back first: the reader has mostly caught up
  // when it replaces its handle, and a seek by cursor bisects the file's
  // entry arrays, each step a page fault that maps the 64 kB around it,
  // which is most of what a fresh handle holds (and grows as the file
  // does). Found so, the handle stands on that entry; after a seek by
  // cursor the first step lands on it when it is still in the journal, and
  // is skipped. Without a place (an empty journal, nothing read yet) every
  // entry is new. When no new handle can be had, the old one goes on.
  void Reopen() {
    m_nSinceOpen = 0;
    m_nBytesSinceOpen = 0;
    JournalPtr j = OpenJournal();
    if (!j) return;
    const int fd = sd_journal_get_fd(j.get());
    if (fd < 0) return;
    bool skip = false;
    if (!m_cursor.empty()) {
      if (!StandOnCursorNearTail(j.get())) {
        if (sd_journal_seek_cursor(j.get(), m_cursor.c_str()) < 0) return;
        skip = true;
      }
    } else {
      sd_journal_seek_head(j.get());
    }
    m_journal = std::move(j);
    m_journalFd = fd;
    m_bBlind = SeesNoFile(m_journal.get());
    m_bSkipCursor = skip;
    std::lock_guard<std::mutex> g(m_lock);
    ++m_nReopens;
  }

  // Whether the saved place is among the journal's last kNearTail entries;
  // the handle then stands on it.
  static constexpr int kNearTail = 16;
  bool StandOnCursorNearTail(sd_journal* j) const {
    if (sd_journal_seek_tail(j) < 0) return false;
    for (int n = 0; n < kNearTail && sd_journal_previous(j) > 0; ++n)
      if (sd_journal_test_cursor(j, m_cursor.c_str()) > 0) return true;
    return false;
  }

  // Reads every entry there is, handing them out in chunks so that a long
  // burst reaches the streams while it is still being read, and new
  // streams are taken in between. An entry goes to the streams opened
  // before journald received it (its monotonic time stamp, this boot's).
  void Drain(CSourceWorker& worker) {
    constexpr size_t kChunk = 512;
    CJournalEntry entry;
    std::vector<std::pair<CWmiObjectRef, uint64_t>> chunk;
    bool more = true;
    while (more && !worker.Stopping()) {
      if (Spent()) Reopen();
      sd_journal* const j = m_journal.get();
      bool wanted = false;
      {
        std::lock_guard<std::mutex> g(m_lock);
        wanted = !m_queues.empty();
      }
      size_t n = 0;
      while (n < kChunk && !Spent() && (more = sd_journal_next(j) > 0)) {
        if (m_bSkipCursor) {
          m_bSkipCursor = false;
          if (sd_journal_test_cursor(j, m_cursor.c_str()) > 0) continue;  // read on the old handle
        }
        ++n;
        ++m_nSinceOpen;
        if (!wanted) continue;  // nobody listens: keep the place only
        uint64_t received = 0;
        sd_id128_t boot{};
        if (sd_journal_get_monotonic_usec(j, &received, &boot) < 0 || !sd_id128_equal(boot, m_boot)) received = 0;
        m_nBytesSinceOpen += ReadEntry(j, entry);
        if (IsOrvaneEntry(entry)) continue;
        const JournalLog log = JournalLogOf(entry);
        if (log == JournalLog::Security && !m_bSecurityVisible) continue;
        const int32_t record = ++m_records[static_cast<int>(log)];
        chunk.emplace_back(std::make_shared<CWmiObject>(NtLogEventFromEntry(
                               entry, record, [this](uint32_t uid) { return CachedUserName(uid); })),
                           received);
      }
      if (n == 0) break;
      SaveCursor();
      bool handed = false;
      {
        std::lock_guard<std::mutex> g(m_lock);
        m_nRead += n;
        for (auto& q : m_queues) {
          const size_t had = q->items.size();
          for (const auto& [object, received] : chunk)
            if (received >= q->sinceUsec) q->items.push_back(object);
          handed = handed || q->items.size() != had;
        }
      }
      chunk.clear();
      if (handed) worker.Raise();
    }
  }

  std::wstring CachedUserName(uint32_t uid) {
    auto it = m_userNames.find(uid);
    if (it == m_userNames.end()) it = m_userNames.emplace(uid, UserNameOf(uid)).first;
    return it->second;
  }

  // The first handle, at the last entry journald received before the
  // reader's start time, so that the next one read is the first it must
  // see (those may have come before the reader got here); an empty journal,
  // or one with nothing older, is read from its head. The place is found
  // from the tail back, as the start was a moment ago: sd-journal's seek by
  // monotonic time lands on the oldest entry of a file rotated out this
  // boot, and the reader would read all of the boot's journal again.
  void OpenAtStart() {
    m_journal = OpenJournal();
    if (!m_journal) return;
    m_journalFd = sd_journal_get_fd(m_journal.get());
    if (m_journalFd < 0) {
      m_journal.reset();
      return;
    }
    m_bBlind = SeesNoFile(m_journal.get());
    uint64_t start = 0;
    {
      std::lock_guard<std::mutex> g(m_lock);
      start = m_nStartUsec;
    }
    sd_journal* const j = m_journal.get();
    sd_journal_seek_tail(j);
    while (sd_journal_previous(j) > 0) {
      uint64_t received = 0;
      sd_id128_t boot{};
      // An entry of an earlier boot was received before this one began.
      if (sd_journal_get_monotonic_usec(j, &received, &boot) < 0 || !sd_id128_equal(boot, m_boot) ||
          received < start) {
        SaveCursor();
        return;
      }
    }
    sd_journal_seek_head(j);
  }

  void Run(CSourceWorker& worker) {
    // A stream that was open before the last run ended goes on from the
    // entry after the last one read, so that it is handed none twice and
    // none that was received before the stop; with none such the run
    // begins afresh at its start time. The record numbers go on rising.
    bool resume = false;
    {
      std::lock_guard<std::mutex> g(m_lock);
      for (const auto& q : m_queues) resume = resume || q->sinceUsec <= m_nRunEndUsec;
    }
    m_bSkipCursor = false;
    m_nSinceOpen = m_nBytesSinceOpen = 0;
    sd_id128_get_boot(&m_boot);
    if (resume && !m_cursor.empty()) {
      Reopen();
    } else {
      m_cursor.clear();
      OpenAtStart();
    }
    std::vector<char> ready;
    while (!worker.Stopping()) {
      // A journal that could not be opened (not there yet, not readable
      // yet) is tried again: the reader never ends before it is told to.
      if (!m_journal) OpenAtStart();
      if (m_journal) Drain(worker);
      if (worker.Stopping()) break;
      std::vector<CPollRequest> fds;
      if (m_journal) fds.push_back({m_journalFd, short(sd_journal_get_events(m_journal.get()))});
      int timeout = m_journal && !m_bBlind ? -1 : kRetryMs;
      uint64_t until = 0;
      if (m_journal && sd_journal_get_timeout(m_journal.get(), &until) >= 0 && until != UINT64_MAX)
        timeout = std::min(MillisecondsUntilMonotonicUsec(until), 60000);
      const bool read = m_journal && !m_bBlind && m_nSinceOpen > 0;
      if (read) timeout = timeout < 0 ? kQuietMs : std::min(timeout, kQuietMs);
      const int readyCount = worker.Poll(fds, timeout, ready);
      if (readyCount < 0) {
        if (worker.Stopping()) break;
        // The handle's descriptor went bad: a fresh handle at the place
        // read, after a pause so that a lasting fault does not spin.
        worker.Poll({}, kRetryMs, ready);
        m_journal.reset();
        if (!m_cursor.empty()) Reopen();
        continue;
      }
      // Rotated, vacuumed and new files are taken in here; the place in
      // the journal is kept. The old handle keeps what it mapped of a
      // rotated file: a fresh one has none of it. A handle that saw no
      // file is replaced until one sees the journal's (nothing was read
      // on it: the fresh one reads from where it began), and so is one
      // that has read entries and then heard nothing for kQuietMs.
      if (!m_journal) continue;
      const int change = sd_journal_process(m_journal.get());
      const bool quiet = read && readyCount == 0 && change == SD_JOURNAL_NOP;
      if (change == SD_JOURNAL_INVALIDATE || m_bBlind || quiet) Reopen();
    }
    // Nothing of the journal stays mapped while no one listens.
    m_journal.reset();
    m_nRunEndUsec = MonotonicUsec();
  }

  const bool m_bSecurityVisible;
  const uint64_t m_nReopenEntries;
  const uint64_t m_nReopenBytes;
  // Reader thread only.
  JournalPtr m_journal;
  int m_journalFd = -1;
  bool m_bBlind = false;  // the handle had no file when opened
  // The last entry read, and whether the next step on a fresh handle
  // lands on it.
  std::string m_cursor;
  bool m_bSkipCursor = false;
  uint64_t m_nRunEndUsec = 0;  // CLOCK_MONOTONIC when the last run ended
  // Read on the current handle.
  uint64_t m_nSinceOpen = 0;
  uint64_t m_nBytesSinceOpen = 0;
  int32_t m_records[kJournalLogCount] = {};
  sd_id128_t m_boot{};
  std::unordered_map<uint32_t, std::wstring> m_userNames;

  mutable std::mutex m_lock;  // up to m_worker
  std::vector<std::shared_ptr<Queue>> m_queues;
  uint64_t m_nStartUsec = 0;  // CLOCK_MONOTONIC where the reader starts
  uint64_t m_nRead = 0;
  uint64_t m_nReopens = 0;

  // Last: it stops before what its loop uses goes.
  CSourceWorker m_worker{"wmi-journal", [this](CSourceWorker& w) { Run(w); }};
};

class CJournalProvider::CStream : public CWmiStream {
 public:
  explicit CStream(std::shared_ptr<CReader> reader) : m_pReader(std::move(reader)), m_pQueue(m_pReader->Open()) {}
  ~CStream() override { m_pReader->Close(m_pQueue.get()); }
  void ReadNew(std::vector<CWmiObjectRef>& out) override { m_pReader->Take(*m_pQueue, out); }

 private:
  std::shared_ptr<CReader> m_pReader;
  std::shared_ptr<CReader::Queue> m_pQueue;
};

CJournalProvider::CJournalProvider(bool securityVisible, uint64_t reopenEntries, uint64_t reopenBytes)
    : m_pReader(std::make_shared<CReader>(securityVisible, reopenEntries, reopenBytes)) {}

// Streams may keep the reader object: its thread stops with the provider.
CJournalProvider::~CJournalProvider() { m_pReader->SetSignal({}); }

std::vector<CWmiClassInfo> CJournalProvider::Classes() const {
  return {{kNtLogEventClass, {L"Logfile", L"RecordNumber"}}, {kNtEventLogFileClass, {L"LogfileName"}}};
}

bool CJournalProvider::Enumerate(const std::wstring& className, std::vector<CWmiObjectRef>& out) {
  if (!WmiNameEquals(className, kNtEventLogFileClass) || !OpenJournal()) return false;
  out.clear();
  for (int i = 0; i < kJournalLogCount; ++i)
    out.push_back(std::make_shared<CWmiObject>(NtEventLogFileOf(static_cast<JournalLog>(i))));
  return true;
}

bool CJournalProvider::Lookup(const std::wstring& className, const std::wstring& keyText, CWmiObject& out) {
  if (!WmiNameEquals(className, kNtEventLogFileClass) || !OpenJournal()) return false;
  for (int i = 0; i < kJournalLogCount; ++i) {
    if (!WmiNameEquals(keyText, JournalLogName(static_cast<JournalLog>(i)))) continue;
    out = NtEventLogFileOf(static_cast<JournalLog>(i));
    CWmiObjectArray sources;
    for (const auto& [source, log] : EventSources()) {
      if (log != JournalLogName(static_cast<JournalLog>(i))) continue;
      auto s = std::make_shared<CWmiObject>(L"win32_NTEventLogSource");
      s->Put(L"Name", source);
      sources.push_back(std::move(s));
    }
    out.Put(L"Sources", std::move(sources));
    return true;
  }
  return false;
}

std::unique_ptr<CWmiStream> CJournalProvider::OpenStream(const std::wstring& className) {
  if (!WmiNameEquals(className, kNtLogEventClass)) return nullptr;
  return std::make_unique<CStream>(m_pReader);
}

bool CJournalProvider::Reachable(const std::wstring&) { return m_pReader->Reachable(); }

void CJournalProvider::SetChangeSignal(std::function<void()> signal) { m_pReader->SetSignal(std::move(signal)); }

void CJournalProvider::BreakPollForTests() { m_pReader->BreakPollForTests(); }

uint64_t CJournalProvider::EntriesRead() const { return m_pReader->EntriesRead(); }

uint64_t CJournalProvider::Reopens() const { return m_pReader->Reopens(); }

CEventSourceList CJournalProvider::EventSources() const {
  CEventSourceList out;
  JournalPtr j = OpenJournal();
  if (!j) return out;
  std::vector<std::string> identifiers;
  const void* data = nullptr;
  size_t length = 0;
  if (sd_journal_query_unique(j.get(), "SYSLOG_IDENTIFIER") < 0) return out;
  SD_JOURNAL_FOREACH_UNIQUE(j.get(), data, length) {
    std::string_view datum(static_cast<const char*>(data), length);
    const size_t eq = datum.find('=');
    if (eq != std::string_view::npos) identifiers.emplace_back(datum.substr(eq + 1));
  }
  static constexpr const char* kLogFields[] = {"SYSLOG_FACILITY", "_TRANSPORT", "_SYSTEMD_UNIT", "_SYSTEMD_USER_UNIT"};
  std::set<std::wstring> perLog[kJournalLogCount];
  for (const std::string& id : identifiers) {
    sd_journal_flush_matches(j.get());
    const std::string match = "SYSLOG_IDENTIFIER=" + id;
    if (sd_journal_add_match(j.get(), match.data(), match.size()) < 0) continue;
    sd_journal_seek_tail(j.get());
    bool seen[kJournalLogCount] = {};
    for (int n = 0; n < kSourceSampleEntries && sd_journal_previous(j.get()) > 0; ++n) {
      CJournalEntry entry;
      for (const char* field : kLogFields)
        if (sd_journal_get_data(j.get(), field, &data, &length) >= 0)
          entry.AddDatum(std::string_view(static_cast<const char*>(data), length));
      seen[static_cast<int>(JournalLogOf(entry))] = true;
      if (seen[0] && seen[1] && seen[2]) break;
    }
    for (int i = 0; i < kJournalLogCount; ++i)
      if (seen[i] && (i != static_cast<int>(JournalLog::Security) || m_pReader->SecurityVisible()))
        perLog[i].insert(Utf8ToWide(id));
  }
  for (int i = 0; i < kJournalLogCount; ++i)
    for (const std::wstring& s : perLog[i]) out.emplace_back(s, JournalLogName(static_cast<JournalLog>(i)));
  return out;
}

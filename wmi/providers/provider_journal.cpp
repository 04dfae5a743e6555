// The journal's entries as `win32_NTLogEvent` instances, and the reader
// thread that follows the journal's tail.
#include "wmi/providers/provider_journal.h"

#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include "log/activitylog.h"
#include "platform/textconv.h"
#include "platform/threadname.h"
#include "platform/wakeup.h"
#include "wmi/providers/provider_proc.h"

namespace {

constexpr const wchar_t* kLogEventClass = L"win32_NTLogEvent";
constexpr const wchar_t* kLogFileClass = L"win32_NTEventLogFile";
constexpr const wchar_t* kLogNames[kJournalLogCount] = {L"Application", L"Security", L"System"};
// An entry without PRIORITY is taken as informational, one without
// SYSLOG_FACILITY as a user program's (the kernel's when it came from it).
constexpr int kDefaultPriority = 6;
// How often the reader tries again while the journal cannot be opened.
constexpr int kRetryMs = 3000;
constexpr int kFacilityUser = 1;
constexpr int kFacilityKern = 0;
constexpr int kFacilityDaemon = 3;
constexpr int kFacilityAuth = 4;
constexpr int kFacilityAuthpriv = 10;

constexpr const wchar_t* kFacilityNames[24] = {
    L"kern",   L"user",   L"mail",   L"daemon", L"auth",   L"syslog", L"lpr",    L"news",
    L"uucp",   L"cron",   L"authpriv", L"ftp", L"ntp",    L"security", L"console", L"solaris-cron",
    L"local0", L"local1", L"local2", L"local3", L"local4", L"local5", L"local6", L"local7",
};

// A small decimal field; `fallback` when absent, malformed or out of range.
int SmallNumber(const std::string* text, int low, int high, int fallback) {
  if (!text || text->empty() || text->size() > 9) return fallback;
  int v = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return fallback;
    v = v * 10 + (c - '0');
  }
  return v < low || v > high ? fallback : v;
}

bool ParseUnsigned(const std::string* text, uint64_t& out) {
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
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return false;
    const size_t n = Utf8SequenceLength(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::wstring WmiTimeOfUsec(uint64_t usec) {
  return WmiDateTimeOf(static_cast<int64_t>(usec / 1000000), static_cast<uint32_t>(usec % 1000000));
}

uint64_t MonotonicUsec() {
  struct timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
}

CWmiValue StringOrNull(const std::string* text) { return text ? CWmiValue(Utf8ToWide(*text)) : CWmiValue::Null(); }

}  // namespace

const std::string* CJournalEntry::Field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.first == name) return &f.second;
  return nullptr;
}

bool CJournalEntry::AddDatum(std::string_view datum) {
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
  const int32_t eventCode = facility * 8 + priority;
  uint32_t severity = 0x40000000u;
  if (priority <= 3) severity = 0xC0000000u;
  else if (priority == 4) severity = 0x80000000u;
  const int32_t identifier = static_cast<int32_t>(severity | static_cast<uint32_t>(eventCode));

  const wchar_t* type = L"Information";
  int32_t eventType = 3;
  if (log == JournalLog::Security) {
    if (priority <= 4) type = L"Failure audit", eventType = 5;
    else type = L"Success audit", eventType = 4;
  } else if (priority <= 3) {
    type = L"Error", eventType = 1;
  } else if (priority == 4) {
    type = L"Warning", eventType = 2;
  }

  const std::string* source = e.Field("SYSLOG_IDENTIFIER");
  if (!source) source = e.Field("_COMM");
  const std::string* message = e.Field("MESSAGE");
  CWmiValue data = CWmiValue::Null();
  if (message && !IsTextMessage(*message)) data = CWmiBytes(message->begin(), message->end());

  uint64_t generated = e.realtimeUsec;
  ParseUnsigned(e.Field("_SOURCE_REALTIME_TIMESTAMP"), generated);
  CWmiValue user = CWmiValue::Null();
  uint64_t uid = 0;
  if (ParseUnsigned(e.Field("_UID"), uid) && uid <= 0xffffffffu) {
    std::wstring name = userName ? userName(static_cast<uint32_t>(uid)) : std::wstring();
    user = name.empty() ? CWmiValue(std::to_wstring(uid)) : CWmiValue(std::move(name));
  }

  CWmiObject o(kLogEventClass);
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
  CWmiObject o(kLogFileClass);
  o.Put(L"LogfileName", std::wstring(JournalLogName(log)));
  o.Put(L"Name", std::wstring(JournalLogName(log)));
  return o;
}

namespace {

// sd-journal keeps every page of a journal file it has touched mapped until
// it closes the file, so a handle that follows a growing journal grows with
// it: the reader takes a fresh one once it has read this many bytes of
// entries on the old (besides CJournalProvider::kReopenEntries), so that a
// few large messages do not hold megabytes either.
constexpr uint64_t kReopenBytes = 512 * 1024;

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

}  // namespace

// The reader thread and the streams it feeds. One lock guards the streams'
// queues and the signal. Opening a stream never waits for the reader, and
// clearing the signal returns only once no call of it is under way, so a
// signal never reaches a receiver that was told to go.
class CJournalProvider::CReader {
 public:
  struct Queue {
    std::vector<CWmiObjectRef> items;
    // CLOCK_MONOTONIC when the stream was opened: it is handed the entries
    // journald received from then on.
    uint64_t sinceUsec = 0;
  };

  CReader(bool securityVisible, uint64_t reopenEntries)
      : m_bSecurityVisible(securityVisible), m_nReopenEntries(std::max<uint64_t>(reopenEntries, 1)) {}

  ~CReader() {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_bStop = true;
    }
    Wake();
    if (m_thread.joinable()) m_thread.join();
    if (m_wakeFd >= 0) close(m_wakeFd);
  }

  // A new queue, handed every entry journald receives from now on. It is
  // registered at once: entries are handed out under the lock, and those
  // handed out before it was taken were read, so received, before the
  // queue's time.
  std::shared_ptr<Queue> Open() {
    auto queue = std::make_shared<Queue>();
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_wakeFd < 0) m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      queue->sinceUsec = MonotonicUsec();
      m_queues.push_back(queue);
      if (!m_thread.joinable()) {
        m_nStartUsec = queue->sinceUsec;
        m_thread = std::thread([this] { Run(); });
      }
    }
    Wake();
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

  // Returns once no call of the old signal is under way (unless called
  // from inside one, which would wait for itself).
  void SetSignal(std::function<void()> signal) {
    std::unique_lock<std::mutex> lk(m_lock);
    m_signal = std::move(signal);
    if (std::this_thread::get_id() == m_thread.get_id()) return;
    m_signalDone.wait(lk, [&] { return m_nSignalling == 0; });
  }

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
  void Wake() {
    if (m_wakeFd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_wakeFd, &one, sizeof one);
  }

  bool Spent() const { return m_nSinceOpen >= m_nReopenEntries || m_nBytesSinceOpen >= kReopenBytes; }

  // The place is the last entry read (the handle stays on it when there
  // is no next one yet).
  void SaveCursor() {
    char* cursor = nullptr;
    if (sd_journal_get_cursor(m_journal.get(), &cursor) >= 0 && cursor) m_cursor = cursor;
    free(cursor);
  }

  // A fresh handle at the saved place, so that the old one's maps go. The
  // next entry read there is the one after the last read: the first step
  // lands on that entry itself when it is still in the journal, and is
  // skipped. Without a place (an empty journal, nothing read yet) every
  // entry is new. When no new handle can be had, the old one goes on.
  void Reopen() {
    m_nSinceOpen = 0;
    m_nBytesSinceOpen = 0;
    JournalPtr j = OpenJournal();
    if (!j) return;
    const int fd = sd_journal_get_fd(j.get());
    if (fd < 0) return;
    if (!m_cursor.empty()) {
      if (sd_journal_seek_cursor(j.get(), m_cursor.c_str()) < 0) return;
    } else if (!m_bFromStart || sd_journal_seek_monotonic_usec(j.get(), m_boot, m_nStartUsecRead) < 0) {
      sd_journal_seek_head(j.get());
    }
    m_journal = std::move(j);
    m_journalFd = fd;
    m_bSkipCursor = !m_cursor.empty();
    std::lock_guard<std::mutex> g(m_lock);
    ++m_nReopens;
  }

  // Reads every entry there is, handing them out in chunks so that a long
  // burst reaches the streams while it is still being read, and new
  // streams are taken in between. An entry goes to the streams opened
  // before journald received it (its monotonic time stamp, this boot's).
  void Drain() {
    constexpr size_t kChunk = 512;
    CJournalEntry entry;
    std::vector<std::pair<CWmiObjectRef, uint64_t>> chunk;
    bool more = true;
    while (more) {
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
      std::function<void()> signal;
      {
        std::lock_guard<std::mutex> g(m_lock);
        m_nRead += n;
        for (auto& q : m_queues) {
          const size_t had = q->items.size();
          for (const auto& [object, received] : chunk)
            if (received >= q->sinceUsec) q->items.push_back(object);
          if (q->items.size() != had) signal = m_signal;
        }
        if (signal) ++m_nSignalling;
      }
      chunk.clear();
      if (signal) {
        signal();
        {
          std::lock_guard<std::mutex> g(m_lock);
          --m_nSignalling;
        }
        m_signalDone.notify_all();
      }
    }
  }

  std::wstring CachedUserName(uint32_t uid) {
    auto it = m_userNames.find(uid);
    if (it == m_userNames.end()) it = m_userNames.emplace(uid, UserNameOf(uid)).first;
    return it->second;
  }

  bool Stopping() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_bStop;
  }

  // The first handle, where this boot's entries reach the time the first
  // stream was opened: the entries it must see may have come before the
  // reader got here. Where that cannot be sought, at the last entry, so
  // that the next one read is the first new one; an empty journal is read
  // from its head.
  void OpenAtStart() {
    m_journal = OpenJournal();
    if (!m_journal) return;
    m_journalFd = sd_journal_get_fd(m_journal.get());
    if (m_journalFd < 0) {
      m_journal.reset();
      return;
    }
    uint64_t start = 0;
    {
      std::lock_guard<std::mutex> g(m_lock);
      start = m_nStartUsec;
    }
    m_nStartUsecRead = start;
    if (sd_journal_seek_monotonic_usec(m_journal.get(), m_boot, start) >= 0) {
      m_bFromStart = true;
      return;
    }
    sd_journal_seek_tail(m_journal.get());
    if (sd_journal_previous(m_journal.get()) > 0) SaveCursor();
    else sd_journal_seek_head(m_journal.get());
  }

  void Run() {
    SetCurrentThreadName("wmi-journal");
    sd_id128_get_boot(&m_boot);
    OpenAtStart();
    while (!Stopping()) {
      // A journal that could not be opened (not there yet, not readable
      // yet) is tried again: the reader never ends before it is told to.
      if (!m_journal) OpenAtStart();
      if (m_journal) Drain();
      const int fd = m_journal ? m_journalFd : -1;
      struct pollfd fds[2] = {{m_wakeFd, POLLIN, 0},
                              {fd, short(fd >= 0 ? sd_journal_get_events(m_journal.get()) : 0), 0}};
      int timeout = m_journal ? -1 : kRetryMs;
      uint64_t until = 0;
      if (m_journal && sd_journal_get_timeout(m_journal.get(), &until) >= 0 && until != UINT64_MAX)
        timeout = std::min(MillisecondsUntilMonotonicUsec(until), 60000);
      const int r = poll(fds, fd >= 0 ? 2 : 1, timeout);
      if (r < 0 && errno != EINTR) {
        // The handle's descriptor went bad: a fresh handle at the place
        // read, after a pause so that a lasting fault does not spin.
        poll(fds, 1, kRetryMs);
        m_journal.reset();
        if (!m_cursor.empty()) Reopen();
        continue;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t v = 0;
        [[maybe_unused]] ssize_t n = read(m_wakeFd, &v, sizeof v);
      }
      // Rotated, vacuumed and new files are taken in here; the place in
      // the journal is kept. The old handle keeps what it mapped of a
      // rotated file: a fresh one has none of it.
      if (m_journal && sd_journal_process(m_journal.get()) == SD_JOURNAL_INVALIDATE) Reopen();
    }
  }

  const bool m_bSecurityVisible;
  const uint64_t m_nReopenEntries;
  int m_wakeFd = -1;
  std::thread m_thread;
  // Reader thread only.
  JournalPtr m_journal;
  int m_journalFd = -1;
  // The last entry read, and whether the next step on a fresh handle
  // lands on it.
  std::string m_cursor;
  bool m_bSkipCursor = false;
  // Placed by the time of the first stream (no entry read yet at m_cursor).
  bool m_bFromStart = false;
  uint64_t m_nStartUsecRead = 0;
  // Read on the current handle.
  uint64_t m_nSinceOpen = 0;
  uint64_t m_nBytesSinceOpen = 0;
  int32_t m_records[kJournalLogCount] = {};
  sd_id128_t m_boot{};
  std::unordered_map<uint32_t, std::wstring> m_userNames;

  mutable std::mutex m_lock;  // everything below
  std::condition_variable m_signalDone;
  std::vector<std::shared_ptr<Queue>> m_queues;
  int m_nSignalling = 0;  // calls of m_signal under way
  uint64_t m_nStartUsec = 0;  // CLOCK_MONOTONIC when the first stream was opened
  uint64_t m_nRead = 0;
  uint64_t m_nReopens = 0;
  bool m_bStop = false;
  std::function<void()> m_signal;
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

CJournalProvider::CJournalProvider(bool securityVisible, uint64_t reopenEntries)
    : m_pReader(std::make_shared<CReader>(securityVisible, reopenEntries)) {}

CJournalProvider::~CJournalProvider() = default;

std::vector<CWmiClassInfo> CJournalProvider::Classes() const {
  return {{kLogEventClass, {L"Logfile", L"RecordNumber"}}, {kLogFileClass, {L"LogfileName"}}};
}

bool CJournalProvider::Enumerate(const std::wstring& className, std::vector<CWmiObjectRef>& out) {
  if (!WmiNameEquals(className, kLogFileClass) || !OpenJournal()) return false;
  out.clear();
  for (int i = 0; i < kJournalLogCount; ++i)
    out.push_back(std::make_shared<CWmiObject>(NtEventLogFileOf(static_cast<JournalLog>(i))));
  return true;
}

bool CJournalProvider::Lookup(const std::wstring& className, const std::wstring& keyText, CWmiObject& out) {
  if (!WmiNameEquals(className, kLogFileClass) || !OpenJournal()) return false;
  for (int i = 0; i < kJournalLogCount; ++i) {
    if (!WmiNameEquals(keyText, kLogNames[i])) continue;
    out = NtEventLogFileOf(static_cast<JournalLog>(i));
    CWmiObjectArray sources;
    for (const auto& [source, log] : EventSources()) {
      if (log != kLogNames[i]) continue;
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
  if (!WmiNameEquals(className, kLogEventClass)) return nullptr;
  return std::make_unique<CStream>(m_pReader);
}

void CJournalProvider::SetChangeSignal(std::function<void()> signal) { m_pReader->SetSignal(std::move(signal)); }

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
    for (const std::wstring& s : perLog[i]) out.emplace_back(s, kLogNames[i]);
  return out;
}

// Activity-log file writing. A line and, for a new file, its byte-order mark
// go out in one write() on an O_APPEND descriptor under flock, so lines of
// several processes never tear and two instances that create the file at the
// same moment still write exactly one mark. The same lock covers moving a
// full file to "Orvane.log.1".
#include "log/activitylog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "platform/journal.h"
#include "platform/textconv.h"

namespace {

std::atomic<CActivityLog*> g_current{nullptr};
// This thread's innermost CJournalNextLine: each thread its own, never shared.
thread_local CJournalNextLine* t_nextLine = nullptr;

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::wstring FormatNow(const char* picture) {
  const time_t now = time(nullptr);
  struct tm local{};
  localtime_r(&now, &local);
  char buf[64];
  const size_t n = strftime(buf, sizeof buf, picture, &local);
  std::wstring out = Utf8ToWide(std::string_view(buf, n));
  if (out.size() > 31) out.resize(31);
  return out;
}

void AppendHex(std::wstring& out, unsigned char byte) {
  static const wchar_t kDigits[] = L"0123456789abcdef";
  out += L"\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 15];
}

// How a character of a field shows: itself, or "\xNN" for each byte of its
// UTF-8 form when it is a control character, and for the byte itself when
// it stands for a byte that was not UTF-8. Empty: the character itself.
std::wstring Escaped(wchar_t wc) {
  const char32_t c = static_cast<char32_t>(wc);
  std::wstring out;
  if (c < 0x20 || c == 0x7F) {
    AppendHex(out, static_cast<unsigned char>(c));
  } else if (c >= 0x80 && c <= 0x9F) {
    AppendHex(out, static_cast<unsigned char>(0xC0 | (c >> 6)));
    AppendHex(out, static_cast<unsigned char>(0x80 | (c & 0x3F)));
  } else if (c >= 0xD800 && c <= 0xDFFF) {
    // A byte that was not UTF-8 (Utf8ToWide's U+DC00 + byte); any other
    // lone surrogate by its three bytes, as it would be encoded.
    if (c >= 0xDC80 && c <= 0xDCFF) {
      AppendHex(out, static_cast<unsigned char>(c - 0xDC00));
    } else {
      AppendHex(out, static_cast<unsigned char>(0xE0 | (c >> 12)));
      AppendHex(out, static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
      AppendHex(out, static_cast<unsigned char>(0x80 | (c & 0x3F)));
    }
  } else if (c > 0x10FFFF) {
    out.assign(1, wchar_t(0xFFFD));
  }
  return out;
}

// The line as written: its first three TABs separate the fields; every
// other control character, and every byte that was not UTF-8, is escaped,
// so that no value can end the line, start another, move the terminal's
// cursor or leave the file something other than UTF-16. Cut at `limit`
// characters, never inside an escape.
std::wstring EscapeLogLine(std::wstring_view line, size_t limit) {
  std::wstring out;
  out.reserve(std::min(line.size(), limit));
  int separators = 0;
  for (wchar_t c : line) {
    std::wstring escaped;
    if (c == L'\t' && separators < 3)
      ++separators;
    else
      escaped = Escaped(c);
    const size_t size = escaped.empty() ? 1 : escaped.size();
    if (out.size() + size > limit) break;
    if (escaped.empty())
      out += c;
    else
      out += escaped;
  }
  return out;
}

}  // namespace

CActivityLog::CActivityLog() {
  CActivityLog* expected = nullptr;
  g_current.compare_exchange_strong(expected, this);
}

CActivityLog::~CActivityLog() {
  CActivityLog* expected = this;
  g_current.compare_exchange_strong(expected, nullptr);
}

CActivityLog* CActivityLog::Current() { return g_current.load(); }

void CActivityLog::SetPath(const std::wstring& path) {
  std::lock_guard<std::mutex> g(m_lock);
  m_path = path;
}

std::wstring CActivityLog::Path() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_path;
}

void CActivityLog::SetSizeLimit(uint64_t bytes) {
  std::lock_guard<std::mutex> g(m_lock);
  m_nSizeLimit = bytes;
}

uint64_t CActivityLog::SizeLimit() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_nSizeLimit;
}

void CActivityLog::SetNotifyText(const std::wstring& text) {
  std::lock_guard<std::mutex> g(m_lock);
  m_notifyText = text;
}

std::wstring CActivityLog::NotifyText() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_notifyText;
}

bool AppendLogLine(std::wstring_view text) {
  CActivityLog* log = CActivityLog::Current();
  if (!log) return false;
  const std::wstring path = log->Path();
  if (path.empty()) return false;
  const std::string file = WideToUtf8(path);
  std::string bytes = WideToUtf16le(text);
  bytes.append("\r\0\n\0", 4);
  const uint64_t limit = log->SizeLimit();
  // Whoever holds the lock of the file now at the path may write or move
  // it. A descriptor that no longer names that file (another instance moved
  // it away while this one waited for its lock) is dropped and the path
  // opened again, so no line lands in the old file after the move and none
  // is lost.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return false;
    bool ok = false;
    bool again = false;
    if (flock(fd, LOCK_EX) == 0) {
      struct stat st{};
      struct stat now{};
      if (fstat(fd, &st) != 0) {
        // unreadable: give up below
      } else if (stat(file.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
        again = true;
      } else if (limit && st.st_size > 0 && uint64_t(st.st_size) + bytes.size() > limit) {
        // The file would pass its bound: it becomes the one old file, and
        // the next open starts a new one with its mark.
        again = rename(file.c_str(), (file + ".1").c_str()) == 0;
        if (!again) {
          if (st.st_size == 0) bytes.insert(0, "\xFF\xFE", 2);
          ok = WriteAll(fd, bytes);
        }
      } else {
        if (st.st_size == 0) bytes.insert(0, "\xFF\xFE", 2);
        ok = WriteAll(fd, bytes);
      }
    }
    // Unlocked before the close: a child being started at this moment holds
    // a copy of the descriptor until its exec, and the lock would last as
    // long, holding up the next line.
    flock(fd, LOCK_UN);
    close(fd);
    if (!again) return ok;
  }
  return false;
}

// Standard error is the terminal and this process is in its foreground.
static bool TerminalInForeground() {
  const pid_t foreground = tcgetpgrp(STDERR_FILENO);
  return foreground >= 0 && foreground == getpgrp();
}

void LogFormattedLine(std::wstring text) {
  const std::wstring line = EscapeLogLine(text, kLogLineLimit);
  AppendLogLine(line);
  CActivityLog* log = CActivityLog::Current();
  if (!log) return;
  if (log->TerminalMirror() && TerminalInForeground()) WriteAll(STDERR_FILENO, WideToUtf8(line) + "\n");
  if (!log->Journal()) return;
  if (CJournalRecord* entry = CJournalNextLine::Pending()) {
    t_nextLine->Taken();
    JournalSend(JournalFields(*entry, line));
  } else if (line.compare(0, 6, L"ERROR\t") == 0) {
    JournalSend(JournalFields(CJournalRecord{}, line));
  }
}

CJournalNextLine::CJournalNextLine(CJournalRecord entry) : m_entry(std::move(entry)), m_pOuter(t_nextLine) {
  t_nextLine = this;
}

CJournalNextLine::~CJournalNextLine() { t_nextLine = m_pOuter; }

CJournalRecord* CJournalNextLine::Pending() {
  return t_nextLine && !t_nextLine->m_bTaken ? &t_nextLine->m_entry : nullptr;
}

bool LogToJournal() {
  const CActivityLog* log = CActivityLog::Current();
  return log && log->Journal();
}

std::vector<std::string> JournalFields(const CJournalRecord& entry, std::wstring_view line) {
  size_t at = 0;
  for (int tabs = 0; tabs < 3 && at != std::wstring_view::npos; ++tabs) {
    at = line.find(L'\t', at);
    if (at != std::wstring_view::npos) ++at;
  }
  const std::wstring_view text = at == std::wstring_view::npos ? line : line.substr(at);
  std::vector<std::string> fields;
  fields.reserve(entry.fields.size() + 4);
  fields.push_back(std::string("MESSAGE_ID=") + entry.messageId);
  fields.push_back("PRIORITY=" + std::to_string(entry.priority));
  fields.push_back("SYSLOG_IDENTIFIER=Orvane");
  fields.push_back("MESSAGE=" + WideToUtf8(text));
  fields.insert(fields.end(), entry.fields.begin(), entry.fields.end());
  return fields;
}

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::wstring FormatLogTimestamp() { return FormatNow("%x") + L" " + FormatTimeOfDay(); }

std::wstring FormatTimeOfDay() { return FormatNow("%H:%M:%S"); }

void LogInfo(std::wstring_view message) {
  LogLine(L"INFO\t%s\t%d\t%s", FormatLogTimestamp(), static_cast<int>(getpid()), message);
}

void LogError(std::wstring_view message) {
  LogLine(L"ERROR\t%s\t%d\t%s", FormatLogTimestamp(), static_cast<int>(getpid()), message);
}

void SetNotifyTextRaw(std::wstring text) {
  if (text.size() > kNotifyFormatLimit) text.resize(kNotifyFormatLimit);
  if (text.size() > kNotifyTextLimit) text.resize(kNotifyTextLimit);
  if (CActivityLog* log = CActivityLog::Current()) log->SetNotifyText(text);
}

std::wstring GetNotifyText() {
  CActivityLog* log = CActivityLog::Current();
  return log ? log->NotifyText() : std::wstring();
}

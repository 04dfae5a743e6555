// Activity-log file writing. A line and, for a new file, its byte-order mark
// go out in one write() on an O_APPEND descriptor under flock, so lines of
// several processes never tear and two instances that create the file at the
// same moment still write exactly one mark.
#include "log/activitylog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "platform/textconv.h"

namespace {

std::atomic<CActivityLog*> g_current{nullptr};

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
  const int fd = open(WideToUtf8(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return false;
  std::string bytes = WideToUtf16le(text);
  bytes.append("\r\0\n\0", 4);
  bool ok = false;
  if (flock(fd, LOCK_EX) == 0) {
    struct stat st{};
    if (fstat(fd, &st) == 0) {
      if (st.st_size == 0) bytes.insert(0, "\xFF\xFE", 2);
      ok = WriteAll(fd, bytes);
    }
  }
  close(fd);  // releases the lock
  return ok;
}

// Standard error is the terminal and this process is in its foreground.
static bool TerminalInForeground() {
  const pid_t foreground = tcgetpgrp(STDERR_FILENO);
  return foreground >= 0 && foreground == getpgrp();
}

void LogFormattedLine(std::wstring line) {
  if (line.size() > kLogLineLimit) line.resize(kLogLineLimit);
  AppendLogLine(line);
  CActivityLog* log = CActivityLog::Current();
  if (log && log->TerminalMirror() && TerminalInForeground()) WriteAll(STDERR_FILENO, WideToUtf8(line) + "\n");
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

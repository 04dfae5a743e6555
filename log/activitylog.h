// The activity log: one UTF-16LE file per user ("Orvane.log" in the per-user
// settings directory), lines "INFO|ERROR <TAB> time stamp <TAB> pid <TAB>
// text" ended by CR LF, and the one-line notification text that firings set
// for the tray. Every line is one open, append, close, so several instances
// share the file and every line is on disk when the call returns.
//
// A line's text never holds a control character beyond the TABs between its
// fields, nor a byte that is not UTF-8: each such byte is written as "\xNN"
// (a CR LF in a file name shows as \x0d\x0a), so the file is always UTF-16
// and every line is the program's own.
//
// The file is bounded: a line that would take it past SizeLimit (16 MiB)
// first moves it to "Orvane.log.1" (replacing the one before) and starts a
// new file with its byte-order mark; a line per journal entry must not fill
// the disk.
//
// CActivityLog holds the state (path, notification text); the application
// object owns the one instance, and the free functions write through it. They
// may be called from any thread; before a path is set they do nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wformat.h"

// Longest line written, prefix included; longer lines are cut.
constexpr size_t kLogLineLimit = 2095;
constexpr size_t kLogFormatLimit = 4096;
constexpr size_t kNotifyFormatLimit = 1024;
constexpr size_t kNotifyTextLimit = 511;
constexpr uint64_t kLogSizeLimit = 16u << 20;

class CActivityLog {
 public:
  // The first one constructed becomes the process's log until destroyed.
  CActivityLog();
  ~CActivityLog();
  CActivityLog(const CActivityLog&) = delete;
  CActivityLog& operator=(const CActivityLog&) = delete;

  void SetPath(const std::wstring& path);
  std::wstring Path() const;
  // 0: unbounded.
  void SetSizeLimit(uint64_t bytes);
  uint64_t SizeLimit() const;
  void SetNotifyText(const std::wstring& text);
  std::wstring NotifyText() const;
  // Whether every line also goes to standard error in UTF-8: for a person
  // at a terminal. The application turns it on when standard error is one;
  // a line is then echoed only while this process is in the terminal's
  // foreground, so a service or a background job prints nothing per event.
  void SetTerminalMirror(bool on) { m_bMirror = on; }
  bool TerminalMirror() const { return m_bMirror; }

  // Whether lines also go to the systemd journal as structured entries (a
  // firing, a command's end, an error line); the application turns it on
  // under systemd or with --journal. Off, nothing per line is done.
  void SetJournal(bool on) { m_bJournal = on; }
  bool Journal() const { return m_bJournal; }

  static CActivityLog* Current();

 private:
  std::atomic<bool> m_bMirror{false};
  std::atomic<bool> m_bJournal{false};
  mutable std::mutex m_lock;
  std::wstring m_path;
  uint64_t m_nSizeLimit = kLogSizeLimit;
  std::wstring m_notifyText;
};

// The MESSAGE_IDs of the journal entries, one per kind of line
// (resources/orvane.catalog explains each).
inline constexpr char kJournalFiringId[] = "e890475dc84c4791a0e2ee42345b45a2";
inline constexpr char kJournalCommandEndId[] = "429613cc20fc4122ab20dbcc585036a7";
inline constexpr char kJournalErrorId[] = "d2220a1a5c5c44379a5da6c089a0390a";

// What a line's journal entry holds besides MESSAGE (the line's text as the
// log holds it, after its time stamp and pid) and SYSLOG_IDENTIFIER.
struct CJournalRecord {
  const char* messageId = kJournalErrorId;
  int priority = 3;                 // syslog level: 3 error, 6 information
  std::vector<std::string> fields;  // "ORVANE_...=bytes"
};

// While one lives, the next line this thread writes carries its entry (and
// no other does); lines of other threads are not touched. Only made when the
// journal is on (LogToJournal), so that a firing without it costs nothing.
class CJournalNextLine {
 public:
  explicit CJournalNextLine(CJournalRecord entry);
  ~CJournalNextLine();
  CJournalNextLine(const CJournalNextLine&) = delete;
  CJournalNextLine& operator=(const CJournalNextLine&) = delete;

  // The entry, taken by the line that carries it; null once taken.
  static CJournalRecord* Pending();
  void Taken() { m_bTaken = true; }

 private:
  CJournalRecord m_entry;
  CJournalNextLine* m_pOuter;
  bool m_bTaken = false;
};

// The current log's Journal().
bool LogToJournal();

// The whole entry of a line as it goes to the journal: MESSAGE_ID,
// PRIORITY, SYSLOG_IDENTIFIER, MESSAGE (the text after the line's third
// TAB) and the entry's fields.
std::vector<std::string> JournalFields(const CJournalRecord& entry, std::wstring_view line);

// Appends text and CR LF (and FF FE first to an empty file). False when the
// file could not be opened or written; nothing is reported anywhere.
bool AppendLogLine(std::wstring_view text);

// Writes an already formatted line: escaped, cut at kLogLineLimit, then
// appended (and echoed to the terminal when the log mirrors). With the
// journal on, the line also becomes an entry: the one a CJournalNextLine of
// this thread holds, else an ERROR line's error entry; other lines none.
void LogFormattedLine(std::wstring line);

// Whether standard error is a terminal (for SetTerminalMirror).
bool StandardErrorIsTerminal();

// Short date in the locale's format, a space, HH:MM:SS.
std::wstring FormatLogTimestamp();
// HH:MM:SS only.
std::wstring FormatTimeOfDay();

void LogInfo(std::wstring_view message);
void LogError(std::wstring_view message);

template <typename... Args>
void LogLine(std::wstring_view format, const Args&... args) {
  std::wstring line = WFormat(format, args...);
  if (line.size() > kLogFormatLimit) line.resize(kLogFormatLimit);
  LogFormattedLine(std::move(line));
}

void SetNotifyTextRaw(std::wstring text);

template <typename... Args>
bool SetNotifyText(std::wstring_view format, const Args&... args) {
  SetNotifyTextRaw(WFormat(format, args...));
  return true;
}

std::wstring GetNotifyText();

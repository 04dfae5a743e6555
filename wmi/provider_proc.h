// CProcProvider: `Win32_Process` from procfs. One instance per numeric entry
// of the proc root: `Name` is the file name of /proc/N/exe (else `comm`),
// `ExecutablePath` that link's target, `CommandLine` the arguments joined by
// blanks (an argument holding blanks in double quotes), `Caption` = `Name`,
// `ProcessId`, `ParentProcessId`, `Handle` (the pid as text, the key) and
// `CreationDate` from the start time. procfs has no change signal, so
// subscriptions poll it every second.
//
// The translators below take the bytes of the files, so captured /proc files
// are test fixtures; the provider is the thin adapter that reads them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wmi/provider.h"

struct CProcStat {
  int pid = 0;
  std::string comm;
  char state = '?';
  int ppid = 0;
  uint64_t utime = 0;      // clock ticks
  uint64_t stime = 0;      // clock ticks
  uint64_t starttime = 0;  // clock ticks after boot
};

// /proc/N/stat. The command name sits in parentheses and may itself hold
// blanks and parentheses, so the fields after it are found from the last ')'.
bool ParseProcStat(std::string_view bytes, CProcStat& out);
// /proc/N/cmdline: NUL-separated arguments.
std::vector<std::string> ParseCmdline(std::string_view bytes);
// Arguments joined by blanks; an argument with a blank (or an empty one) in
// double quotes.
std::string JoinArguments(const std::vector<std::string>& args);
// "btime" of /proc/stat: the boot time in Unix seconds.
bool ParseBootTime(std::string_view procStat, int64_t& bootTime);
// WMI date-time text "yyyymmddHHMMSS.mmmmmmsUUU" in local time.
std::wstring WmiDateTimeOf(int64_t unixSeconds, uint32_t microseconds);

struct CProcFiles {
  std::string stat;
  std::string cmdline;
  std::string exe;  // link target; empty when unreadable
  bool haveExe = false;
};
// The instance of one process, false when its stat cannot be parsed.
bool ProcessFromFiles(const CProcFiles& files, int64_t bootTime, long ticksPerSecond, CWmiObject& out);
// The module base name of the exe link ("/usr/bin/sleep (deleted)" → "sleep").
std::string ExeBaseName(std::string exeTarget);

class CProcProvider : public CWmiProvider {
 public:
  explicit CProcProvider(std::string procRoot = "/proc");

  std::vector<CWmiClassInfo> Classes() const override;
  bool Enumerate(const std::wstring& className, std::vector<CWmiObject>& out) override;
  bool Lookup(const std::wstring& className, const std::wstring& keyText, CWmiObject& out) override;
  int PollIntervalMs(const std::wstring&) const override { return 1000; }

 private:
  bool ReadProcess(int pid, const std::string* knownStat, CWmiObject& out) const;
  int64_t BootTime() const;

  std::string m_root;
  // Enumeration reuses the instance of a process it saw before (same pid,
  // start time and command name) and reads only its stat again: a poll
  // every second must stay cheap with thousands of processes.
  struct Cached {
    uint64_t starttime = 0;
    std::string comm;
    CWmiObject object;
  };
  std::mutex m_lock;  // m_cache
  std::unordered_map<int, Cached> m_cache;
};

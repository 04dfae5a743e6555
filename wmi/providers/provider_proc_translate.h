// The translators of one process's /proc files (stat, cmdline, the exe
// link) into its `Win32_Process` instance: `Name` is the file name of the
// executable (else `comm`), `ExecutablePath` that link's target,
// `CommandLine` the arguments joined by blanks (an argument holding blanks
// in double quotes), `Caption` = `Name`, `ProcessId`, `ParentProcessId`,
// `Handle` (the pid as text, the key) and `CreationDate` from the start
// time; `ScriptName` only for a script started by its path (ScriptNameOf).
// They take the bytes of the files, so captured /proc files are test
// fixtures; the provider (provider_proc.h) reads them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/procevents.h"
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
  std::string script;  // ScriptNameOf, when it is one
};
// The instance of one process, false when its stat cannot be parsed.
bool ProcessFromFiles(const CProcFiles& files, int64_t bootTime, long ticksPerSecond, CWmiObject& out);
// The instance of a process that was gone before its files were read, from
// what the kernel told of its end: its command name stands for `Name`, and
// its command line and executable are unknown (null).
void ProcessFromExit(const CTaskExit& exit, CWmiObject& out);
// The module base name of the exe link ("/usr/bin/sleep (deleted)" → "sleep").
std::string ExeBaseName(std::string exeTarget);
// The exe link without the mark of an executable replaced or removed.
std::string StripDeleted(std::string exeTarget);
// A decimal pid as /proc writes it.
bool ParseProcInt(std::string_view text, int& out);

// The file name of the script a process runs when it was started by the
// script's path, else empty; only a shell or script interpreter
// (IsScriptInterpreter, by `program` or `comm`) runs one. The kernel names a
// #! start after the script
// (`comm`, cut to 15 bytes) while `program` (the executable's name) is the
// interpreter: the argument whose file name begins with `comm` gives the
// name in full. A shell or script interpreter handed a file (`bash job.sh`,
// `python3 -u tool.py`) has it as its first argument that is no option;
// `isFile` says whether an argument names a regular file. A command string
// (`sh -c ...`) is no script.
std::string ScriptNameOf(std::string_view program, std::string_view comm, const std::vector<std::string>& args,
                         const std::function<bool(const std::string&)>& isFile);
// Whether the interpreter reads its first argument that is no option as a
// script file.
bool IsScriptInterpreter(std::string_view program);

// The process names whose starts and ends are wanted at once (the
// subscribers' interest in `Name`), compared as a rule compares a plain name:
// without regard to ASCII case. What it cannot decide for certain (a name
// with other characters) is wanted.
class CProcInterest {
 public:
  void Set(const CWmiInterest& interest);
  bool All() const { return m_bAll; }
  bool Wants(std::string_view name) const;  // UTF-8

 private:
  bool m_bAll = true;
  std::vector<std::string> m_names;  // folded, sorted
};

// What was read of one process: the provider's cache entry, and the
// listener's read of a start at its exec.
struct CProcEntry {
  uint64_t starttime = 0;
  std::string comm;
  int ppid = 0;
  char state = '?';
  bool settled = true;  // false: read in the middle of exec, read again
  // Read by the listener at the exec event not yet taken by Refresh: what
  // it tells of the start, even when the process has gone meanwhile.
  bool atExec = false;
  // Told from the kernel's statistics of its end (nothing of it was read).
  bool fromEnd = false;
  uint64_t verifiedMs = 0;
  CWmiObjectRef object;
};

// CProcProvider: `Win32_Process` from procfs. One instance per numeric entry
// of the proc root: `Name` is the file name of /proc/N/exe (else `comm`),
// `ExecutablePath` that link's target, `CommandLine` the arguments joined by
// blanks (an argument holding blanks in double quotes), `Caption` = `Name`,
// `ProcessId`, `ParentProcessId`, `Handle` (the pid as text, the key) and
// `CreationDate` from the start time; `ScriptName` only for a script started
// by its path (ScriptNameOf). Subscriptions poll it every second; where the
// kernel's process events can be had (as root), the listener thread reads a
// process at its exec event, before a short one is gone, and an exec or the
// end of a process raises the change signal at once, so nothing is read
// while nothing starts. The events also name the processes they are about,
// so that a signal costs a read of those processes (TakeChanges) and not a
// listing of every process on the machine. Where the subscribers want only
// some names (SetInterest), an exec costs a look at its executable (and at
// the arguments of an interpreter), only those processes are read in full
// and raise the signal at once; the rest of a busy machine's starts are taken together once a
// second, as the poll took them.
//
// The translators below take the bytes of the files, so captured /proc files
// are test fixtures; the provider is the thin adapter that reads them.
#pragma once

#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/procevents.h"
#include "platform/wakeup.h"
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
// The module base name of the exe link ("/usr/bin/sleep (deleted)" → "sleep").
std::string ExeBaseName(std::string exeTarget);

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

// The listener's record of the processes it heard start, and whether their
// events are wanted at once. A fork is wanted when its parent is, an exec
// when the image's name is; the end of a process it did not hear start is
// decided by what was last read of it (`known`), and is wanted when nothing
// was.
class CUrgentProcesses {
 public:
  // The name a rule would know a process by now (its `Name`, or the
  // `ScriptName` that is wanted; `ended`: its end is among the events);
  // nullopt when it is gone.
  using NameOf = std::function<std::optional<std::string>(int pid, bool ended)>;
  // Whether what was last read of the process is wanted; nullopt when
  // nothing was.
  using Known = std::function<std::optional<bool>(int pid)>;

  // Records the events; true when any of them is wanted at once.
  bool Take(const std::vector<CProcEvent>& events, const CProcInterest& interest, const NameOf& nameOf,
            const Known& known);
  bool Wanted(int pid, const Known& known) const;
  // After lost reports, or when the interest changed.
  void Clear() {
    m_wanted.clear();
    m_nWanted = 0;
  }
  size_t Size() const { return m_wanted.size(); }
  // Whether a process it heard start is wanted (and not heard ending).
  bool AnyWanted() const { return m_nWanted > 0; }

 private:
  std::optional<bool> Lookup(int pid, const Known& known) const;
  void Record(int pid, bool wanted);
  void Forget(int pid);
  std::unordered_map<int, bool> m_wanted;
  size_t m_nWanted = 0;  // of m_wanted, those wanted
};

// `Name` of a process as the provider would read it now: the base name of
// its executable, else its command name (a process that ended and is not
// reaped yet, a kernel thread); nullopt when it is gone. `ended` skips the
// executable, which an ended process no longer has.
std::optional<std::string> ProcessNameNow(const std::string& procRoot, int pid, bool ended = false);

// Whether this machine's kernel tells of process starts and ends (root);
// otherwise /proc is looked at once a second.
bool KernelProcessEventsAvailable();

class CProcProvider : public CWmiProvider {
 public:
  static constexpr uint64_t kReverifyMs = 5000;
  // How long a child that forked may take to exec before it is reported
  // with the image it has (some never exec).
  static constexpr uint64_t kForkHoldMs = 20;
  explicit CProcProvider(std::string procRoot = "/proc", uint64_t reverifyMs = kReverifyMs,
                         uint64_t forkHoldMs = kForkHoldMs);
  ~CProcProvider() override;

  std::vector<CWmiClassInfo> Classes() const override;
  bool Enumerate(const std::wstring& className, std::vector<CWmiObjectRef>& out) override;
  bool Lookup(const std::wstring& className, const std::wstring& keyText, CWmiObject& out) override;
  // Once a second, or only the subscription's WITHIN where the kernel's
  // process events signal every start and end.
  int PollIntervalMs(const std::wstring&) const override;
  // Listens to the kernel's process events while a signal is set, when it
  // may; otherwise the poll alone serves.
  void SetChangeSignal(std::function<void()> signal) override;
  // The listener compares at once what it signals.
  bool ComparesOnSignal() const override { return true; }
  // Whether the kernel's events are being listened to now.
  bool ListensToKernel() const { return m_bListening; }
  // The processes the kernel reported since the previous call, read again;
  // false while it is not listened to or after it dropped reports.
  bool TakeChanges(const std::wstring& className, std::vector<CWmiChange>* out) override;
  // The processes whose starts and ends raise the signal at once; the
  // others' are told at the next signal, a second later at the latest.
  void SetInterest(const std::wstring& className, const CWmiInterest& interest) override;

  // Reads the processes these events are about again, as a full enumeration
  // would find them now: a pid that ran exec is read in full, one that is
  // gone reports a null instance, and the children of a process that ended
  // are read again for their new parent. Appends in pid order; `zombies`
  // gets those that ended and are not reaped yet (still listed), and those
  // caught in the middle of an exec, and new children held until they exec
  // (for up to the fork hold), which it leaves out of `out` meanwhile.
  void Refresh(const std::vector<CProcEvent>& reported, std::vector<CWmiChange>& out,
               std::vector<int>* zombies = nullptr);
  // What the kernel reported: the listener's, or a test's.
  void Report(const std::vector<CProcEvent>& events, bool lost);

 private:
  struct Cached;
  using Reads = std::vector<std::pair<int, Cached>>;
  // Report, with the processes the listener read at their exec.
  void Report(const std::vector<CProcEvent>& events, bool lost, Reads& reads);
  // Reads a process at its exec event when the interest wants it (its
  // `Name` or `ScriptName`): false when it is not wanted or already gone;
  // `name` gets the name it is wanted by.
  bool ReadStart(int pid, const CProcInterest& interest, uint64_t nowMs, Cached& out, std::string& name) const;
  bool ReadProcess(int pid, const std::string* knownStat, CWmiObject& out) const;
  // The cache entry of `pid` as it reads now, reusing `known` (the entry
  // the cache had) when the process is the same; false when it is gone.
  bool ReadEntry(int pid, Cached* known, uint64_t nowMs, int64_t& boot, Cached& out) const;
  int64_t BootTime() const;

  std::string m_root;
  // Enumeration reuses the instance of a process it saw before. A listed
  // pid is taken as the same process for up to m_reverifyMs; then its stat
  // is read again, and a different start time or command name (the pid was
  // reused, or the process ran exec) makes it a new instance. Reading every
  // stat every second would make the poll cost grow with every process on
  // the machine; a reused pid still shows within WITHIN's 10 seconds.
  uint64_t m_reverifyMs;
  struct Cached {
    uint64_t starttime = 0;
    std::string comm;
    int ppid = 0;
    char state = '?';
    bool settled = true;  // false: read in the middle of exec, read again
    // Read by the listener at the exec event not yet taken by Refresh: what
    // it tells of the start, even when the process has gone meanwhile.
    bool atExec = false;
    uint64_t verifiedMs = 0;
    CWmiObjectRef object;
  };
  mutable std::mutex m_bootLock;  // the two below
  mutable int64_t m_boot = 0;
  mutable int64_t m_bootOffsetNs = 0;  // WallClockOffsetNs() when m_boot was read
  std::mutex m_lock;  // m_cache, m_toldBefore, m_nEnumerations, m_forkHeld
  std::unordered_map<int, Cached> m_cache;
  // Processes told of before (a full enumeration listed them) whose entry
  // an exec took out of the cache, until Refresh reads them again: their
  // end is read, as they may still be listed.
  std::unordered_set<int> m_toldBefore;
  uint64_t m_nEnumerations = 0;  // full enumerations made
  // Children the kernel reported forked and not yet exec'd, with when that
  // was first seen (ms): not reported for up to kForkHoldMs, as most exec at
  // once and reading one before its exec would name its start after its
  // parent's program (the exec then only changes the instance, and a start
  // rule for the new program would never see it).
  std::unordered_map<int, uint64_t> m_forkHeld;
  uint64_t m_forkHoldMs;

  // Whether what the cache holds of the process is wanted (listener).
  std::optional<bool> KnownWanted(int pid, const CProcInterest& interest);

  std::mutex m_interestLock;  // the two below
  std::shared_ptr<const CProcInterest> m_pInterest = std::make_shared<CProcInterest>();
  uint64_t m_nInterestVersion = 0;

  void StartListening();
  void StopListening();
  void RunListener();
  std::mutex m_signalLock;  // m_signal
  std::function<void()> m_signal;
  // The listener's reports, for TakeChanges. Complete: every report since
  // the previous TakeChanges is here (false before the first, and after the
  // kernel dropped some or too many piled up).
  std::mutex m_pendingLock;  // the three below
  std::vector<CProcEvent> m_pending;
  bool m_bPendingComplete = false;
  // Processes that ended and were still listed when read (their parent had
  // not reaped them), or caught in an exec: read again at every TakeChanges
  // until they are gone, and the listener raises the signal again for them
  // meanwhile, as no event tells of the reaping.
  std::vector<int> m_lingering;
  CWakeup m_lingerBell;  // rung when m_lingering gets its first
  // SetChangeSignal's caller (the event thread's owner) only:
  std::thread m_listener;
  std::unique_ptr<CWakeup> m_pWakeup;
  // Execs wake the listener, which reads each at once; forks and ends come
  // on a socket of their own, read with them (in the kernel's order) or
  // when a wanted process may end, else once a second, so that a busy
  // machine's short processes wake it once each.
  std::unique_ptr<class CProcEventSocket> m_pEvents;
  std::unique_ptr<class CProcEventSocket> m_pEnds;
  // Whether the cache holds a running process that is wanted (listener);
  // `enumerations` gets the count of full enumerations it reflects.
  bool KnownWantedRunning(const CProcInterest& interest, uint64_t& enumerations);
  std::atomic<bool> m_bListening{false};
  bool m_bKernelEvents = false;  // set once, at construction
};

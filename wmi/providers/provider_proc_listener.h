// CProcListener: the process provider's live source where the kernel's
// process events can be had (as root). Its thread reads a process at its
// exec event, before a short one is gone, and an exec or the end of a
// process raises the change signal at once, so nothing is read while
// nothing starts. Where the subscribers want only some names, an exec costs
// a look at its name (and at the arguments of an interpreter), only those
// processes are read in full and raise the signal at once; the rest of a
// busy machine's starts are taken together once a second, as the poll took
// them. What it hears it hands to its host (the provider) to keep.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/procevents.h"
#include "wmi/providers/provider_proc_translate.h"
#include "wmi/sourceworker.h"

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

// Processes read at their exec, by pid.
using CProcReads = std::vector<std::pair<int, CProcEntry>>;

class CProcListener {
 public:
  // Reports nobody takes (no comparison runs) are not kept without bound.
  static constexpr size_t kMaxPending = 65536;

  // What the listener asks of the provider it serves, on its own thread.
  class CHost {
   public:
    // Reads a process at its exec event when the interest wants it (its
    // `Name` or `ScriptName`): false when it is not wanted or already gone;
    // `name` gets the name it is wanted by, else the one it has (nullopt:
    // gone).
    virtual bool ReadStart(int pid, const CProcInterest& interest, uint64_t nowMs, CProcEntry& out,
                           std::optional<std::string>& name) const = 0;
    // What the kernel reported, with the processes read at their exec.
    virtual void Report(const std::vector<CProcEvent>& events, bool lost, CProcReads& reads) = 0;
    // Whether what the host holds of the process is wanted; nullopt when
    // it holds nothing.
    virtual std::optional<bool> KnownWanted(int pid, const CProcInterest& interest) = 0;
    // The count of full enumerations the host made.
    virtual uint64_t Enumerations() = 0;
    // Whether the host holds a running process that is wanted;
    // `enumerations` gets the count of full enumerations it reflects.
    virtual bool KnownWantedRunning(const CProcInterest& interest, uint64_t& enumerations) = 0;

   protected:
    ~CHost() = default;
  };

  CProcListener(CHost& host, std::string procRoot);
  ~CProcListener();
  CProcListener(const CProcListener&) = delete;
  CProcListener& operator=(const CProcListener&) = delete;

  // Starts the thread raising `signal`; false when the kernel's events
  // cannot be had (not root). While it runs, only the signal is replaced.
  bool Start(std::function<void()> signal);
  // Returns once the thread has ended; no signal is raised after it.
  void Stop();
  // Started, not stopped, and its thread still serves. (Not the worker's
  // Running: that waits for a Start replacing the signal, which waits for
  // a signal call that may be asking this.)
  bool Listening() const { return m_bListening && !m_worker.Ended(); }
  // The thread ended on its own (a poll failed): the source cannot be
  // reached until it is stopped.
  bool Ended() const { return m_worker.Ended(); }
  // Tests: the thread's next wait fails, as a broken descriptor's would.
  void BreakPollForTests() { m_worker.BreakPollForTests(); }
  // The processes whose starts and ends raise the signal at once.
  void SetInterest(const CWmiInterest& interest);
  // Processes that ended and were still listed when read (their parent had
  // not reaped them), or caught in an exec: the host reads them again at
  // every signal until they are gone, and the listener raises the signal
  // again for them meanwhile, as no event tells of the reaping.
  std::vector<int> Lingering() const;
  // The lingering processes, and whether the listener's pace has them read
  // again now (the look is then taken): a signal for a start does not
  // wait for the re-reading of every unreaped process on the machine.
  std::vector<int> TakeLingering(bool& due);
  void SetLingering(std::vector<int> pids);
  void AddLingering(const std::vector<int>& pids);

 private:
  void Run(CSourceWorker& worker);
  // A start that was gone before it was read, as its end told it: false
  // when its end is not known or not wanted. `exits` keeps the ends read.
  // Takes the ends the kernel told since the last call into `exits`, each
  // stamped with the time it was taken.
  void TakeExits(std::unordered_map<int, CTaskExit>& exits);
  bool StartFromExit(int pid, const CProcInterest& interest, uint64_t nowMs,
                     std::unordered_map<int, CTaskExit>& exits, CProcEntry& out, std::optional<std::string>& name);

  CHost& m_host;
  const std::string m_root;

  std::mutex m_interestLock;  // the two below
  std::shared_ptr<const CProcInterest> m_pInterest = std::make_shared<CProcInterest>();
  uint64_t m_nInterestVersion = 0;

  mutable std::mutex m_lingerLock;  // the two below
  std::vector<int> m_lingering;
  bool m_bLingerDue = false;

  // Set by Start while no thread runs; the thread's alone while it does:
  // Execs wake the listener, which reads each at once; forks and ends come
  // on a socket of their own, read with them (in the kernel's order) or
  // when a wanted process may end, else once a second, so that a busy
  // machine's short processes wake it once each.
  std::unique_ptr<CProcEventSocket> m_pEvents;
  std::unique_ptr<CProcEventSocket> m_pEnds;
  // The ends of tasks with their command names, for a start that was gone
  // before its exec was read (null where the kernel keeps no statistics).
  std::unique_ptr<CTaskExitSocket> m_pExits;
  std::atomic<bool> m_bListening{false};
  // Last, so that the thread ends before what it uses goes.
  CSourceWorker m_worker{"wmi-procevents", [this](CSourceWorker& worker) { Run(worker); }};
};

// CProcProvider: `Win32_Process` from procfs, one instance per numeric entry
// of the proc root (made by the translators of provider_proc_translate.h).
// Subscriptions poll it every second; where the kernel's process events can
// be had (as root), its listener (provider_proc_listener.h) reads a process
// at its exec event and raises the change signal, and the events name the
// processes they are about, so that a signal costs a read of those
// processes (TakeChanges) and not a listing of every process on the machine.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/procevents.h"
#include "wmi/provider.h"
#include "wmi/providers/provider_proc_translate.h"
#include "wmi/providers/provider_proc_listener.h"

class CProcProvider : public CWmiProvider, private CProcListener::CHost {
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
  bool ListensToKernel() const { return m_listener.Listening(); }
  // Not while the listener's thread has ended on its own (until stopped).
  bool Reachable(const std::wstring& className) override;
  // Tests: the listener's next wait fails, as a broken descriptor's would.
  void BreakListenerForTests() { m_listener.BreakPollForTests(); }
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
  using Cached = CProcEntry;
  // The listener's host: run on its thread.
  bool ReadStart(int pid, const CProcInterest& interest, uint64_t nowMs, Cached& out,
                 std::optional<std::string>& name) const override;
  void Report(const std::vector<CProcEvent>& events, bool lost, CProcReads& reads) override;
  std::optional<bool> KnownWanted(int pid, const CProcInterest& interest) override;
  uint64_t Enumerations() override;
  bool KnownWantedRunning(const CProcInterest& interest, uint64_t& enumerations) override;

  bool ReadProcess(int pid, const std::string* knownStat, CWmiObject& out) const;
  // The cache entry of `pid` as it reads now, reusing `known` (the entry
  // the cache had) when the process is the same; false when it is gone.
  bool ReadEntry(int pid, Cached* known, uint64_t nowMs, int64_t& boot, Cached& out) const;
  // A process read at its exec event, `f` holding its executable as read
  // there; as ReadEntry would read it, with fewer reads.
  bool ReadAtExec(int pid, const std::string& dir, CProcFiles f, uint64_t nowMs, int64_t& boot, Cached& out) const;
  // The entry of what was read of a process.
  bool EntryFromFiles(int pid, const CProcFiles& f, const CProcStat& st, uint64_t nowMs, int64_t& boot,
                      Cached& out) const;
  int64_t BootTime() const;

  std::string m_root;
  // Enumeration reuses the instance of a process it saw before. A listed
  // pid is taken as the same process for up to m_reverifyMs; then its stat
  // is read again, and a different start time or command name (the pid was
  // reused, or the process ran exec) makes it a new instance. Reading every
  // stat every second would make the poll cost grow with every process on
  // the machine; a reused pid still shows within WITHIN's 10 seconds.
  uint64_t m_reverifyMs;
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
  // When the end of a process told of was told (CLOCK_MONOTONIC ns), for a
  // while: a read at its exec handed over after that is of a process whose
  // start and end were told already, and would tell them again.
  std::unordered_map<int, uint64_t> m_endTold;
  std::deque<std::pair<uint64_t, int>> m_endToldOrder;
  void EndTold(int pid);

  void StartListening(std::function<void()> signal);
  // The listener's reports, for TakeChanges. Complete: every report since
  // the previous TakeChanges is here (false before the first, and after the
  // kernel dropped some or too many piled up).
  std::mutex m_pendingLock;  // the two below
  std::vector<CProcEvent> m_pending;
  bool m_bPendingComplete = false;
  bool m_bKernelEvents = false;  // set once, at construction
  // Last, so that it ends before what it reports to.
  CProcListener m_listener{*this, m_root};
};

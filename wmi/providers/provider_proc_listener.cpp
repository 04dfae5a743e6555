// The process connector's listener thread and its hand-over to the provider.
#include "wmi/providers/provider_proc_listener.h"

#include <algorithm>
#include <chrono>

#include "platform/procfs.h"
#include "platform/threadname.h"

std::optional<bool> CUrgentProcesses::Lookup(int pid, const Known& known) const {
  auto it = m_wanted.find(pid);
  if (it != m_wanted.end()) return it->second;
  return known(pid);
}

bool CUrgentProcesses::Wanted(int pid, const Known& known) const { return Lookup(pid, known).value_or(true); }

void CUrgentProcesses::Record(int pid, bool wanted) {
  auto [it, added] = m_wanted.try_emplace(pid, wanted);
  if (!added) {
    m_nWanted -= it->second;
    it->second = wanted;
  }
  m_nWanted += wanted;
}

void CUrgentProcesses::Forget(int pid) {
  auto it = m_wanted.find(pid);
  if (it == m_wanted.end()) return;
  m_nWanted -= it->second;
  m_wanted.erase(it);
}

bool CUrgentProcesses::Take(const std::vector<CProcEvent>& events, const CProcInterest& interest,
                            const NameOf& nameOf, const Known& known) {
  if (interest.All()) {
    Clear();
    return !events.empty();
  }
  bool any = false;
  // Those that ended among these events.
  std::vector<int> ended;
  for (const CProcEvent& e : events)
    if (e.what == PROC_EVENT_KIND_EXIT) ended.push_back(e.pid);
  std::sort(ended.begin(), ended.end());
  // A process that is gone was never read and never will be: nobody can
  // want it.
  const auto wantsNow = [&](int pid) {
    const std::optional<std::string> name = nameOf(pid, std::binary_search(ended.begin(), ended.end(), pid));
    return name && interest.Wants(*name);
  };
  for (const CProcEvent& e : events) {
    bool wanted = true;
    if (e.what == PROC_EVENT_KIND_FORK) {
      // Until it execs, a child is its parent's image.
      const std::optional<bool> parent = Lookup(e.parent, known);
      wanted = parent ? *parent : wantsNow(e.pid);
      Record(e.pid, wanted);
    } else if (e.what == PROC_EVENT_KIND_EXEC) {
      wanted = wantsNow(e.pid);
      Record(e.pid, wanted);
    } else if (e.what == PROC_EVENT_KIND_EXIT) {
      wanted = Wanted(e.pid, known);
      Forget(e.pid);
    }
    any = any || wanted;
  }
  return any;
}

std::optional<std::string> ProcessNameNow(const std::string& procRoot, int pid, bool ended) {
  const std::string dir = procRoot + "/" + std::to_string(pid);
  std::string exe;
  // One that ended has no executable left to read.
  if (!ended && ReadSymlink(dir + "/exe", exe) && !StripDeleted(exe).empty()) return ExeBaseName(std::move(exe));
  std::string stat;
  CProcStat st;
  if (!ReadProcFile(dir + "/stat", stat) || !ParseProcStat(stat, st)) return std::nullopt;
  return st.comm;
}

bool KernelProcessEventsAvailable() { return CProcEventSocket().Open() == 0; }

namespace {
// An ended process still listed (its parent has not reaped it) is looked at
// again after this long, then less and less often.
constexpr int kLingerFirstMs = 10;
// An ended process not reaped for that long is looked at once a second.
constexpr int kLingerMaxMs = 1000;
// How late the processes nobody wants at once are told of: the poll's pace.
constexpr int kLaterMs = 1000;
// The queue of forks and ends read once a second (and a quarter of it for
// the execs).
constexpr int kEndsQueueBytes = 8 << 20;
}  // namespace

CProcListener::CProcListener(CHost& host, std::string procRoot) : m_host(host), m_root(std::move(procRoot)) {}

CProcListener::~CProcListener() { Stop(); }

bool CProcListener::Start(std::function<void()> signal) {
  // From inside the signal, or while it runs: the same sockets go on.
  if (m_worker.OnWorkerThread() || Listening()) {
    // Refused from inside the signal while a Stop waits for the thread.
    if (!m_worker.Start(std::move(signal))) return false;
    m_bListening = true;
    return true;
  }
  // A thread stopped from inside its signal, or ended on its own, is done
  // with its sockets once joined.
  m_worker.Stop();
  auto events = std::make_unique<CProcEventSocket>();
  auto ends = std::make_unique<CProcEventSocket>();
  if (events->Open(PROC_EVENT_KIND_EXEC) != 0 || ends->Open(PROC_EVENT_KIND_FORK | PROC_EVENT_KIND_EXIT) != 0)
    return false;  // not root: the poll alone
  // A second of a busy machine's forks and ends; and room for its execs
  // while the listener compares, so that a loss (and the full enumeration
  // after it) stays rare.
  ends->SetReceiveBuffer(kEndsQueueBytes);
  events->SetReceiveBuffer(kEndsQueueBytes / 4);
  auto exits = std::make_unique<CTaskExitSocket>();
  if (exits->Open() == 0) exits->SetReceiveBuffer(kEndsQueueBytes);
  else exits.reset();
  m_pEvents = std::move(events);
  m_pEnds = std::move(ends);
  m_pExits = std::move(exits);
  SetLingering({});
  m_bListening = true;
  if (m_worker.Start(std::move(signal))) return true;
  m_bListening = false;
  return false;
}

void CProcListener::Stop() {
  m_bListening = false;
  m_worker.Stop();
  std::lock_guard<std::mutex> g(m_lingerLock);
  m_lingering.clear();
}

void CProcListener::SetInterest(const CWmiInterest& interest) {
  auto next = std::make_shared<CProcInterest>();
  next->Set(interest);
  std::lock_guard<std::mutex> g(m_interestLock);
  m_pInterest = std::move(next);
  ++m_nInterestVersion;
}

std::vector<int> CProcListener::Lingering() const {
  std::lock_guard<std::mutex> g(m_lingerLock);
  return m_lingering;
}

std::vector<int> CProcListener::TakeLingering(bool& due) {
  std::lock_guard<std::mutex> g(m_lingerLock);
  due = m_bLingerDue;
  m_bLingerDue = false;
  return m_lingering;
}

void CProcListener::AddLingering(const std::vector<int>& pids) {
  if (pids.empty()) return;
  std::lock_guard<std::mutex> g(m_lingerLock);
  if (m_lingering.empty()) m_worker.Ring();
  m_lingering.insert(m_lingering.end(), pids.begin(), pids.end());
}

void CProcListener::SetLingering(std::vector<int> pids) {
  std::lock_guard<std::mutex> g(m_lingerLock);
  // The listener may be waiting without a time-out: it looks again for
  // these at its own pace.
  if (m_lingering.empty() && !pids.empty()) m_worker.Ring();
  m_lingering = std::move(pids);
}

void CProcListener::TakeExits(std::unordered_map<int, CTaskExit>& exits) {
  std::vector<CTaskExit> ended;
  m_pExits->Drain(ended);
  const uint64_t readNs = MonotonicTime100ns() * 100;
  for (CTaskExit& e : ended) {
    e.readNs = readNs;
    exits.insert_or_assign(e.pid, std::move(e));
  }
}

bool CProcListener::StartFromExit(int pid, const CProcInterest& interest, uint64_t nowMs,
                                  std::unordered_map<int, CTaskExit>& exits, CProcEntry& out,
                                  std::optional<std::string>& name) {
  if (!m_pExits) return false;
  // Its end was told before its parent could reap it, so before the read
  // found it gone.
  TakeExits(exits);
  auto it = exits.find(pid);
  if (it == exits.end()) return false;
  name = it->second.comm;
  if (!interest.Wants(it->second.comm)) return false;
  auto object = std::make_shared<CWmiObject>();
  ProcessFromExit(it->second, *object);
  out = CProcEntry{};
  out.comm = it->second.comm;
  out.ppid = it->second.ppid;
  out.state = 'Z';
  out.atExec = true;
  out.fromEnd = true;
  out.verifiedMs = nowMs;
  out.object = std::move(object);
  return true;
}

void CProcListener::Run(CSourceWorker& worker) {
  using Clock = std::chrono::steady_clock;
  const auto never = Clock::time_point::max();
  // A start is read at its exec, before a short process is gone: on a busy
  // machine the listener must not wait its turn behind the others.
  RaiseCurrentThreadPriority();
  std::vector<char> ready;
  std::vector<CPollRequest> fds = {{m_pEvents->Fd(), POLLIN}};
  // The events since the urgent record last took them, and those of them
  // the host was not given yet.
  std::vector<CProcEvent> taken, unreported;
  std::vector<int> lingering;
  CUrgentProcesses urgent;
  std::shared_ptr<const CProcInterest> interest;
  uint64_t interestVersion = ~uint64_t(0);
  // The ends of tasks read for starts that were gone, by pid, and the ends
  // of those starts.
  std::unordered_map<int, CTaskExit> exits;
  std::vector<CProcEvent> ended;
  // The names the starts among `taken` were read by (nullopt: gone).
  std::unordered_map<int, std::optional<std::string>> startNames;
  CProcReads reads;
  const auto known = [&](int pid) { return m_host.KnownWanted(pid, *interest); };
  const auto nameOf = [&](int pid, bool ended) -> std::optional<std::string> {
    auto it = startNames.find(pid);
    if (it != startNames.end()) return it->second;
    return ProcessNameNow(m_root, pid, ended);
  };
  int lingerMs = kLingerFirstMs;
  auto lingerDue = never;
  // When the signal is raised next: at once for a wanted change, within a
  // second for any other.
  auto signalDue = never;
  // When the forks and ends are read next while no wanted process runs,
  // and whether one that was running before we heard it start does.
  auto endsDue = Clock::now();
  bool wantedRunning = false;
  // Looked for again when a full enumeration or the interest renewed the
  // cache; later starts are the urgent record's.
  uint64_t enumerationsSeen = ~uint64_t(0);
  while (!worker.Stopping()) {
    {
      std::lock_guard<std::mutex> g(m_interestLock);
      if (interestVersion != m_nInterestVersion) {
        interestVersion = m_nInterestVersion;
        interest = m_pInterest;
        urgent.Clear();
        endsDue = Clock::now();
        enumerationsSeen = ~uint64_t(0);
      }
    }
    lingering = Lingering();
    if (lingering.empty()) {
      lingerDue = never;
    } else if (lingerDue == never) {
      // An ended process is still listed until its parent reaps it, which
      // no event tells of: look again, less often the longer it takes, and
      // at the pace of the others for one nobody wants at once.
      const bool wanted =
          std::any_of(lingering.begin(), lingering.end(), [&](int pid) { return urgent.Wanted(pid, known); });
      lingerDue = Clock::now() + std::chrono::milliseconds(wanted ? lingerMs : kLaterMs);
    }
    // Where a wanted process may end, its end is read as it comes.
    const bool endsAtOnce = wantedRunning || urgent.AnyWanted() || interest->All();
    const auto now0 = Clock::now();
    const auto due = std::min({lingerDue, signalDue, endsAtOnce ? never : endsDue});
    int timeoutMs = -1;
    if (due != never) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now0).count();
      timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, kLaterMs));
    }
    fds.resize(1);
    if (endsAtOnce) fds.push_back({m_pEnds->Fd(), POLLIN});
    // A ring (a new lingering process, or Stop) looks again.
    const int n = worker.Poll(fds, timeoutMs, ready);
    if (n < 0) return;  // the source cannot be reached any more
    if (worker.Stopping()) return;
    const auto now = Clock::now();
    const bool endsReady = endsAtOnce ? n > 0 && ready[1] : now >= endsDue;
    // Execs wake the listener; the forks and ends beside them are read with
    // a wanted start, when due, or when too many execs wait for them.
    if ((n > 0 && ready[0]) || endsReady) {
      const size_t from = taken.size();
      // Every exec that happened before now is in this read: an end taken
      // before it has met its exec, if it had one, once the read is done.
      const uint64_t drainNs = MonotonicTime100ns() * 100;
      bool lost = m_pEvents->Drain(taken);
      unreported.insert(unreported.end(), taken.begin() + ptrdiff_t(from), taken.end());
      // An end taken before a new exec of its pid happened was an earlier
      // process's (pids come round again): never this one's start. One
      // taken after it may be this one's: a listener behind on a busy
      // machine takes ends (for other starts that were gone) before the
      // execs still queued for it.
      for (size_t i = from; i < taken.size(); ++i) {
        if (taken[i].what != PROC_EVENT_KIND_EXEC) continue;
        auto it = exits.find(taken[i].pid);
        if (it != exits.end() && it->second.readNs < taken[i].when) exits.erase(it);
      }
      // Each start is read at its exec, before a short one is gone (and
      // before the forks and ends are looked at): what the rules want of it
      // is what this read finds.
      const uint64_t nowMs = MonotonicTime100ns() / 10000;
      for (size_t i = from; i < taken.size(); ++i) {
        const CProcEvent& e = taken[i];
        if (e.what != PROC_EVENT_KIND_EXEC) continue;
        CProcEntry c;
        std::optional<std::string> name;
        if (m_host.ReadStart(e.pid, *interest, nowMs, c, name)) {
          reads.emplace_back(e.pid, std::move(c));
        } else if (!name && StartFromExit(e.pid, *interest, nowMs, exits, c, name)) {
          // Its end may have been read and taken before its exec was (the
          // two sockets are read one after the other): it is told with the
          // start, so that the start never goes without it.
          reads.emplace_back(e.pid, std::move(c));
          ended.push_back(CProcEvent{PROC_EVENT_KIND_EXIT, e.pid, 0, e.when + 1});
        }
        startNames[e.pid] = std::move(name);
      }
      taken.insert(taken.end(), ended.begin(), ended.end());
      unreported.insert(unreported.end(), ended.begin(), ended.end());
      ended.clear();
      const bool told = !reads.empty();
      if (told || lost || endsReady || taken.size() > kMaxPending) {
        if (told && !lost) {
          // A wanted start is told before anything else is looked at, and
          // alone: the others wait for their forks and ends. An earlier
          // exec of the same process is the same start.
          std::vector<CProcEvent> starts, rest;
          for (const CProcEvent& e : unreported) {
            const bool read = e.what != PROC_EVENT_KIND_FORK &&
                              std::any_of(reads.begin(), reads.end(), [&](const auto& r) { return r.first == e.pid; });
            (read ? starts : rest).push_back(e);
          }
          unreported.swap(rest);
          m_host.Report(starts, false, reads);
          reads.clear();
          worker.Raise();
        }
        // Both queues together, in the order the kernel made the events: a
        // fork, its exec and its end each come once, in that order.
        const size_t ends = taken.size();
        lost = m_pEnds->Drain(taken) || lost;
        unreported.insert(unreported.end(), taken.begin() + ptrdiff_t(ends), taken.end());
        m_host.Report(unreported, lost, reads);
        unreported.clear();
        reads.clear();
        std::stable_sort(taken.begin(), taken.end(),
                         [](const CProcEvent& a, const CProcEvent& b) { return a.when < b.when; });
        if (now >= endsDue) {
          endsDue = now + std::chrono::milliseconds(kLaterMs);
          if (m_host.Enumerations() != enumerationsSeen)
            wantedRunning = m_host.KnownWantedRunning(*interest, enumerationsSeen);
        }
        if (lost) urgent.Clear();
        if (lost || urgent.Take(taken, *interest, nameOf, known)) {
          signalDue = now;
          lingerMs = kLingerFirstMs;
          lingerDue = never;
        } else if (!taken.empty()) {
          // The second's read is taken at once, so that what a wanted start
          // finds waiting is little; ends read as they come are taken
          // together within a second.
          const bool bySecond = endsReady && !endsAtOnce;
          signalDue = std::min(signalDue, bySecond ? now : now + std::chrono::milliseconds(kLaterMs));
        }
        if (urgent.Size() > kMaxPending) urgent.Clear();
        taken.clear();
        startNames.clear();
        // Ends taken before this read of the execs have met their execs:
        // they are no longer wanted. Those taken since may still meet an
        // exec queued behind this read.
        if (m_pExits) TakeExits(exits);
        for (auto it = exits.begin(); it != exits.end();) {
          if (it->second.readNs < drainNs) it = exits.erase(it);
          else ++it;
        }
      }
    }
    if (lingerDue != never && now >= lingerDue) {
      {
        std::lock_guard<std::mutex> g(m_lingerLock);
        m_bLingerDue = true;
      }
      signalDue = now;
      lingerMs = std::min(lingerMs * 2, kLingerMaxMs);
      lingerDue = never;
    }
    if (now < signalDue) continue;
    signalDue = never;
    worker.Raise();
  }
}

// The Win32_Process provider: the cache of what was read of each process,
// enumeration, and the changes the listener's events name.
#include "wmi/providers/provider_proc.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "platform/paths.h"
#include "platform/procfs.h"
#include "platform/textconv.h"

namespace {

const wchar_t kClass[] = L"Win32_Process";

// A process in the middle of exec already has its new name and executable
// but not yet its arguments: an empty command line beside a readable
// executable.
bool Unsettled(const CProcFiles& f) { return f.haveExe && f.cmdline.empty(); }

// The script of a process whose files were read (ScriptNameOf); a relative
// argument names a file from the process's working directory.
void FillScript(const std::string& dir, CProcFiles& f);

// The files of one process, read so that they belong together: a process
// caught in exec would otherwise pair its old command line with its new
// executable. exec changes the command name in stat, so a stat that reads
// the same before and after the other files brackets them.
bool ReadFilesTogether(const std::string& dir, CProcFiles& f, const std::string* knownStat);

bool ReadProcessFiles(const std::string& dir, CProcFiles& f, const std::string* knownStat) {
  if (!ReadFilesTogether(dir, f, knownStat)) return false;
  FillScript(dir, f);
  return true;
}

bool ReadFilesTogether(const std::string& dir, CProcFiles& f, const std::string* knownStat) {
  std::string before = knownStat ? *knownStat : std::string();
  if (!knownStat && !ReadProcFile(dir + "/stat", before)) return false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    f.cmdline.clear();
    f.exe.clear();
    ReadProcFile(dir + "/cmdline", f.cmdline);
    f.haveExe = ReadSymlink(dir + "/exe", f.exe);
    std::string after;
    if (!ReadProcFile(dir + "/stat", after)) return false;
    const size_t a = before.rfind(')'), b = after.rfind(')');
    f.stat = std::move(after);
    if (a != std::string::npos && a == b && before.compare(0, a, f.stat, 0, b) == 0 && !Unsettled(f)) return true;
    before = f.stat;
    std::this_thread::yield();
  }
  return true;
}

// Whether an argument of the process under `dir` names a regular file, a
// relative one from its working directory.
std::function<bool(const std::string&)> FileOfProcess(const std::string& dir) {
  return [dir](const std::string& arg) {
    return !arg.empty() && IsRegularFile(arg[0] == '/' ? arg : dir + "/cwd/" + arg);
  };
}

void FillScript(const std::string& dir, CProcFiles& f) {
  f.script.clear();
  CProcStat st;
  if (!ParseProcStat(f.stat, st)) return;
  const std::string exe = f.haveExe ? StripDeleted(f.exe) : std::string();
  const std::string program = exe.empty() ? st.comm : ExeBaseName(exe);
  // Most programs are no interpreter: their arguments need no parsing.
  if (!IsScriptInterpreter(program) && !IsScriptInterpreter(st.comm)) return;
  f.script = ScriptNameOf(program, st.comm, ParseCmdline(f.cmdline), FileOfProcess(dir));
}

// Two clock readings apart by more than this: the wall clock was set.
constexpr int64_t kBootOffsetSlackNs = 100000;

// The name an instance is wanted by: its `Name`, else its `ScriptName`.
std::optional<std::string> WantedName(const CWmiObject& o, const CProcInterest& interest) {
  for (const wchar_t* property : {L"Name", L"ScriptName"}) {
    const CWmiValue* v = o.Get(property);
    if (!v || !v->String()) continue;
    std::string name = WideToUtf8(*v->String());
    if (interest.Wants(name)) return name;
  }
  return std::nullopt;
}
}  // namespace

CProcProvider::CProcProvider(std::string procRoot, uint64_t reverifyMs, uint64_t forkHoldMs)
    : m_root(std::move(procRoot)), m_reverifyMs(reverifyMs), m_forkHoldMs(forkHoldMs) {
  // Whether the kernel will tell us of starts and ends decides the poll's
  // pace, which subscriptions ask for before any signal is set.
  if (m_root == "/proc") m_bKernelEvents = KernelProcessEventsAvailable();
}

int CProcProvider::PollIntervalMs(const std::wstring&) const {
  // With the kernel's events the subscription's own WITHIN is only the net
  // under a lost signal.
  return m_bKernelEvents ? 0 : 1000;
}

CProcProvider::~CProcProvider() { m_listener.Stop(); }

void CProcProvider::SetChangeSignal(std::function<void()> signal) {
  if (signal) StartListening(std::move(signal));
  else m_listener.Stop();
}

void CProcProvider::StartListening(std::function<void()> signal) {
  // Only the machine's own /proc has the kernel's events behind it.
  if (!m_bKernelEvents) return;
  if (!m_listener.Listening()) {
    {
      std::lock_guard<std::mutex> g(m_pendingLock);
      m_pending.clear();
      m_bPendingComplete = false;
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_forkHeld.clear();
    // What was read before we listened is looked at once more: an exec
    // may have gone untold meanwhile.
    for (auto& entry : m_cache) entry.second.verifiedMs = 0;
  }
  m_listener.Start(std::move(signal));
}

bool CProcProvider::Reachable(const std::wstring&) { return !m_listener.Ended(); }

void CProcProvider::SetInterest(const std::wstring& className, const CWmiInterest& interest) {
  if (!WmiNameEquals(className, kClass)) return;
  m_listener.SetInterest(interest);
}

std::optional<bool> CProcProvider::KnownWanted(int pid, const CProcInterest& interest) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_cache.find(pid);
  if (it == m_cache.end() || !it->second.object) return std::nullopt;
  const CWmiValue* name = it->second.object->Get(L"Name");
  if (!name || !name->String()) return std::nullopt;
  return WantedName(*it->second.object, interest).has_value();
}

bool CProcProvider::KnownWantedRunning(const CProcInterest& interest, uint64_t& enumerations) {
  std::lock_guard<std::mutex> g(m_lock);
  enumerations = m_nEnumerations;
  return std::any_of(m_cache.begin(), m_cache.end(), [&](const auto& entry) {
    const Cached& c = entry.second;
    return c.object && c.state != 'Z' && WantedName(*c.object, interest);
  });
}

bool CProcProvider::ReadStart(int pid, const CProcInterest& interest, uint64_t nowMs, Cached& out,
                              std::optional<std::string>& name) const {
  const std::string dir = m_root + "/" + std::to_string(pid);
  name.reset();
  // The executable first: it names most starts, and the read of the rest
  // reuses it.
  CProcFiles f;
  f.haveExe = ReadSymlink(dir + "/exe", f.exe);
  if (!interest.All()) {
    // Most starts on a busy machine are nobody's: a look at the executable
    // decides.
    const std::string exe = f.haveExe ? StripDeleted(f.exe) : std::string();
    std::string comm;
    const auto readComm = [&] {
      if (!ReadProcFile(dir + "/comm", comm)) return false;
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      return true;
    };
    // Without an executable (it ended already): its command name.
    if (exe.empty() && !readComm()) return false;
    const std::string program = exe.empty() ? comm : ExeBaseName(exe);
    name = program;
    if (!interest.Wants(program)) {
      // Perhaps a script: its arguments tell.
      if (!IsScriptInterpreter(program) || (!exe.empty() && !readComm())) return false;
      std::string cmdline;
      ReadProcFile(dir + "/cmdline", cmdline);
      std::string script = ScriptNameOf(program, comm, ParseCmdline(cmdline), FileOfProcess(dir));
      if (script.empty() || !interest.Wants(script)) return false;
      name = std::move(script);
    }
  }
  int64_t boot = -1;
  if (!ReadAtExec(pid, dir, std::move(f), nowMs, boot, out)) return false;
  std::optional<std::string> wanted = WantedName(*out.object, interest);
  if (!wanted) return false;
  name = std::move(*wanted);
  out.atExec = true;
  return true;
}

bool CProcProvider::ReadAtExec(int pid, const std::string& dir, CProcFiles f, uint64_t nowMs, int64_t& boot,
                               Cached& out) const {
  // The exec is done when the kernel tells of it, so its files are read
  // once each; the executable read before and after them brackets them
  // instead of a second stat (a further exec in between would change it).
  CProcStat st;
  if (!ReadProcFile(dir + "/stat", f.stat) || !ParseProcStat(f.stat, st)) return false;
  ReadProcFile(dir + "/cmdline", f.cmdline);
  std::string exe;
  const bool haveExe = ReadSymlink(dir + "/exe", exe);
  if (haveExe != f.haveExe || exe != f.exe || Unsettled(f)) return ReadEntry(pid, nullptr, nowMs, boot, out);
  FillScript(dir, f);
  return EntryFromFiles(pid, f, st, nowMs, boot, out);
}

uint64_t CProcProvider::Enumerations() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_nEnumerations;
}

void CProcProvider::Report(const std::vector<CProcEvent>& events, bool lost) {
  CProcReads none;
  Report(events, lost, none);
}

void CProcProvider::Report(const std::vector<CProcEvent>& events, bool lost, CProcReads& reads) {
  {
    // A process that execs keeps its pid: a snapshot taken between its
    // fork and its exec holds the old image, which the cache would
    // otherwise trust until the next re-verification. What was read at the
    // exec takes its place.
    std::lock_guard<std::mutex> g(m_lock);
    // What was told of them before their exec (a child held for its exec,
    // then told under its parent's image).
    std::unordered_map<int, CWmiObjectRef> before;
    for (const CProcEvent& e : events) {
      if (e.what != PROC_EVENT_KIND_EXEC) continue;
      auto it = m_cache.find(e.pid);
      if (it == m_cache.end()) continue;
      before[e.pid] = it->second.object;
      m_cache.erase(it);
      m_toldBefore.insert(e.pid);
    }
    for (auto& [pid, c] : reads) {
      if (auto told = m_endTold.find(pid); told != m_endTold.end()) {
        const auto exec = std::find_if(events.rbegin(), events.rend(), [pid = pid](const CProcEvent& e) {
          return e.what == PROC_EVENT_KIND_EXEC && e.pid == pid;
        });
        if (exec != events.rend() && exec->when < told->second) continue;
      }
      // One told from its end keeps the start time it was told with, so
      // that its start and end are of one process.
      auto was = before.find(pid);
      if (c.fromEnd && was != before.end() && was->second && c.object) {
        auto object = std::make_shared<CWmiObject>(*c.object);
        if (const CWmiValue* created = was->second->Get(L"CreationDate")) object->Put(L"CreationDate", *created);
        c.object = std::move(object);
      }
      m_cache.insert_or_assign(pid, std::move(c));
    }
    // Lost reports may have held execs: the next enumeration looks at every
    // process again rather than trust what the cache holds.
    if (lost)
      for (auto& entry : m_cache) entry.second.verifiedMs = 0;
  }
  std::lock_guard<std::mutex> g(m_pendingLock);
  if (lost || m_pending.size() + events.size() > CProcListener::kMaxPending) {
    // Only a full enumeration can tell now.
    m_bPendingComplete = false;
    m_pending.clear();
  }
  if (m_bPendingComplete) m_pending.insert(m_pending.end(), events.begin(), events.end());
}

bool CProcProvider::TakeChanges(const std::wstring& className, std::vector<CWmiChange>* out) {
  if (!WmiNameEquals(className, kClass)) return false;
  std::vector<CProcEvent> reported;
  bool complete = false;
  {
    std::lock_guard<std::mutex> g(m_pendingLock);
    reported.swap(m_pending);
    const bool listening = m_listener.Listening();
    complete = m_bPendingComplete && listening;
    m_bPendingComplete = listening;
    if (!out || !complete) return false;
  }
  bool due = false;
  std::vector<int> lingering = m_listener.TakeLingering(due);
  if (due) {
    for (int pid : lingering) reported.push_back(CProcEvent{0, pid});
  } else {
    // Not looked at this time: they linger on unless these events are
    // about them.
    std::vector<int> named;
    for (const CProcEvent& e : reported) named.push_back(e.pid);
    std::sort(named.begin(), named.end());
    std::erase_if(lingering, [&](int pid) { return std::binary_search(named.begin(), named.end(), pid); });
  }
  std::vector<int> zombies;
  Refresh(reported, *out, &zombies);
  if (!due) zombies.insert(zombies.end(), lingering.begin(), lingering.end());
  m_listener.SetLingering(std::move(zombies));
  return true;
}

void CProcProvider::Refresh(const std::vector<CProcEvent>& reported, std::vector<CWmiChange>& out,
                            std::vector<int>* zombies) {
  std::vector<int> pids, ended, decided;
  for (const CProcEvent& e : reported) {
    if (e.pid <= 0) continue;
    pids.push_back(e.pid);
    if (e.what == PROC_EVENT_KIND_EXIT) ended.push_back(e.pid);
    if (e.what == PROC_EVENT_KIND_EXEC || e.what == PROC_EVENT_KIND_EXIT) decided.push_back(e.pid);
  }
  std::sort(decided.begin(), decided.end());
  const uint64_t nowMs = MonotonicTime100ns() / 10000;
  std::sort(ended.begin(), ended.end());
  std::lock_guard<std::mutex> g(m_lock);
  for (const CProcEvent& e : reported) {
    if (e.what != PROC_EVENT_KIND_EXEC) continue;
    auto it = m_cache.find(e.pid);
    if (it == m_cache.end() || it->second.atExec) continue;
    m_cache.erase(it);
    m_toldBefore.insert(e.pid);
  }
  for (int pid : decided) m_forkHeld.erase(pid);
  if (!ended.empty()) {
    // Their children have another parent now.
    for (const auto& [pid, c] : m_cache)
      if (std::binary_search(ended.begin(), ended.end(), c.ppid)) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  int64_t boot = -1;
  for (int pid : pids) {
    auto it = m_cache.find(pid);
    const bool toldBefore = m_toldBefore.erase(pid) > 0;
    if (it == m_cache.end() && !toldBefore && std::binary_search(ended.begin(), ended.end(), pid)) {
      // Ended and never told (nobody wanted it at once, and it did not
      // outlive the second): nothing to read, most of a busy machine's
      // processes.
      out.push_back(CWmiChange{std::to_wstring(pid), nullptr});
      continue;
    }
    // A new child that only forked so far: held while it may still exec.
    if (it == m_cache.end() && zombies && !std::binary_search(decided.begin(), decided.end(), pid)) {
      const auto held = m_forkHeld.try_emplace(pid, nowMs).first;
      if (nowMs - held->second < m_forkHoldMs) {
        zombies->push_back(pid);
        continue;
      }
      m_forkHeld.erase(held);
    }
    if (it != m_cache.end() && it->second.atExec) {
      // Read at its exec: that is its start, even when it is gone by now
      // (its end then follows from its own event).
      it->second.atExec = false;
      if (!std::binary_search(ended.begin(), ended.end(), pid)) {
        // Read when it had ended already: its end may have been taken
        // before its exec, so it is looked at again until it is reaped.
        if (zombies && it->second.state == 'Z') zombies->push_back(pid);
        out.push_back(CWmiChange{std::to_wstring(pid), it->second.object});
        continue;
      }
      // It ended too: its start is told first, then what is left of it.
      out.push_back(CWmiChange{std::to_wstring(pid), it->second.object});
    }
    Cached c;
    if (!ReadEntry(pid, it != m_cache.end() ? &it->second : nullptr, nowMs, boot, c)) {
      if (it != m_cache.end() || toldBefore) EndTold(pid);
      if (it != m_cache.end()) m_cache.erase(it);
      out.push_back(CWmiChange{std::to_wstring(pid), nullptr});
      continue;
    }
    // Read in the middle of its exec: the event that the exec is done
    // comes, but the full enumeration would look again too.
    if (zombies && (c.state == 'Z' || !c.settled)) zombies->push_back(pid);
    out.push_back(CWmiChange{std::to_wstring(pid), c.object});
    if (it != m_cache.end()) it->second = std::move(c);
    else m_cache.emplace(pid, std::move(c));
  }
}

void CProcProvider::EndTold(int pid) {
  // Reads at an exec are handed over within a moment; a few seconds cover
  // a listener far behind.
  constexpr uint64_t kKeepNs = 5000000000ull;
  const uint64_t now = MonotonicTime100ns() * 100;
  while (!m_endToldOrder.empty() && now - m_endToldOrder.front().first > kKeepNs) {
    auto it = m_endTold.find(m_endToldOrder.front().second);
    if (it != m_endTold.end() && it->second == m_endToldOrder.front().first) m_endTold.erase(it);
    m_endToldOrder.pop_front();
  }
  m_endTold.insert_or_assign(pid, now);
  m_endToldOrder.emplace_back(now, pid);
}

std::vector<CWmiClassInfo> CProcProvider::Classes() const { return {CWmiClassInfo{kClass, {L"Handle"}}}; }

int64_t CProcProvider::BootTime() const {
  // /proc/stat is costly to make (the counts of every processor and
  // interrupt), and its boot time moves only when the wall clock is set:
  // the machine's is read again only then.
  const bool machine = m_root == "/proc";
  const int64_t offset = machine ? WallClockOffsetNs() : 0;
  if (machine) {
    std::lock_guard<std::mutex> g(m_bootLock);
    if (m_boot > 0 && std::llabs(offset - m_bootOffsetNs) < kBootOffsetSlackNs) return m_boot;
  }
  std::string stat;
  int64_t boot = 0;
  if (!ReadProcFile(m_root + "/stat", stat) || !ParseBootTime(stat, boot)) return 0;
  if (machine) {
    std::lock_guard<std::mutex> g(m_bootLock);
    m_boot = boot;
    m_bootOffsetNs = offset;
  }
  return boot;
}

bool CProcProvider::ReadProcess(int pid, const std::string* knownStat, CWmiObject& out) const {
  const std::string dir = m_root + "/" + std::to_string(pid);
  CProcFiles f;
  if (!ReadProcessFiles(dir, f, knownStat)) return false;
  return ProcessFromFiles(f, BootTime(), ClockTicksPerSecond(), out);
}

bool CProcProvider::ReadEntry(int pid, Cached* known, uint64_t nowMs, int64_t& boot, Cached& out) const {
  const std::string dir = m_root + "/" + std::to_string(pid);
  CProcFiles f;
  CProcStat st;
  // A process that ended while we listed is simply not there.
  if (!ReadProcFile(dir + "/stat", f.stat) || !ParseProcStat(f.stat, st)) return false;
  if (known && known->settled && known->starttime == st.starttime && known->comm == st.comm) {
    out = std::move(*known);
    out.verifiedMs = nowMs;
    out.state = st.state;
    if (out.ppid != st.ppid) {
      // Reparented when its parent ended.
      auto changed = std::make_shared<CWmiObject>(*out.object);
      changed->Put(L"ParentProcessId", static_cast<int32_t>(st.ppid));
      out.object = std::move(changed);
      out.ppid = st.ppid;
    }
    return true;
  }
  const std::string first = std::move(f.stat);
  if (!ReadProcessFiles(dir, f, &first) || !ParseProcStat(f.stat, st)) return false;
  return EntryFromFiles(pid, f, st, nowMs, boot, out);
}

bool CProcProvider::EntryFromFiles(int pid, const CProcFiles& f, const CProcStat& st, uint64_t nowMs, int64_t& boot,
                                   Cached& out) const {
  if (boot < 0) boot = BootTime();
  auto object = std::make_shared<CWmiObject>();
  if (!ProcessFromFiles(f, boot, ClockTicksPerSecond(), *object)) return false;
  out.object = std::move(object);
  out.starttime = st.starttime;
  out.comm = st.comm;
  out.ppid = st.ppid;
  out.state = st.state;
  out.settled = !Unsettled(f);
  // New entries start at different points of the period, so that the
  // processes found together are not all read again together.
  const uint64_t stagger = static_cast<uint64_t>(pid) % std::max<uint64_t>(m_reverifyMs, 1);
  out.verifiedMs = nowMs > stagger ? nowMs - stagger : 1;  // 0: in doubt
  return true;
}

bool CProcProvider::Enumerate(const std::wstring& className, std::vector<CWmiObjectRef>& out) {
  if (!WmiNameEquals(className, kClass)) return false;
  std::vector<int> pids;
  if (!ListNumericEntries(m_root, pids)) return false;
  const uint64_t nowMs = MonotonicTime100ns() / 10000;
  // While the kernel tells of every exec and end, what the cache holds is
  // what each process is: only an entry a loss (or the start of listening)
  // put in doubt is read again. Reading every stat instead would hold the
  // cache for milliseconds, and a start heard meanwhile with it.
  const bool told = m_listener.Listening();
  const auto trusted = [&](const Cached& c) {
    return c.settled && (told ? c.verifiedMs != 0 : nowMs - c.verifiedMs < m_reverifyMs);
  };
  // A child that started within the fork hold is left to its own events,
  // as TakeChanges leaves it: read before its exec, its start would be
  // told under its parent's program, and its exec then only changes it.
  const uint64_t ticksNow = told ? BootClockTicks() : 0;
  const uint64_t holdTicks = m_forkHoldMs * static_cast<uint64_t>(ClockTicksPerSecond()) / 1000 + 1;
  std::vector<int> held;
  std::unique_lock<std::mutex> g(m_lock);
  std::unordered_map<int, Cached> next;
  next.reserve(pids.size());
  out.clear();
  out.reserve(pids.size());
  int64_t boot = -1;
  for (int pid : pids) {
    auto it = m_cache.find(pid);
    if (it != m_cache.end() && trusted(it->second)) {
      out.push_back(it->second.object);
      next.emplace(pid, std::move(it->second));
      continue;
    }
    Cached c;
    if (!ReadEntry(pid, it != m_cache.end() ? &it->second : nullptr, nowMs, boot, c)) continue;
    if (told && it == m_cache.end() && !m_toldBefore.count(pid) && c.starttime + holdTicks >= ticksNow) {
      m_forkHeld.try_emplace(pid, nowMs);
      held.push_back(pid);
      continue;
    }
    out.push_back(c.object);
    next.emplace(pid, std::move(c));
  }
  // Those told of before and gone now: this enumeration tells their end.
  for (const auto& [pid, c] : m_cache)
    if (c.object && !c.atExec && !next.count(pid)) EndTold(pid);
  m_cache = std::move(next);
  // The cache is what was told now.
  m_toldBefore.clear();
  ++m_nEnumerations;
  g.unlock();
  // Looked at again once the hold is over, with or without their events.
  m_listener.AddLingering(held);
  return true;
}

bool CProcProvider::Lookup(const std::wstring& className, const std::wstring& keyText, CWmiObject& out) {
  if (!WmiNameEquals(className, kClass)) return false;
  int pid = 0;
  const std::string key = WideToUtf8(keyText);
  if (!ParseProcInt(key, pid) || pid <= 0) return false;
  return ReadProcess(pid, nullptr, out);
}

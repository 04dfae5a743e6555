// procfs translators and the Win32_Process provider.
#include "wmi/providers/provider_proc.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/procevents.h"
#include "platform/paths.h"
#include "platform/procfs.h"
#include "platform/threadname.h"
#include "platform/wakeup.h"
#include "platform/textconv.h"
#include "platform/wformat.h"

namespace {

const wchar_t kClass[] = L"Win32_Process";

bool ParseU64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ParseInt(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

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

}  // namespace

namespace {
std::string StripDeleted(std::string exe);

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
  f.script = ScriptNameOf(program, st.comm, ParseCmdline(f.cmdline), FileOfProcess(dir));
}
}  // namespace

bool ParseProcStat(std::string_view bytes, CProcStat& out) {
  const size_t open = bytes.find('(');
  const size_t close = bytes.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  CProcStat s;
  std::string_view pid = bytes.substr(0, open);
  while (!pid.empty() && pid.back() == ' ') pid.remove_suffix(1);
  if (!ParseInt(pid, s.pid)) return false;
  s.comm = std::string(bytes.substr(open + 1, close - open - 1));
  // Fields from the third (state) on, blank-separated.
  std::vector<std::string_view> f;
  std::string_view rest = bytes.substr(close + 1);
  while (!rest.empty() && f.size() < 21) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    size_t end = rest.find_first_of(" \n");
    if (end == std::string_view::npos) end = rest.size();
    if (end) f.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // state(3) ppid(4) ... utime(14) stime(15) ... starttime(22)
  if (f.size() < 20 || f[0].size() != 1) return false;
  s.state = f[0][0];
  if (!ParseInt(f[1], s.ppid) || !ParseU64(f[11], s.utime) || !ParseU64(f[12], s.stime) ||
      !ParseU64(f[19], s.starttime))
    return false;
  out = std::move(s);
  return true;
}

std::vector<std::string> ParseCmdline(std::string_view bytes) {
  std::vector<std::string> args;
  while (!bytes.empty()) {
    size_t end = bytes.find('\0');
    if (end == std::string_view::npos) end = bytes.size();
    args.emplace_back(bytes.substr(0, end));
    bytes.remove_prefix(std::min(end + 1, bytes.size()));
  }
  return args;
}

std::string JoinArguments(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    if (args[i].empty() || args[i].find_first_of(" \t") != std::string::npos) out += '"' + args[i] + '"';
    else out += args[i];
  }
  return out;
}

bool ParseBootTime(std::string_view procStat, int64_t& bootTime) {
  size_t pos = 0;
  while (pos < procStat.size()) {
    size_t end = procStat.find('\n', pos);
    if (end == std::string_view::npos) end = procStat.size();
    std::string_view line = procStat.substr(pos, end - pos);
    if (line.substr(0, 6) == "btime ") {
      line.remove_prefix(6);
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
      uint64_t v = 0;
      if (!ParseU64(line, v) || v > (1ull << 40)) return false;
      bootTime = static_cast<int64_t>(v);
      return true;
    }
    pos = end + 1;
  }
  return false;
}

std::wstring WmiDateTimeOf(int64_t unixSeconds, uint32_t microseconds) {
  CLocalTime t;
  if (!LocalTimeOf(unixSeconds, t)) return {};
  const long off = t.utcOffsetMinutes;
  return WFormat(L"%04d%02d%02d%02d%02d%02d.%06d%s%03d", t.year, t.month, t.day, t.hour, t.minute, t.second,
                 microseconds, off < 0 ? L"-" : L"+", off < 0 ? -off : off);
}

namespace {
// The link of a process whose executable was replaced or removed.
std::string StripDeleted(std::string exe) {
  static const std::string kDeleted = " (deleted)";
  if (exe.size() > kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    exe.resize(exe.size() - kDeleted.size());
  return exe;
}
}  // namespace

std::string ExeBaseName(std::string exe) {
  exe = StripDeleted(std::move(exe));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? exe : exe.substr(slash + 1);
}

bool IsScriptInterpreter(std::string_view program) {
  static constexpr std::string_view kShells[] = {"ash",  "bash", "busybox", "csh",  "dash",
                                                  "fish", "ksh",  "mksh",    "sh",   "tcsh", "zsh"};
  // Versioned names too: python3, python3.11, perl5.36, lua5.4.
  static constexpr std::string_view kFamilies[] = {"lua", "node", "perl", "php", "python", "ruby", "tclsh"};
  for (std::string_view shell : kShells)
    if (program == shell) return true;
  for (std::string_view family : kFamilies) {
    if (program.substr(0, family.size()) != family) continue;
    const std::string_view rest = program.substr(family.size());
    if (rest.find_first_not_of("0123456789.") == std::string_view::npos) return true;
  }
  return program == "nodejs";
}

std::string ScriptNameOf(std::string_view program, std::string_view comm, const std::vector<std::string>& args,
                         const std::function<bool(const std::string&)>& isFile) {
  const auto baseName = [](const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  };
  // The executable may be a versioned file behind the name it was run by
  // (python3 → python3.11, sh → dash).
  if (!IsScriptInterpreter(program) && !IsScriptInterpreter(comm)) return {};
  // The kernel's command name holds at most 15 bytes of the file it ran.
  constexpr size_t kCommLimit = 15;
  if (!comm.empty() && comm != program.substr(0, kCommLimit)) {
    // A #! start: the interpreter, its one optional argument, the script.
    // A process that renamed itself has no argument of that name.
    for (size_t i = 1; i < args.size() && i <= 2; ++i) {
      const std::string name = baseName(args[i]);
      if (!name.empty() && name.compare(0, comm.size(), comm) == 0 && (comm.size() == kCommLimit || name == comm))
        return name;
    }
  }
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      if (i + 1 < args.size() && isFile(args[i + 1])) return baseName(args[i + 1]);
      return {};
    }
    if (a.size() > 1 && (a[0] == '-' || a[0] == '+')) {
      // `-c` (also within `-ec`) makes the next argument a command string.
      if (a[0] == '-' && a[1] != '-' && a.find('c') != std::string::npos) return {};
      continue;
    }
    return isFile(a) ? baseName(a) : std::string();
  }
  return {};
}

namespace {
// Names are compared over at most this many characters, as a rule compares
// them; a longer one is decided by the rules themselves.
constexpr size_t kNameCompareLimit = 260;

// The ASCII name folded; false for any other character.
bool FoldAscii(std::string_view name, std::string& out) {
  out.clear();
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    out += FoldAnsi(c);
  }
  return true;
}
}  // namespace

void CProcInterest::Set(const CWmiInterest& interest) {
  m_names.clear();
  m_bAll = interest.all || !WmiNameEquals(interest.property, L"Name");
  std::string folded;
  for (const std::wstring& value : interest.values) {
    if (m_bAll) break;
    if (value.size() >= kNameCompareLimit || !FoldAscii(WideToUtf8(value), folded)) m_bAll = true;
    else m_names.push_back(folded);
  }
  if (m_bAll) m_names.clear();
  std::sort(m_names.begin(), m_names.end());
  m_names.erase(std::unique(m_names.begin(), m_names.end()), m_names.end());
}

bool CProcInterest::Wants(std::string_view name) const {
  if (m_bAll || name.size() >= kNameCompareLimit) return true;
  std::string folded;
  return !FoldAscii(name, folded) || std::binary_search(m_names.begin(), m_names.end(), folded);
}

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

bool ProcessFromFiles(const CProcFiles& files, int64_t bootTime, long ticksPerSecond, CWmiObject& out) {
  CProcStat st;
  if (!ParseProcStat(files.stat, st) || ticksPerSecond <= 0) return false;
  const std::string exePath = StripDeleted(files.exe);
  const std::wstring name = Utf8ToWide(files.haveExe && !exePath.empty() ? ExeBaseName(exePath) : st.comm);
  const std::vector<std::string> args = ParseCmdline(files.cmdline);

  const uint64_t ticks = static_cast<uint64_t>(ticksPerSecond);
  const int64_t startSeconds = bootTime + static_cast<int64_t>(st.starttime / ticks);
  const uint32_t micros = static_cast<uint32_t>((st.starttime % ticks) * 1000000u / ticks);

  CWmiObject o(kClass);
  o.Put(L"Caption", name);
  o.Put(L"CommandLine", args.empty() ? CWmiValue::Null() : CWmiValue(Utf8ToWide(JoinArguments(args))));
  o.Put(L"CreationDate", bootTime > 0 ? CWmiValue(WmiDateTimeOf(startSeconds, micros)) : CWmiValue::Null());
  o.Put(L"Description", name);
  o.Put(L"ExecutablePath", files.haveExe && !exePath.empty() ? CWmiValue(Utf8ToWide(exePath)) : CWmiValue::Null());
  o.Put(L"Handle", WFormat(L"%d", st.pid));
  o.Put(L"Name", name);
  o.Put(L"ParentProcessId", static_cast<int32_t>(st.ppid));
  o.Put(L"ProcessId", static_cast<int32_t>(st.pid));
  o.Put(L"TerminationDate", CWmiValue::Null());
  if (!files.script.empty()) o.Put(L"ScriptName", Utf8ToWide(files.script));
  out = std::move(o);
  return true;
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
// Reports nobody takes (no comparison runs) are not kept without bound.
constexpr size_t kMaxPending = 65536;
// The queue of forks and ends read once a second (and a quarter of it for
// the execs).
constexpr int kEndsQueueBytes = 8 << 20;
// Two clock readings apart by more than this: the wall clock was set.
constexpr int64_t kBootOffsetSlackNs = 100000;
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

CProcProvider::~CProcProvider() { StopListening(); }

void CProcProvider::SetChangeSignal(std::function<void()> signal) {
  const bool wanted = static_cast<bool>(signal);
  {
    std::lock_guard<std::mutex> g(m_signalLock);
    m_signal = std::move(signal);
  }
  if (wanted) StartListening();
  else StopListening();
}

void CProcProvider::StartListening() {
  // Only the machine's own /proc has the kernel's events behind it.
  if (m_listener.joinable() || !m_bKernelEvents) return;
  auto events = std::make_unique<CProcEventSocket>();
  auto ends = std::make_unique<CProcEventSocket>();
  auto wakeup = std::make_unique<CWakeup>();
  if (!wakeup->Valid() || events->Open(PROC_EVENT_KIND_EXEC) != 0 ||
      ends->Open(PROC_EVENT_KIND_FORK | PROC_EVENT_KIND_EXIT) != 0)
    return;  // not root: the poll alone
  // A second of a busy machine's forks and ends; and room for its execs
  // while the listener compares, so that a loss (and the full enumeration
  // after it) stays rare.
  ends->SetReceiveBuffer(kEndsQueueBytes);
  events->SetReceiveBuffer(kEndsQueueBytes / 4);
  m_pEvents = std::move(events);
  m_pEnds = std::move(ends);
  m_pWakeup = std::move(wakeup);
  {
    std::lock_guard<std::mutex> g(m_pendingLock);
    m_pending.clear();
    m_lingering.clear();
    m_bPendingComplete = false;
  }
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_forkHeld.clear();
  }
  m_bListening = true;
  m_listener = std::thread([this] { RunListener(); });
}

void CProcProvider::StopListening() {
  if (!m_listener.joinable()) return;
  m_pWakeup->Ring();
  m_listener.join();
  m_pEvents.reset();
  m_pEnds.reset();
  m_pWakeup.reset();
  m_bListening = false;
  std::lock_guard<std::mutex> g(m_pendingLock);
  m_pending.clear();
  m_lingering.clear();
  m_bPendingComplete = false;
}

void CProcProvider::SetInterest(const std::wstring& className, const CWmiInterest& interest) {
  if (!WmiNameEquals(className, kClass)) return;
  auto next = std::make_shared<CProcInterest>();
  next->Set(interest);
  std::lock_guard<std::mutex> g(m_interestLock);
  m_pInterest = std::move(next);
  ++m_nInterestVersion;
}

namespace {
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
                              std::string& name) const {
  const std::string dir = m_root + "/" + std::to_string(pid);
  if (!interest.All()) {
    // Most starts on a busy machine are nobody's: a look at the executable
    // decides.
    std::string exe, comm;
    const bool haveExe = ReadSymlink(dir + "/exe", exe) && !StripDeleted(exe).empty();
    const auto readComm = [&] {
      if (!ReadProcFile(dir + "/comm", comm)) return false;
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      return true;
    };
    // Without an executable (it ended already): its command name.
    if (!haveExe && !readComm()) return false;
    const std::string program = haveExe ? ExeBaseName(std::move(exe)) : comm;
    bool wanted = interest.Wants(program);
    if (!wanted && IsScriptInterpreter(program) && (haveExe ? readComm() : true)) {
      // Perhaps a script: its arguments tell.
      std::string cmdline;
      ReadProcFile(dir + "/cmdline", cmdline);
      const std::string script = ScriptNameOf(program, comm, ParseCmdline(cmdline), FileOfProcess(dir));
      wanted = !script.empty() && interest.Wants(script);
    }
    if (!wanted) return false;
  }
  int64_t boot = -1;
  if (!ReadEntry(pid, nullptr, nowMs, boot, out)) return false;
  std::optional<std::string> wanted = WantedName(*out.object, interest);
  if (!wanted) return false;
  name = std::move(*wanted);
  out.atExec = true;
  return true;
}

void CProcProvider::RunListener() {
  using Clock = std::chrono::steady_clock;
  const auto never = Clock::time_point::max();
  SetCurrentThreadName("wmi-procevents");
  // A start is read at its exec, before a short process is gone: on a busy
  // machine the listener must not wait its turn behind the others.
  RaiseCurrentThreadPriority();
  std::vector<char> ready;
  std::vector<CProcEvent> events;
  std::vector<int> lingering;
  CUrgentProcesses urgent;
  std::shared_ptr<const CProcInterest> interest;
  uint64_t interestVersion = ~uint64_t(0);
  // The names the starts just read are wanted by.
  std::unordered_map<int, std::string> startNames;
  Reads reads;
  const auto known = [&](int pid) { return KnownWanted(pid, *interest); };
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
  for (;;) {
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
    {
      std::lock_guard<std::mutex> g(m_pendingLock);
      lingering = m_lingering;
    }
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
    std::vector<int> fds = {m_pWakeup->Fd(), m_lingerBell.Fd(), m_pEvents->Fd()};
    if (endsAtOnce) fds.push_back(m_pEnds->Fd());
    const int n = PollReadable(fds, timeoutMs, ready);
    if (n < 0 || (n > 0 && ready[0])) break;
    if (n > 0 && ready[1]) m_lingerBell.Drain();
    const auto now = Clock::now();
    const bool endsReady = endsAtOnce ? n > 0 && ready[3] : now >= endsDue;
    if ((n > 0 && ready[2]) || endsReady) {
      events.clear();
      bool lost = m_pEvents->Drain(events);
      // Each start is read at its exec, before a short one is gone (and
      // before the forks and ends are looked at): what the rules want of it
      // is what this read finds.
      const uint64_t nowMs = MonotonicTime100ns() / 10000;
      reads.clear();
      startNames.clear();
      for (const CProcEvent& e : events) {
        Cached c;
        std::string name;
        if (e.what != PROC_EVENT_KIND_EXEC || !ReadStart(e.pid, *interest, nowMs, c, name)) continue;
        reads.emplace_back(e.pid, std::move(c));
        startNames[e.pid] = std::move(name);
      }
      // A wanted start is told before anything else is looked at.
      const bool told = !reads.empty() && !lost;
      if (told) {
        Report(events, false, reads);
        reads.clear();
        std::lock_guard<std::mutex> g(m_signalLock);
        if (m_signal) m_signal();
      }
      // Both queues together, in the order the kernel made the events: a
      // fork, its exec and its end each come once, in that order.
      const size_t execs = events.size();
      lost = m_pEnds->Drain(events) || lost;
      if (!told) {
        Report(events, lost, reads);
      } else {
        const std::vector<CProcEvent> rest(events.begin() + static_cast<ptrdiff_t>(execs), events.end());
        Report(rest, lost, reads);
      }
      std::stable_sort(events.begin(), events.end(),
                       [](const CProcEvent& a, const CProcEvent& b) { return a.when < b.when; });
      if (now >= endsDue) {
        endsDue = now + std::chrono::milliseconds(kLaterMs);
        uint64_t enumerations = 0;
        {
          std::lock_guard<std::mutex> g(m_lock);
          enumerations = m_nEnumerations;
        }
        if (enumerations != enumerationsSeen) wantedRunning = KnownWantedRunning(*interest, enumerationsSeen);
      }
      if (lost) urgent.Clear();
      if (lost || urgent.Take(events, *interest, nameOf, known)) {
        signalDue = now;
        lingerMs = kLingerFirstMs;
        lingerDue = never;
      } else if (!events.empty()) {
        signalDue = std::min(signalDue, now + std::chrono::milliseconds(kLaterMs));
      }
      if (urgent.Size() > kMaxPending) urgent.Clear();
    }
    if (lingerDue != never && now >= lingerDue) {
      signalDue = now;
      lingerMs = std::min(lingerMs * 2, kLingerMaxMs);
      lingerDue = never;
    }
    if (now < signalDue) continue;
    signalDue = never;
    std::lock_guard<std::mutex> g(m_signalLock);
    if (m_signal) m_signal();
  }
}

void CProcProvider::Report(const std::vector<CProcEvent>& events, bool lost) {
  Reads none;
  Report(events, lost, none);
}

void CProcProvider::Report(const std::vector<CProcEvent>& events, bool lost, Reads& reads) {
  {
    // A process that execs keeps its pid: a snapshot taken between its
    // fork and its exec holds the old image, which the cache would
    // otherwise trust until the next re-verification. What was read at the
    // exec takes its place.
    std::lock_guard<std::mutex> g(m_lock);
    for (const CProcEvent& e : events)
      if (e.what == PROC_EVENT_KIND_EXEC && m_cache.erase(e.pid)) m_toldBefore.insert(e.pid);
    for (auto& [pid, c] : reads) m_cache.insert_or_assign(pid, std::move(c));
    // Lost reports may have held execs: the next enumeration looks at every
    // process again rather than trust what the cache holds.
    if (lost)
      for (auto& entry : m_cache) entry.second.verifiedMs = 0;
  }
  std::lock_guard<std::mutex> g(m_pendingLock);
  if (lost || m_pending.size() + events.size() > kMaxPending) {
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
    const bool listening = m_bListening;
    complete = m_bPendingComplete && listening;
    m_bPendingComplete = listening;
    if (!out || !complete) return false;
    for (int pid : m_lingering) reported.push_back(CProcEvent{0, pid});
  }
  std::vector<int> zombies;
  Refresh(reported, *out, &zombies);
  std::lock_guard<std::mutex> g(m_pendingLock);
  // The listener may be waiting without a time-out: it looks again for
  // these at its own pace.
  if (m_lingering.empty() && !zombies.empty()) m_lingerBell.Ring();
  m_lingering = std::move(zombies);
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
        out.push_back(CWmiChange{std::to_wstring(pid), it->second.object});
        continue;
      }
      // It ended too: its start is told first, then what is left of it.
      out.push_back(CWmiChange{std::to_wstring(pid), it->second.object});
    }
    Cached c;
    if (!ReadEntry(pid, it != m_cache.end() ? &it->second : nullptr, nowMs, boot, c)) {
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
  out.verifiedMs = nowMs > stagger ? nowMs - stagger : 0;
  return true;
}

bool CProcProvider::Enumerate(const std::wstring& className, std::vector<CWmiObjectRef>& out) {
  if (!WmiNameEquals(className, kClass)) return false;
  std::vector<int> pids;
  if (!ListNumericEntries(m_root, pids)) return false;
  const uint64_t nowMs = MonotonicTime100ns() / 10000;
  std::lock_guard<std::mutex> g(m_lock);
  std::unordered_map<int, Cached> next;
  next.reserve(pids.size());
  out.clear();
  out.reserve(pids.size());
  int64_t boot = -1;
  for (int pid : pids) {
    auto it = m_cache.find(pid);
    if (it != m_cache.end() && it->second.settled && nowMs - it->second.verifiedMs < m_reverifyMs) {
      out.push_back(it->second.object);
      next.emplace(pid, std::move(it->second));
      continue;
    }
    Cached c;
    if (!ReadEntry(pid, it != m_cache.end() ? &it->second : nullptr, nowMs, boot, c)) continue;
    out.push_back(c.object);
    next.emplace(pid, std::move(c));
  }
  m_cache = std::move(next);
  // The cache is what was told now.
  m_toldBefore.clear();
  ++m_nEnumerations;
  return true;
}

bool CProcProvider::Lookup(const std::wstring& className, const std::wstring& keyText, CWmiObject& out) {
  if (!WmiNameEquals(className, kClass)) return false;
  int pid = 0;
  const std::string key = WideToUtf8(keyText);
  if (!ParseInt(key, pid) || pid <= 0) return false;
  return ReadProcess(pid, nullptr, out);
}

// The translators of a process's /proc files into its instance, and the
// subscribers' interest in process names: pure, so captured files are test
// fixtures and the fuzzer's input.
#include "wmi/providers/provider_proc_translate.h"

#include <algorithm>
#include <charconv>

#include "platform/procfs.h"
#include "platform/textconv.h"
#include "platform/wformat.h"

namespace {

// Turns the raw text of a process's stat, cmdline and exe link into a `Win32_Process` object.
// ProcessFromFiles drives the path: the stat text must parse first, then name, arguments and start
// time are derived and handed out together. ProcessFromExit fills the same properties from an exit
// record, with null for what that cannot tell. ScriptNameOf runs apart from both, and its result
// comes in through CProcFiles. CProcInterest keeps a folded, sorted name list that Set builds and
// Wants searches; whatever it cannot decide counts as wanted.
const wchar_t kClass[] = L"Win32_Process";
// A process's instance: `__CLASS` and the ten below (ScriptName besides).
constexpr size_t kProperties = 11;

// The whole text must be the number: "12x", " 12" and a value beyond 64 bits fail. `out` may still
// have been written on failure (12 for "12x"), so callers here parse into a local first.
bool ParseU64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// As ParseU64, but a leading minus is accepted.
bool ParseInt(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

bool ParseProcInt(std::string_view s, int& out) { return ParseInt(s, out); }

bool ParseProcStat(std::string_view bytes, CProcStat& out) {
  const size_t open = bytes.find('(');
  const size_t close = bytes.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  CProcStat s;
  std::string_view pid = bytes.substr(0, open);
  while (!pid.empty() && pid.back() == ' ') pid.remove_suffix(1);
  if (!ParseInt(pid, s.pid)) return false;
  // For "42 (a (b) c) S 1" the first '(' and the last ')' give the name "a (b) c".
  s.comm = std::string(bytes.substr(open + 1, close - open - 1));
  // Fields from the third (state) on, blank-separated.
  std::vector<std::string_view> f;
  std::string_view rest = bytes.substr(close + 1);
  // Twenty fields are needed, so the split stops early and leaves the rest of the line unread.
  while (!rest.empty() && f.size() < 21) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    size_t end = rest.find_first_of(" \n");
    if (end == std::string_view::npos) end = rest.size();
    // After the final newline nothing is left and `end` is 0, so no empty field is added.
    if (end) f.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // state(3) ppid(4) ... utime(14) stime(15) ... starttime(22)
  if (f.size() < 20 || f[0].size() != 1) return false;
  s.state = f[0][0];
  // The list starts at field 3, so field n is f[n - 3]: utime (14) is f[11], starttime (22) is
  // f[19].
  if (!ParseInt(f[1], s.ppid) || !ParseU64(f[11], s.utime) || !ParseU64(f[12], s.stime) ||
      !ParseU64(f[19], s.starttime))
    return false;
  // Assigned only now, so a failed parse leaves the caller's value as it was.
  out = std::move(s);
  return true;
}

// "a\0\0b\0" gives "a", "" and "b": empty arguments are kept, and the closing NUL adds none.
std::vector<std::string> ParseCmdline(std::string_view bytes) {
  std::vector<std::string> args;
  while (!bytes.empty()) {
    size_t end = bytes.find('\0');
    if (end == std::string_view::npos) end = bytes.size();
    args.emplace_back(bytes.substr(0, end));
    // Without a closing NUL, end + 1 would be one past the view, which remove_prefix does not
    // allow.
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
      // The first btime line decides: a bad value fails at once. The bound keeps the cast to a
      // signed number in range.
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
  // The sign is printed apart from the magnitude so that the offset keeps three digits: -60
  // becomes "-060", where %03d alone would give "-60".
  return WFormat(L"%04d%02d%02d%02d%02d%02d.%06d%s%03d", t.year, t.month, t.day, t.hour, t.minute, t.second,
                 microseconds, off < 0 ? L"-" : L"+", off < 0 ? -off : off);
}

std::string StripDeleted(std::string exe) {
  static const std::string kDeleted = " (deleted)";
  // The strict comparison keeps a text that is nothing but the mark, so only an empty input gives
  // an empty result.
  if (exe.size() > kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    exe.resize(exe.size() - kDeleted.size());
  return exe;
}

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
    // "python3.11" leaves "3.11" and plain "python" leaves nothing, so both pass; "python3-config"
    // fails on the '-'. "nodejs" leaves "js", hence its own test below.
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
  // python3 running python3.11 also gets here; if no argument matches `comm`, the general search
  // below still follows.
  if (!comm.empty() && comm != program.substr(0, kCommLimit)) {
    // A #! start: the interpreter, its one optional argument, the script.
    // A process that renamed itself has no argument of that name.
    for (size_t i = 1; i < args.size() && i <= 2; ++i) {
      const std::string name = baseName(args[i]);
      // Only a `comm` of full length may be a cut name: "backup-database" (15 bytes) matches
      // "backup-database.sh", while the shorter "job.sh" does not match "job.sh.bak".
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
    // The first argument that is no option settles it: if it names no file, later ones are not
    // tried.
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
    // Where char is signed, a byte such as 0xC3 is negative and would pass the test without the
    // cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    out += FoldAnsi(c);
  }
  return true;
}
}  // namespace

void CProcInterest::Set(const CWmiInterest& interest) {
  m_names.clear();
  // A filter on another property says nothing about names, so every process is wanted.
  m_bAll = interest.all || !WmiNameEquals(interest.property, L"Name");
  std::string folded;
  for (const std::wstring& value : interest.values) {
    if (m_bAll) break;
    // One value that cannot be folded or is too long makes everything wanted, as dropping it would
    // miss its processes. An empty list without `all` wants no plain ASCII name below the limit.
    if (value.size() >= kNameCompareLimit || !FoldAscii(WideToUtf8(value), folded)) m_bAll = true;
    else m_names.push_back(folded);
  }
  if (m_bAll) m_names.clear();
  // Wants searches by halves, which needs this order.
  std::sort(m_names.begin(), m_names.end());
  m_names.erase(std::unique(m_names.begin(), m_names.end()), m_names.end());
}

bool CProcInterest::Wants(std::string_view name) const {
  // This counts UTF-8 bytes where Set counts wide characters; for ASCII names, the only ones
  // stored, the two agree.
  if (m_bAll || name.size() >= kNameCompareLimit) return true;
  std::string folded;
  return !FoldAscii(name, folded) || std::binary_search(m_names.begin(), m_names.end(), folded);
}

bool ProcessFromFiles(const CProcFiles& files, int64_t bootTime, long ticksPerSecond, CWmiObject& out) {
  CProcStat st;
  // The tick rate is a divisor below, so zero must be turned away here.
  if (!ParseProcStat(files.stat, st) || ticksPerSecond <= 0) return false;
  const std::string exePath = StripDeleted(files.exe);
  const std::wstring name = Utf8ToWide(files.haveExe && !exePath.empty() ? ExeBaseName(exePath) : st.comm);
  const std::vector<std::string> args = ParseCmdline(files.cmdline);

  const uint64_t ticks = static_cast<uint64_t>(ticksPerSecond);
  const int64_t startSeconds = bootTime + static_cast<int64_t>(st.starttime / ticks);
  // With 100 ticks a second, a starttime of 12345 is 123 whole seconds after boot, and the 45
  // ticks left give 450000 microseconds.
  const uint32_t micros = static_cast<uint32_t>((st.starttime % ticks) * 1000000u / ticks);

  CWmiObject o(kClass, files.script.empty() ? kProperties : kProperties + 1);
  o.Put(L"Caption", name);
  o.Put(L"CommandLine", args.empty() ? CWmiValue::Null() : CWmiValue(Utf8ToWide(JoinArguments(args))));
  // Without a boot time the sum would be a date near 1970, so null is put instead.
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

// No ScriptName is put here, even for a script.
void ProcessFromExit(const CTaskExit& exit, CWmiObject& out) {
  const std::wstring name = Utf8ToWide(exit.comm);
  CWmiObject o(kClass, kProperties);
  o.Put(L"Caption", name);
  o.Put(L"CommandLine", CWmiValue::Null());
  // The start time is in whole seconds here, so the date can differ in its fraction from the one
  // ProcessFromFiles gives the same process.
  o.Put(L"CreationDate", exit.btime > 0 ? CWmiValue(WmiDateTimeOf(static_cast<int64_t>(exit.btime), 0))
                                        : CWmiValue::Null());
  o.Put(L"Description", name);
  o.Put(L"ExecutablePath", CWmiValue::Null());
  o.Put(L"Handle", WFormat(L"%d", exit.pid));
  o.Put(L"Name", name);
  o.Put(L"ParentProcessId", static_cast<int32_t>(exit.ppid));
  o.Put(L"ProcessId", static_cast<int32_t>(exit.pid));
  o.Put(L"TerminationDate", CWmiValue::Null());
  out = std::move(o);
}

// The /proc provider's changes as the kernel names them: a snapshot moved on
// by the processes an event named (CProcProvider::Refresh, then
// CWmiSnapshot::Apply) must equal what a full enumeration finds, over a proc
// root built in a temporary directory; and, as root, TakeChanges beside the
// real listener thread names real children as they start and end, the
// reaping of an ended child included.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include "tests/support/children.h"
#include "platform/procevents.h"
#include "platform/textconv.h"
#include "wmi/providers/provider_proc.h"
#include "wmi/wmisnapshot.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::vector<std::wstring> kKeys = {L"Handle"};

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/tests/fixtures/proc/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One process of a proc root: what its stat, cmdline and exe say.
struct CFakeProc {
  std::string comm;
  char state = 'S';
  int ppid = 1;
  int start = 100;
  std::string cmdline;  // NUL-separated
  std::string exe;      // empty: no link
};
using CFakeRoot = std::map<int, CFakeProc>;

void WriteRoot(const fs::path& root, const CFakeRoot& procs) {
  for (const auto& entry : fs::directory_iterator(root))
    if (entry.is_directory()) fs::remove_all(entry.path());
  for (const auto& [pid, p] : procs) {
    const fs::path dir = root / std::to_string(pid);
    fs::create_directories(dir);
    std::ofstream(dir / "stat") << pid << " (" << p.comm << ") " << p.state << " " << p.ppid
                                << " 0 0 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 " << p.start << "\n";
    std::ofstream(dir / "cmdline", std::ios::binary) << p.cmdline;
    if (!p.exe.empty()) fs::create_symlink(p.exe, dir / "exe");  // dangling is fine
  }
}

std::string Args(std::initializer_list<const char*> args) {
  std::string out;
  for (const char* a : args) out += std::string(a) + '\0';
  return out;
}

struct CChangeCase {
  const char* name;
  CFakeRoot before;
  std::vector<CProcEvent> reported;
  CFakeRoot after;
  int created, deleted, modified;
  std::vector<int> zombies;
};

TEST(ProcChanges, AMovedSnapshotEqualsAFullEnumeration) {
  const CFakeProc shell{"sh", 'S', 1, 100, Args({"/bin/sh", "-c", "x"}), "/usr/bin/dash"};
  const CFakeProc sleeper{"sleep", 'S', 300, 200, Args({"/bin/sleep", "30"}), "/usr/bin/sleep"};
  const CFakeProc other{"cron", 'S', 1, 50, Args({"/usr/sbin/cron"}), "/usr/sbin/cron"};
  CFakeProc zombie = sleeper;
  zombie.state = 'Z';
  zombie.cmdline.clear();
  zombie.exe.clear();
  CFakeProc execd = shell;  // the shell ran exec: same pid and start, another program
  execd.comm = "sleep";
  execd.cmdline = Args({"/bin/sleep", "5"});
  execd.exe = "/usr/bin/sleep";
  CFakeProc execdAlike = shell;  // ran exec of itself: only the arguments tell
  execdAlike.cmdline = Args({"/bin/sh", "-c", "y"});
  CFakeProc orphan = sleeper;
  orphan.ppid = 1;
  CFakeProc reused = sleeper;  // another process under a pid that ended
  reused.start = 900;
  CFakeProc midExec = sleeper;  // caught between exec's new image and its arguments
  midExec.cmdline.clear();
  const CProcEvent fork400{PROC_EVENT_KIND_FORK, 400}, exit301{PROC_EVENT_KIND_EXIT, 301},
      exec300{PROC_EVENT_KIND_EXEC, 300}, exit300{PROC_EVENT_KIND_EXIT, 300}, fork301{PROC_EVENT_KIND_FORK, 301};

  const std::vector<CChangeCase> cases = {
      {"a fork", {{300, shell}}, {fork400}, {{300, shell}, {400, sleeper}}, 1, 0, 0, {}},
      {"an end, reaped", {{300, shell}, {301, sleeper}}, {exit301}, {{300, shell}}, 0, 1, 0, {}},
      {"an end not reaped yet", {{300, shell}, {301, sleeper}}, {exit301}, {{300, shell}, {301, zombie}}, 0, 0, 0,
       {301}},
      {"the zombie reaped", {{300, shell}, {301, zombie}}, {CProcEvent{0, 301}}, {{300, shell}}, 0, 1, 0, {}},
      {"an exec", {{300, shell}, {1, other}}, {exec300}, {{300, execd}, {1, other}}, 0, 0, 1, {}},
      {"an exec of the same name", {{300, shell}}, {exec300}, {{300, execdAlike}}, 0, 0, 1, {}},
      {"a parent's end reparents", {{300, shell}, {301, sleeper}}, {exit300}, {{301, orphan}}, 0, 1, 1, {}},
      {"a pid ended and taken again", {{300, shell}, {301, sleeper}}, {exit301, fork301},
       {{300, shell}, {301, reused}}, 0, 0, 1, {}},
      {"born and gone between reads", {{300, shell}}, {fork400, CProcEvent{PROC_EVENT_KIND_EXIT, 400}},
       {{300, shell}}, 0, 0, 0, {}},
      {"an unknown pid", {{300, shell}}, {CProcEvent{PROC_EVENT_KIND_EXIT, 77}}, {{300, shell}}, 0, 0, 0, {}},
      {"read in the middle of an exec", {{300, shell}}, {fork400}, {{300, shell}, {400, midExec}}, 1, 0, 0, {400}},
      {"nothing reported", {{300, shell}, {1, other}}, {}, {{300, shell}, {1, other}}, 0, 0, 0, {}},
  };
  const fs::path root = testing::TempDir() + "procchanges_" + std::to_string(getpid());
  for (const CChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(root);
    std::ofstream(root / "stat") << Fixture("stat");
    WriteRoot(root, c.before);
    // The one moved on trusts what it read for an hour; the reference reads
    // every stat again, as a full enumeration past the period would.
    // Forks are not held here: each case is one read.
    CProcProvider moved(root.string(), 3600 * 1000, 0), reference(root.string(), 0);
    std::vector<CWmiObjectRef> objects;
    ASSERT_TRUE(moved.Enumerate(L"Win32_Process", objects));
    CWmiSnapshot snapshot(objects, kKeys);
    ASSERT_TRUE(reference.Enumerate(L"Win32_Process", objects));

    WriteRoot(root, c.after);
    moved.Report(c.reported, false);
    reference.Report(c.reported, false);
    std::vector<CWmiChange> changes;
    std::vector<int> zombies;
    moved.Refresh(c.reported, changes, &zombies);
    const std::vector<CWmiSnapshot::CDiff> diffs = snapshot.Apply(changes, kKeys);

    ASSERT_TRUE(reference.Enumerate(L"Win32_Process", objects));
    const CWmiSnapshot full(objects, kKeys);
    EXPECT_EQ(snapshot.Size(), full.Size());
    full.ForEach([&](const std::wstring& key, const CWmiObjectRef& want) {
      const CWmiObjectRef* got = snapshot.Find(key);
      ASSERT_TRUE(got) << "missing " << WideToUtf8(key);
      EXPECT_TRUE(**got == *want);
    });
    int created = 0, deleted = 0, modified = 0;
    for (const auto& d : diffs) (d.before && d.now ? modified : d.now ? created : deleted)++;
    EXPECT_EQ(created, c.created);
    EXPECT_EQ(deleted, c.deleted);
    EXPECT_EQ(modified, c.modified);
    EXPECT_EQ(zombies, c.zombies);
  }
  fs::remove_all(root);
}

// A child read between its fork and its exec still runs its parent's
// program: held until the exec, it starts as the program it runs.
TEST(ProcChanges, AForkIsHeldUntilItsExecOrTheHoldEnds) {
  const CFakeProc shell{"sh", 'S', 1, 100, Args({"/bin/sh", "-c", "x"}), "/usr/bin/dash"};
  CFakeProc forked = shell;  // the copy before its exec
  forked.ppid = 300;
  forked.start = 150;
  CFakeProc execd = forked;
  execd.comm = "sleep";
  execd.cmdline = Args({"/bin/sleep", "5"});
  execd.exe = "/usr/bin/sleep";
  const fs::path root = testing::TempDir() + "procfork_" + std::to_string(getpid());
  struct {
    const char* name;
    uint64_t holdMs;
    std::vector<CProcEvent> later;  // reported on the read after the fork's
    CFakeRoot after;
    const char* startedAs;  // nullptr: never started
  } cases[] = {
      {"the exec comes", 3600 * 1000, {CProcEvent{PROC_EVENT_KIND_EXEC, 400}}, {{300, shell}, {400, execd}}, "sleep"},
      {"it ends first", 3600 * 1000, {CProcEvent{PROC_EVENT_KIND_EXIT, 400}}, {{300, shell}}, nullptr},
      {"the hold ends without an exec", 0, {}, {{300, shell}, {400, forked}}, "dash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(root);
    std::ofstream(root / "stat") << Fixture("stat");
    WriteRoot(root, {{300, shell}});
    CProcProvider provider(root.string(), 3600 * 1000, c.holdMs);
    std::vector<CWmiObjectRef> objects;
    ASSERT_TRUE(provider.Enumerate(L"Win32_Process", objects));
    CWmiSnapshot snapshot(objects, kKeys);
    WriteRoot(root, {{300, shell}, {400, forked}});
    std::vector<CWmiChange> changes;
    std::vector<int> lingering;
    provider.Refresh({CProcEvent{PROC_EVENT_KIND_FORK, 400}}, changes, &lingering);
    std::vector<CWmiSnapshot::CDiff> diffs = snapshot.Apply(changes, kKeys);
    if (c.holdMs) {
      EXPECT_TRUE(diffs.empty());
      EXPECT_EQ(lingering, std::vector<int>{400});
    }
    // The next read: what the kernel said meanwhile, and what lingers.
    WriteRoot(root, c.after);
    std::vector<CProcEvent> next = c.later;
    for (int pid : lingering) next.push_back(CProcEvent{0, pid});
    changes.clear();
    lingering.clear();
    provider.Refresh(next, changes, &lingering);
    for (auto& d : snapshot.Apply(changes, kKeys)) diffs.push_back(d);
    EXPECT_TRUE(lingering.empty());
    std::vector<std::wstring> started;
    for (const auto& d : diffs) {
      EXPECT_FALSE(d.before) << "a start shows as a change";
      if (d.now) started.push_back(d.now->Get(L"Name") ? WmiStringText(*d.now->Get(L"Name")) : L"");
    }
    if (c.startedAs) EXPECT_EQ(started, std::vector<std::wstring>{Utf8ToWide(c.startedAs)});
    else EXPECT_TRUE(started.empty());
  }
  fs::remove_all(root);
}

CWmiInterest Names(std::vector<std::wstring> names) { return CWmiInterest{false, L"Name", std::move(names)}; }

TEST(ProcInterest, WantsTheNamesAsARuleComparesThem) {
  struct CCase {
    const char* what;
    CWmiInterest interest;
    std::vector<std::pair<std::string, bool>> names;  // a process's Name, wanted
  };
  const CCase cases[] = {
      {"nothing set: every process", CWmiInterest{}, {{"sshd", true}, {"", true}}},
      {"names, without regard to ASCII case",
       Names({L"sshd", L"Cron"}),
       {{"sshd", true}, {"SSHD", true}, {"cron", true}, {"sshd2", false}, {"ssh", false}, {"", false}}},
      {"no names: none at once", Names({}), {{"sshd", false}}},
      {"a name with other characters is always wanted", Names({L"sshd"}),
       {{"d\xc3\xa9mon", true}, {"\xff\xfe", true}, {std::string(300, 'a'), true}}},
      {"a rule's name with other characters wants every process", Names({L"d\u00e9mon"}), {{"sshd", true}}},
      {"a rule's name too long to compare whole", Names({std::wstring(300, L'a')}), {{"sshd", true}}},
      {"another property", CWmiInterest{false, L"CommandLine", {L"sshd"}}, {{"cron", true}}},
  };
  for (const CCase& c : cases) {
    CProcInterest interest;
    interest.Set(c.interest);
    for (const auto& [name, wanted] : c.names) EXPECT_EQ(interest.Wants(name), wanted) << c.what << ": " << name;
  }
}

// The listener's decisions over a run of events: which reads would raise the
// signal at once.
TEST(ProcInterest, TheListenerHurriesOnlyForWantedProcesses) {
  CProcInterest interest;
  interest.Set(Names({L"sshd"}));
  // What the machine looks like to the listener: names now, and what the
  // provider's cache read before the listener heard of a process.
  std::map<int, std::string> running = {{10, "sshd"}, {11, "bash"}, {20, "sshd"}, {21, "make"}};
  std::map<int, bool> cached = {{10, true}, {11, false}};
  std::vector<std::pair<int, bool>> reads;  // pid, ended
  const CUrgentProcesses::NameOf nameOf = [&](int pid, bool ended) -> std::optional<std::string> {
    reads.emplace_back(pid, ended);
    auto it = running.find(pid);
    if (it == running.end()) return std::nullopt;
    return it->second;
  };
  const CUrgentProcesses::Known known = [&](int pid) -> std::optional<bool> {
    auto it = cached.find(pid);
    if (it == cached.end()) return std::nullopt;
    return it->second;
  };
  const auto Fork = [](int pid, int parent) { return CProcEvent{PROC_EVENT_KIND_FORK, pid, parent}; };
  const auto Exec = [](int pid) { return CProcEvent{PROC_EVENT_KIND_EXEC, pid}; };
  const auto Exit = [](int pid) { return CProcEvent{PROC_EVENT_KIND_EXIT, pid}; };
  struct CStep {
    const char* what;
    std::vector<CProcEvent> events;
    bool wanted;
    std::vector<std::pair<int, bool>> reads;
  };
  const CStep steps[] = {
      {"a child of a process nobody wants, by its parent", {Fork(30, 11)}, false, {}},
      {"a child of a wanted process, by its parent", {Fork(31, 10)}, true, {}},
      {"an exec, by its image", {Exec(30)}, false, {{30, false}}},
      {"an exec into a wanted program", {Exec(20)}, true, {{20, false}}},
      {"the end of one heard of", {Exit(30)}, false, {}},
      {"the end of a wanted one heard of", {Exit(31)}, true, {}},
      {"the end of one known from a read", {Exit(11)}, false, {}},
      {"the end of one nobody knows", {Exit(99)}, true, {}},
      {"an exec whose end is among the events reads no executable", {Exec(21), Exit(21)}, false, {{21, true}}},
      {"an exec of one already gone", {Exec(40)}, false, {{40, false}}},
      {"a child of a parent nobody knows, by its image", {Fork(41, 98)}, false, {{41, false}}},
      {"nothing", {}, false, {}},
  };
  CUrgentProcesses urgent;
  for (const CStep& step : steps) {
    reads.clear();
    EXPECT_EQ(urgent.Take(step.events, interest, nameOf, known), step.wanted) << step.what;
    EXPECT_EQ(reads, step.reads) << step.what;
  }
  // Those heard of are decided by their record, even when the cache says
  // otherwise; one whose end was heard is forgotten, and so wanted.
  cached[20] = false;
  EXPECT_TRUE(urgent.Wanted(20, known));
  EXPECT_FALSE(urgent.Wanted(41, known));
  EXPECT_FALSE(urgent.Wanted(11, known));
  EXPECT_TRUE(urgent.Wanted(30, known));
  urgent.Clear();
  EXPECT_FALSE(urgent.Wanted(20, known));

  // Wanting every process reads nothing.
  CProcInterest all;
  reads.clear();
  EXPECT_TRUE(urgent.Take({Exec(21)}, all, nameOf, known));
  EXPECT_TRUE(reads.empty());
  EXPECT_FALSE(urgent.Take({}, all, nameOf, known));
}

TEST(ProcInterest, AProcessNameIsReadAsTheProviderReadsIt) {
  const fs::path root = testing::TempDir() + "procname_" + std::to_string(getpid());
  fs::remove_all(root);
  fs::create_directories(root);
  WriteRoot(root, {{5, CFakeProc{"sleep", 'S', 1, 100, Args({"sleep"}), "/usr/bin/sleep"}},
                   {6, CFakeProc{"replaced", 'S', 1, 100, Args({"x"}), "/opt/new tool (deleted)"}},
                   {7, CFakeProc{"kworker/0:1", 'I', 2, 100, "", ""}},
                   {8, CFakeProc{"with (parens)", 'Z', 1, 100, "", "/usr/bin/other"}}});
  EXPECT_EQ(ProcessNameNow(root.string(), 5), "sleep");
  EXPECT_EQ(ProcessNameNow(root.string(), 6), "new tool");
  EXPECT_EQ(ProcessNameNow(root.string(), 7), "kworker/0:1");  // no executable
  EXPECT_EQ(ProcessNameNow(root.string(), 8, true), "with (parens)");  // ended: its command name
  EXPECT_EQ(ProcessNameNow(root.string(), 9), std::nullopt);
  fs::remove_all(root);
}

TEST(ProcChanges, AMovedSnapshotKeepsItsOrderAndClosesItsHoles) {
  std::vector<CWmiObjectRef> objects;
  for (int pid = 1; pid <= 200; ++pid) {
    auto o = std::make_shared<CWmiObject>(L"Win32_Process");
    o->Put(L"Handle", std::to_wstring(pid));
    objects.push_back(o);
  }
  CWmiSnapshot snapshot(objects, kKeys);
  // An equal instance read again keeps the one held.
  auto again = std::make_shared<CWmiObject>(*objects[4]);
  EXPECT_TRUE(snapshot.Apply({{L"5", again}}, kKeys).empty());
  EXPECT_EQ(*snapshot.Find(L"5"), objects[4]);
  std::vector<CWmiChange> gone;
  for (int pid = 1; pid <= 150; ++pid) gone.push_back(CWmiChange{std::to_wstring(pid), nullptr});
  EXPECT_EQ(snapshot.Apply(gone, kKeys).size(), 150u);
  EXPECT_EQ(snapshot.Size(), 50u);
  std::vector<std::wstring> order;
  snapshot.ForEach([&](const std::wstring& key, const CWmiObjectRef&) { order.push_back(key); });
  ASSERT_EQ(order.size(), 50u);
  EXPECT_EQ(order.front(), L"151");
  EXPECT_EQ(order.back(), L"200");
  EXPECT_EQ(snapshot.Find(L"150"), nullptr);
  ASSERT_NE(snapshot.Find(L"151"), nullptr);
  EXPECT_EQ(*snapshot.Find(L"151"), objects[150]);
}

TEST(ProcChanges, NothingIsTakenWithoutTheKernel) {
  char tmpl[] = "/tmp/orvane-procchanges-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  CProcProvider provider(root);
  provider.SetChangeSignal([] {});
  provider.Report({CProcEvent{PROC_EVENT_KIND_FORK, 5}}, false);
  std::vector<CWmiChange> changes;
  EXPECT_FALSE(provider.TakeChanges(L"Win32_Process", &changes));
  EXPECT_FALSE(provider.TakeChanges(L"Win32_Process", &changes));
  provider.SetChangeSignal({});
  fs::remove_all(root);
}

// As root: the listener's reports, taken as the event thread takes them.
class CKernelChanges {
 public:
  CKernelChanges() {
    m_provider.SetChangeSignal([this] {
      std::lock_guard<std::mutex> g(m_lock);
      ++m_signals;
      m_cv.notify_all();
    });
  }
  ~CKernelChanges() { m_provider.SetChangeSignal({}); }
  bool Listening() const { return m_provider.ListensToKernel(); }
  CProcProvider& Provider() { return m_provider; }
  // Takes changes at every signal until `done` holds for what the pid
  // showed last (null: gone). False when it never does.
  template <typename Done>
  bool WaitFor(int pid, Done done) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      auto it = m_seen.find(std::to_wstring(pid));
      if (it != m_seen.end() && done(it->second)) return true;
      Take();
      std::unique_lock<std::mutex> g(m_lock);
      m_cv.wait_for(g, 100ms, [&] { return m_signals > 0; });
      m_signals = 0;
    }
    return false;
  }

 private:
  void Take() {
    std::vector<CWmiChange> changes;
    if (m_provider.TakeChanges(L"Win32_Process", &changes)) {
      for (CWmiChange& c : changes) m_seen[c.keyText] = std::move(c.instance);
      return;
    }
    // Lost reports: what a full enumeration shows.
    for (auto& entry : m_seen) entry.second = nullptr;
    std::vector<CWmiObjectRef> all;
    m_provider.Enumerate(L"Win32_Process", all);
    for (const CWmiObjectRef& o : all) m_seen[*o->Get(L"Handle")->String()] = o;
  }

  CProcProvider m_provider{"/proc", 60000};
  std::map<std::wstring, CWmiObjectRef> m_seen;  // the test's thread only
  std::mutex m_lock;
  std::condition_variable m_cv;
  int m_signals = 0;
};

bool Named(const CWmiObjectRef& o, const std::wstring& name) {
  const CWmiValue* v = o ? o->Get(L"Name") : nullptr;
  return v && v->String() && *v->String() == name;
}

TEST(ProcChanges, TheKernelNamesRealChildrenAsTheyStartAndEnd) {
  CKernelChanges kernel;
  if (!kernel.Listening()) GTEST_SKIP() << "no process events here (not root): the poll alone serves";
  kernel.Provider().TakeChanges(L"Win32_Process", nullptr);  // collecting from here
  const std::wstring sleep = fs::canonical("/bin/sleep").filename().wstring();
  std::vector<pid_t> children;
  for (int i = 0; i < 5; ++i) children.push_back(SpawnGroup({"/bin/sleep", "30"}));
  for (pid_t child : children)
    EXPECT_TRUE(kernel.WaitFor(child, [&](const CWmiObjectRef& o) { return Named(o, sleep); })) << child;
  for (pid_t child : children) {
    EndGroup(child);
    EXPECT_TRUE(kernel.WaitFor(child, [](const CWmiObjectRef& o) { return !o; })) << child;
  }

  // An ended child is listed until it is reaped, which no event reports.
  const pid_t late = SpawnGroup({"/bin/true"});
  ASSERT_GT(late, 0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, late, &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
  EXPECT_TRUE(kernel.WaitFor(late, [](const CWmiObjectRef& o) { return o != nullptr; }));
  waitpid(late, nullptr, 0);
  EXPECT_TRUE(kernel.WaitFor(late, [](const CWmiObjectRef& o) { return !o; }));
}

}  // namespace

// The /proc provider: its translators over captured /proc files
// (tests/fixtures/proc), a proc root built in a temporary directory, and
// the live /proc with real child processes, including creation and
// deletion events within about two seconds.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "tests/support/children.h"
#include "platform/procevents.h"
#include "platform/textconv.h"
#include "testcore.h"
#include "wmi/providers/provider_proc.h"
#include "wmi/wmiconnection.h"

namespace {

using namespace std::chrono_literals;

// Reads in binary, so the NUL bytes in a captured cmdline come through unchanged. A file that
// cannot be opened gives an empty string, not an error.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/tests/fixtures/proc/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Keeps a property the object lacks apart from one that is there but null. Values that are not
// strings go through WmiNumberText, so tests can compare numbers and strings alike as text.
std::wstring Text(const CWmiObject& o, const wchar_t* name) {
  const CWmiValue* v = o.Get(name);
  if (!v) return L"<absent>";
  if (v->IsNull()) return L"<null>";
  return v->String() ? *v->String() : WmiNumberText(*v);
}

TEST(ProcParse, StatWithParenthesesAndBlanksInTheName) {
  CProcStat st;
  ASSERT_TRUE(ParseProcStat(Fixture("oddname.stat"), st));
  EXPECT_EQ(st.pid, 25925);
  // The kernel keeps at most 15 characters of a name, so the program "my (odd) prog) x" loses its
  // last one and ends in a blank. Stopping at the first ")" or splitting at blanks would cut it
  // further.
  EXPECT_EQ(st.comm, "my (odd) prog) ");
  EXPECT_EQ(st.state, 'S');
  EXPECT_EQ(st.ppid, 25924);
  EXPECT_EQ(st.starttime, 257338u);
  // The same struct is parsed into again, so every field checked here must be overwritten, not
  // left from the process before.
  ASSERT_TRUE(ParseProcStat(Fixture("kthreadd.stat"), st));
  EXPECT_EQ(st.pid, 2);
  EXPECT_EQ(st.ppid, 0);
}

TEST(ProcParse, MalformedStat) {
  // The short strings end before a needed part or have a pid that is no number. The last two
  // differ from the line accepted below in one place each: a state of two letters, and a "u" where
  // utime belongs.
  const char* bad[] = {"", "12", "12 (x", "x (y) S 1", "12 (y) S 1 2 3", "12 (y) SS 1 0 0 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 17",
                       "12 (y) S 1 0 0 0 -1 0 0 0 0 0 u 2 0 0 20 0 1 0 17"};
  for (const char* b : bad) {
    CProcStat st;
    // A marker value: a parse that fails must leave the caller's struct as it was.
    st.pid = 77;
    EXPECT_FALSE(ParseProcStat(b, st)) << b;
    EXPECT_EQ(st.pid, 77);
  }
  CProcStat st;
  // The shortest line accepted: it stops right after starttime, the 22nd field. Counting from the
  // pid as field 1, utime is field 14 (1 here) and stime field 15 (2 here).
  EXPECT_TRUE(ParseProcStat("12 (y) S 1 0 0 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 17", st));
  EXPECT_EQ(st.utime, 1u);
  EXPECT_EQ(st.stime, 2u);
}

TEST(ProcParse, CommandLines) {
  const std::vector<std::string> args = ParseCmdline(Fixture("oddname.cmdline"));
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[3], "two words");
  // An empty last argument counts as an argument. Treating it as the end of the list would give
  // four and lose the "" from the joined text below.
  EXPECT_EQ(args[4], "");
  EXPECT_EQ(JoinArguments(args), "\"/tmp/my (odd) prog) x\" -c \"import time;time.sleep(30)\" \"two words\" \"\"");
  // Only arguments that are empty or hold a blank or tab get quotes; the others are joined as they
  // are.
  EXPECT_EQ(JoinArguments({"/bin/a", "b c", "d"}), "/bin/a \"b c\" d");
  EXPECT_EQ(JoinArguments({"tab\there"}), "\"tab\there\"");
  EXPECT_TRUE(ParseCmdline(Fixture("kthreadd.cmdline")).empty());
  // 13 is the exact length of the text, so the string holds no NUL at all. The last argument must
  // be taken even when nothing ends it.
  EXPECT_EQ(ParseCmdline(std::string("no-terminator", 13)), std::vector<std::string>{"no-terminator"});
}

TEST(ProcParse, BootTime) {
  int64_t boot = 0;
  ASSERT_TRUE(ParseBootTime(Fixture("stat"), boot));
  EXPECT_EQ(boot, 1797596541);
  // The whole key has to match: "btimex" starts with "btime" but is another key. A negative time
  // is refused as well.
  EXPECT_FALSE(ParseBootTime("cpu 1 2 3\nbtimex 5\n", boot));
  EXPECT_FALSE(ParseBootTime("btime -4\n", boot));
}

TEST(ProcParse, InstanceFromCapturedFiles) {
  CProcFiles f;
  f.stat = Fixture("oddname.stat");
  f.cmdline = Fixture("oddname.cmdline");
  // Linux adds " (deleted)" to the link of a program whose file was removed. The suffix must not
  // reach ExecutablePath or Name.
  f.exe = "/tmp/my (odd) prog) x (deleted)";
  f.haveExe = true;
  CWmiObject o;
  // The 100 is clock ticks per second: a starttime of 257338 ticks is 2573 whole seconds and
  // 380000 microseconds, added to the boot time.
  ASSERT_TRUE(ProcessFromFiles(f, 1797596541, 100, o));
  EXPECT_EQ(o.ClassName(), L"Win32_Process");
  // The name comes from the executable's path, not from stat, whose cut-off copy lacks the final
  // "x".
  EXPECT_EQ(Text(o, L"Name"), L"my (odd) prog) x");
  EXPECT_EQ(Text(o, L"Caption"), L"my (odd) prog) x");
  EXPECT_EQ(Text(o, L"ExecutablePath"), L"/tmp/my (odd) prog) x");
  EXPECT_EQ(Text(o, L"CommandLine"),
            L"\"/tmp/my (odd) prog) x\" -c \"import time;time.sleep(30)\" \"two words\" \"\"");
  EXPECT_EQ(Text(o, L"Handle"), L"25925");
  EXPECT_EQ(Text(o, L"ProcessId"), L"25925");
  EXPECT_EQ(Text(o, L"ParentProcessId"), L"25924");
  EXPECT_EQ(Text(o, L"TerminationDate"), L"<null>");
  // Started 2573.38 s after boot: the local time of that, to the microsecond.
  const std::wstring created = Text(o, L"CreationDate");
  // 14 digits of date and time, a point, 6 of microseconds, a sign and 3 of offset make 25. The
  // point is therefore at index 14, where the next check cuts.
  ASSERT_EQ(created.size(), 25u) << WideToUtf8(created);
  EXPECT_EQ(created.substr(14, 7), L".380000");
  EXPECT_EQ(created, WmiDateTimeOf(1797596541 + 2573, 380000));

  // A kernel thread: no executable, no command line.
  CProcFiles k;
  k.stat = Fixture("kthreadd.stat");
  ASSERT_TRUE(ProcessFromFiles(k, 1797596541, 100, o));
  // With no executable the name falls back to the one in stat. The object is the one filled above,
  // so its old path and command line must give way to nulls.
  EXPECT_EQ(Text(o, L"Name"), L"kthreadd");
  EXPECT_EQ(Text(o, L"ExecutablePath"), L"<null>");
  EXPECT_EQ(Text(o, L"CommandLine"), L"<null>");
}

TEST(ProcParse, WmiDateTimeForm) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(WmiDateTimeOf(0, 5), L"19700101000000.000005+000");
  // POSIX writes zones with the sign reversed, so "-05:30" lies east of UTC. The epoch then reads
  // 05:30 local time, and the offset is written in minutes: 5 * 60 + 30 = 330.
  setenv("TZ", "XYZ-05:30", 1);
  tzset();
  EXPECT_EQ(WmiDateTimeOf(0, 0), L"19700101053000.000000+330");
  // The invented zone is dropped again, and tzset makes the C library notice, so later tests do
  // not run in it.
  unsetenv("TZ");
  tzset();
}

TEST(ProcProvider, AReusedPidIsANewProcess) {
  // The pid in the name keeps runs at the same time apart, and removing the tree first clears what
  // an earlier run with the same pid left.
  const std::filesystem::path root = testing::TempDir() + "procreuse_" + std::to_string(getpid());
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "300");
  std::ofstream(root / "stat") << Fixture("stat");
  auto stat = [&](const char* comm, int ppid, int start) {
    std::ofstream(root / "300/stat", std::ios::trunc)
        << "300 (" << comm << ") S " << ppid << " 0 0 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 " << start << "\n";
  };
  stat("a", 1, 500);
  // The second argument is how long, in milliseconds, a read is trusted before it is checked
  // again: not at all for one provider, an hour for the other.
  CProcProvider always(root.string(), 0), lazy(root.string(), 3600 * 1000);
  std::vector<CWmiObjectRef> first, again, lazyFirst, lazyAgain;
  ASSERT_TRUE(always.Enumerate(L"Win32_Process", first));
  ASSERT_TRUE(lazy.Enumerate(L"Win32_Process", lazyFirst));
  ASSERT_EQ(first.size(), 1u);

  stat("a", 77, 500);  // reparented: the same process, one property changed
  ASSERT_TRUE(always.Enumerate(L"Win32_Process", again));
  EXPECT_EQ(Text(*again[0], L"ParentProcessId"), L"77");
  EXPECT_EQ(Text(*again[0], L"CreationDate"), Text(*first[0], L"CreationDate"));

  stat("b", 1, 900);  // another process under the same pid
  // Enumerate replaces what the vector held, so again[0] is the new process and not the reparented
  // one from before.
  ASSERT_TRUE(always.Enumerate(L"Win32_Process", again));
  EXPECT_EQ(Text(*again[0], L"Name"), L"b");
  EXPECT_NE(Text(*again[0], L"CreationDate"), Text(*first[0], L"CreationDate"));
  // Within its period the lazy provider hands out the instance it had.
  ASSERT_TRUE(lazy.Enumerate(L"Win32_Process", lazyAgain));
  // Compares the references, not their contents: it must be the very same object, although stat
  // already names "b".
  EXPECT_EQ(lazyAgain[0], lazyFirst[0]);
  std::filesystem::remove_all(root);
}

TEST(ProcProvider, ReadsAProcRootOfItsOwn) {
  const std::filesystem::path root = testing::TempDir() + "procroot_" + std::to_string(getpid());
  std::filesystem::remove_all(root);
  auto write = [&](const std::string& rel, const std::string& bytes) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << bytes;
  };
  write("stat", Fixture("stat"));
  write("25925/stat", Fixture("oddname.stat"));
  write("25925/cmdline", Fixture("oddname.cmdline"));
  std::filesystem::create_symlink("/opt/odd/prog", root / "25925/exe");  // dangling is fine
  write("2/stat", Fixture("kthreadd.stat"));
  write("2/cmdline", "");
  write("self/stat", "not a pid directory");
  write("77/stat", "garbage");  // unreadable processes are left out

  CProcProvider provider(root.string());
  std::vector<CWmiObjectRef> all;
  // The class name is matched without regard to case.
  ASSERT_TRUE(provider.Enumerate(L"win32_process", all));
  // Just 25925 and 2 count: "self" is no number, and the stat of 77 does not parse.
  ASSERT_EQ(all.size(), 2u);
  CWmiObject one;
  ASSERT_TRUE(provider.Lookup(L"Win32_Process", L"25925", one));
  EXPECT_EQ(Text(one, L"Name"), L"prog");
  EXPECT_FALSE(provider.Lookup(L"Win32_Process", L"77", one));
  EXPECT_FALSE(provider.Lookup(L"Win32_Process", L"-1", one));
  // The whole handle must be a number. Pid 2 exists in this root, so a parser that stopped at the
  // "x" would wrongly find it.
  EXPECT_FALSE(provider.Lookup(L"Win32_Process", L"2x", one));
  EXPECT_FALSE(provider.Enumerate(L"Win32_Service", all));
  std::filesystem::remove_all(root);
}


TEST(ProcProvider, LiveProcesses) {
  // The ":" after sleep keeps it from being the last command, which some shells exec in their own
  // place; the child would then stop being a shell. "x y" becomes $0 and tests the quoting.
  const pid_t child = SpawnGroup({"/bin/sh", "-c", "sleep 30; :", "x y"});
  ASSERT_GT(child, 0);
  // Name is the file name of the executable the link resolves to.
  const std::wstring name = Utf8ToWide(std::filesystem::canonical("/bin/sh").filename().string());
  CProcProvider provider;
  CWmiObject o;
  // exec has happened once the name is that of the new program.
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(provider.Lookup(L"Win32_Process", std::to_wstring(child), o));
    // Both are awaited because, in the middle of an exec, the new name can show before the
    // arguments do.
    if (Text(o, L"Name") == name && Text(o, L"CommandLine") != L"<null>") break;
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(Text(o, L"Name"), name);
  EXPECT_EQ(Text(o, L"CommandLine"), L"/bin/sh -c \"sleep 30; :\" \"x y\"");
  EXPECT_EQ(Text(o, L"ProcessId"), std::to_wstring(child));
  EXPECT_EQ(Text(o, L"ParentProcessId"), std::to_wstring(getpid()));

  std::vector<CWmiObjectRef> all;
  ASSERT_TRUE(provider.Enumerate(L"Win32_Process", all));
  bool seen = false;
  for (const CWmiObjectRef& p : all) seen = seen || Text(*p, L"Handle") == std::to_wstring(child);
  EXPECT_TRUE(seen);
  // The negative pid signals the whole group, so the sleep the shell started dies too.
  kill(-child, SIGKILL);
  // A killed child stays in /proc until it is reaped, so the lookup below fails only after this.
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(provider.Lookup(L"Win32_Process", std::to_wstring(child), o));
}

// Creation and deletion subscriptions for processes, their baselines taken.
bool SubscribeStartsAndEnds(CWmiConnection& wmi, int within) {
  CWmiServices* s = wmi.Cimv2Services();
  const std::wstring tail = L" WITHIN " + std::to_wstring(within) + L" WHERE TargetInstance ISA 'Win32_Process'";
  // The baselines are waited for last. A process started before they are taken would already be
  // part of them and raise no creation event.
  return s->ExecNotificationQueryAsync(L"WQL", L"SELECT * FROM __InstanceCreationEvent" + tail, wmi.CreationSink()) ==
             WBEM_S_NO_ERROR &&
         s->ExecNotificationQueryAsync(L"WQL", L"SELECT * FROM __InstanceDeletionEvent" + tail, wmi.DeletionSink()) ==
             WBEM_S_NO_ERROR &&
         wmi.WaitForBaselines(5000);
}

TEST(ProcProvider, StartsAndEndsArriveWithinAboutTwoSeconds) {
  CTestCore core;
  CWmiConnection wmi;
  ASSERT_TRUE(wmi.ConnectWmi(&core));
  // WITHIN 10 lets changes wait far longer than the 2200 ms allowed below, so the events have to
  // arrive ahead of that period.
  ASSERT_TRUE(SubscribeStartsAndEnds(wmi, 10));

  // Looks for one kind of message, 0 for a start and 1 for an end, about one pid, and drops the
  // others it takes. After 5 s it gives up with the longest duration, so the limits below fail
  // instead of the test hanging.
  auto waitFor = [&](intptr_t lParam, pid_t pid) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 5s) {
      core.WaitFor(1, 100ms);
      for (CPosted& p : core.Take())
        if (p.lParam == lParam && p.Object() && Text(*p.Object(), L"Handle") == std::to_wstring(pid))
          return std::chrono::steady_clock::now() - start;
    }
    return std::chrono::steady_clock::duration::max();
  };
  const pid_t child = SpawnGroup({"/bin/sleep", "30"});
  const auto started = waitFor(0, child);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  const auto ended = waitFor(1, child);
  EXPECT_LT(started, 2200ms);
  EXPECT_LT(ended, 2200ms);
}

// Wanted at once, or only within a second: the signal comes either way.
class ProcSignal : public testing::TestWithParam<bool> {};

TEST_P(ProcSignal, AStartRaisesTheChangeSignalThroughTheKernel) {
  CProcProvider provider;
  if (GetParam()) provider.SetInterest(L"Win32_Process", CWmiInterest{false, L"Name", {L"orvane-no-such-name"}});
  std::mutex lock;
  std::condition_variable cv;
  int raised = 0;
  provider.SetChangeSignal([&] {
    std::lock_guard<std::mutex> g(lock);
    ++raised;
    cv.notify_all();
  });
  if (!provider.ListensToKernel()) {
    provider.SetChangeSignal({});
    GTEST_SKIP() << "no process events here (not root): the poll alone serves";
  }
  {
    // What the machine did before is not this test's start.
    std::unique_lock<std::mutex> g(lock);
    cv.wait_for(g, 50ms);
    raised = 0;
  }
  const pid_t child = SpawnGroup({"/bin/sleep", "30"});
  {
    std::unique_lock<std::mutex> g(lock);
    EXPECT_TRUE(cv.wait_for(g, 20s, [&] { return raised > 0; }));
  }
  EndGroup(child);
  provider.SetChangeSignal({});
  EXPECT_FALSE(provider.ListensToKernel());
}

INSTANTIATE_TEST_SUITE_P(WantedOrNot, ProcSignal, testing::Bool());

TEST(ProcProvider, AnExecIsSeenAtOnceThoughTheProcessWasKnownBeforeIt) {
  // Re-verification far away: only the kernel's exec event can tell the
  // cache that the process behind a known pid runs another program now.
  CProcProvider provider("/proc", 60000);
  // The handler has nothing to do, but setting one is what makes the provider listen to the
  // kernel.
  provider.SetChangeSignal([] {});
  if (!provider.ListensToKernel()) {
    provider.SetChangeSignal({});
    GTEST_SKIP() << "no process events here (not root): the poll alone serves";
  }
  const std::string sleeper = std::filesystem::canonical("/bin/sleep").string();
  char dir[] = "/tmp/orvane-exec-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/go";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The fifo is passed as $0. Opening it for reading blocks the shell until someone opens it for
  // writing, which holds the exec back until the test wants it.
  const pid_t child = SpawnGroup({"/bin/sh", "-c", "read line < \"$0\"; exec " + sleeper + " 30", fifo});
  ASSERT_GT(child, 0);
  const std::wstring shell = Utf8ToWide(std::filesystem::canonical("/bin/sh").filename().string());
  const std::wstring slept = Utf8ToWide(std::filesystem::path(sleeper).filename().string());
  // Goes through Enumerate, and so through what the provider remembers of known pids. Returns an
  // empty string while the child is not listed.
  auto nameNow = [&] {
    std::vector<CWmiObjectRef> all;
    provider.Enumerate(L"Win32_Process", all);
    for (const CWmiObjectRef& p : all)
      if (Text(*p, L"Handle") == std::to_wstring(child)) return Text(*p, L"Name");
    return std::wstring();
  };
  // Known as the shell first (it waits on a pipe nobody writes yet).
  std::wstring name;
  for (int i = 0; i < 2500 && (name = nameNow()) != shell; ++i) std::this_thread::sleep_for(2ms);
  // Without this the provider might first meet the pid after its exec, and the test would prove
  // nothing about a remembered process.
  ASSERT_EQ(name, shell);
  // The pipe speaks: the shell execs the sleeper under the same pid.
  std::ofstream(fifo) << "go\n";
  for (int i = 0; i < 5000 && (name = nameNow()) != slept; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(name, slept);
  EndGroup(child);
  provider.SetChangeSignal({});
  std::filesystem::remove_all(dir);
}

// A full enumeration that lists a child between its fork and its exec
// leaves it to its events: told then under its parent's program, and its
// end before the read at its exec was handed over, that read made its start
// and end a second time.
TEST(ProcProvider, AChildListedBeforeItsExecIsToldOnceUnderTheProgramItRuns) {
  // A fork hold far away: the child is held however long the test waits.
  CProcProvider provider("/proc", CProcProvider::kReverifyMs, 60000);
  std::mutex lock;
  std::condition_variable signalled;
  bool raised = false;
  provider.SetChangeSignal([&] {
    std::lock_guard<std::mutex> g(lock);
    raised = true;
    signalled.notify_all();
  });
  if (!provider.ListensToKernel()) {
    provider.SetChangeSignal({});
    GTEST_SKIP() << "no process events here (not root): the poll alone serves";
  }
  std::vector<CWmiObjectRef> all;
  ASSERT_TRUE(provider.Enumerate(L"Win32_Process", all));
  std::vector<CWmiChange> changes;
  provider.TakeChanges(L"Win32_Process", nullptr);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::string program = std::filesystem::canonical("/bin/sleep").string(), seconds = "30";
  char* argv[] = {program.data(), seconds.data(), nullptr};
  const pid_t child = fork();
  if (child == 0) {
    // Only what a child of a threaded process may do: wait, then exec.
    char c;
    close(go[1]);
    if (read(go[0], &c, 1) == 1) execv(argv[0], argv);
    _exit(127);
  }
  ASSERT_GT(child, 0);
  close(go[0]);
  const std::wstring key = std::to_wstring(child);
  const auto listed = [&] {
    EXPECT_TRUE(provider.Enumerate(L"Win32_Process", all));
    for (const CWmiObjectRef& p : all)
      if (Text(*p, L"Handle") == key) return p;
    return CWmiObjectRef();
  };
  EXPECT_FALSE(listed()) << "listed before its exec";
  ASSERT_EQ(write(go[1], "x", 1), 1);
  close(go[1]);
  // Its start, as the changes the kernel's events name.
  const std::wstring slept = Utf8ToWide(std::filesystem::path(program).filename().string());
  CWmiObjectRef started;
  for (auto end = std::chrono::steady_clock::now() + 20s; !started && std::chrono::steady_clock::now() < end;) {
    {
      std::unique_lock<std::mutex> g(lock);
      signalled.wait_for(g, 50ms, [&] { return raised; });
      raised = false;
    }
    changes.clear();
    if (!provider.TakeChanges(L"Win32_Process", &changes)) continue;
    for (const CWmiChange& c : changes)
      if (c.keyText == key && c.instance) started = c.instance;
  }
  ASSERT_TRUE(started) << "its start was not told";
  EXPECT_EQ(Text(*started, L"Name"), slept);
  const CWmiObjectRef now = listed();
  ASSERT_TRUE(now);
  EXPECT_EQ(Text(*now, L"Name"), slept);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  provider.SetChangeSignal({});
}

// With `names`, only those are wanted at once: the churn and a process
// under another name are told later, but not left out.
void StartsAndEndsAmidManyOthers(const std::vector<std::wstring>* names) {
  CTestCore core;
  CWmiConnection wmi;
  ASSERT_TRUE(wmi.ConnectWmi(&core));
  if (names) ASSERT_TRUE(wmi.Cimv2Services()->SetInterest(L"Win32_Process", CWmiInterest{false, L"Name", *names}));
  // WITHIN 1: a full enumeration every second among the signalled passes.
  ASSERT_TRUE(SubscribeStartsAndEnds(wmi, 1));

  // Every event for our children, in the order delivered: 0 start, 1 end.
  // A busy machine soon gives a pid to another process: the events of a pid
  // are those of the process whose start came first (by its creation time).
  std::map<std::wstring, std::vector<intptr_t>> seen;
  std::map<std::wstring, std::wstring> born;
  auto pump = [&] {
    core.WaitFor(1, 50ms);
    for (CPosted& p : core.Take()) {
      if (!p.Object()) continue;
      const std::wstring pid = Text(*p.Object(), L"Handle"), created = Text(*p.Object(), L"CreationDate");
      if (p.lParam == 0) born.emplace(pid, created);
      if (auto it = born.find(pid); it != born.end() && it->second == created) seen[pid].push_back(p.lParam);
    }
  };
  auto waitFor = [&](pid_t pid, size_t n) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (seen[std::to_wstring(pid)].size() < n && std::chrono::steady_clock::now() < end) pump();
    return seen[std::to_wstring(pid)].size() >= n;
  };

  // Short-lived processes all along, some reaped at once, some left ended
  // and unreaped for a second or so (a full enumeration still lists them).
  std::mutex lock;
  std::vector<pid_t> churned;
  constexpr size_t kChurn = 600;
  std::thread churn([&] {
    std::vector<pid_t> unreaped;
    for (size_t i = 0; i < kChurn; ++i) {
      const pid_t pid = SpawnGroup({"/bin/true"});
      if (pid <= 0) break;
      {
        std::lock_guard<std::mutex> g(lock);
        churned.push_back(pid);
      }
      if (pid % 3) waitpid(pid, nullptr, 0);
      else unreaped.push_back(pid);
      if (unreaped.size() > 100) {
        waitpid(unreaped.front(), nullptr, 0);
        unreaped.erase(unreaped.begin());
      }
      std::this_thread::sleep_for(2ms);  // pacing, not waiting for anything
    }
    for (pid_t pid : unreaped) waitpid(pid, nullptr, 0);
  });
  auto churnedSoFar = [&] {
    std::lock_guard<std::mutex> g(lock);
    return churned.size();
  };
  std::vector<pid_t> targets;
  char dir[] = "/tmp/orvane-lazy-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string other = std::string(dir) + "/orvane-lazy-sleep";
  std::filesystem::copy_file("/bin/sleep", other);
  const pid_t unwanted = SpawnGroup({other, "30"});
  for (size_t i = 0; i < 4; ++i) {
    // Spread over the churn, so that full enumerations fall among them.
    while (churnedSoFar() < i * kChurn / 4) pump();
    const pid_t child = SpawnGroup({"/bin/sleep", "30"});
    targets.push_back(child);
    EXPECT_TRUE(waitFor(child, 1)) << child;
    EndGroup(child);
    EXPECT_TRUE(waitFor(child, 2)) << child;
  }
  EXPECT_TRUE(waitFor(unwanted, 1)) << unwanted;
  EndGroup(unwanted);
  EXPECT_TRUE(waitFor(unwanted, 2)) << unwanted;
  std::filesystem::remove_all(dir);
  churn.join();
  // Two full enumerations go by: one that disagreed with the moved
  // snapshots would report again.
  const auto settle = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < settle) pump();

  targets.push_back(unwanted);
  for (pid_t child : targets)
    EXPECT_EQ(seen[std::to_wstring(child)], (std::vector<intptr_t>{0, 1})) << child;
  // A short-lived one may be missed whole, but what is seen of it is one
  // start, then one end.
  for (pid_t pid : churned) {
    const std::vector<intptr_t>& events = seen[std::to_wstring(pid)];
    if (events.empty()) continue;
    EXPECT_EQ(events, (std::vector<intptr_t>{0, 1})) << pid;
  }
  EXPECT_GT(churned.size(), 0u);
}

TEST(ProcProvider, StartsAndEndsAreEachReportedOnceAmidManyOthers) {
  if (CProcEventSocket().Open() != 0) GTEST_SKIP() << "no process events here (not root): the poll alone serves";
  StartsAndEndsAmidManyOthers(nullptr);
}

TEST(ProcProvider, ProcessesNobodyWantsAtOnceAreToldLaterButAllOfThem) {
  if (CProcEventSocket().Open() != 0) GTEST_SKIP() << "no process events here (not root): the poll alone serves";
  const std::vector<std::wstring> names = {Utf8ToWide(std::filesystem::canonical("/bin/sleep").filename().string())};
  StartsAndEndsAmidManyOthers(&names);
}

TEST(ProcProvider, AProcRootOfItsOwnNeverListensToTheKernel) {
  char tmpl[] = "/tmp/orvane-procroot-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  CProcProvider provider(root);
  // Setting a signal is not enough here: the kernel reports the machine's own pids, which say
  // nothing about the processes in a made-up root.
  provider.SetChangeSignal([] {});
  EXPECT_FALSE(provider.ListensToKernel());
  provider.SetChangeSignal({});
  std::filesystem::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  // The application object comes first and outlives the run, so Qt code reached from the tests
  // finds it. InitGoogleTest then takes its own flags out of the arguments.
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

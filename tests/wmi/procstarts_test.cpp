// Process starts as the rules see them: the name of a script started by its
// path (a table of argument lists); and, as root, the kernel's starts read
// on the listener's thread at their exec and compared there, handed to the
// thread that delivers: a run of short processes gives one creation and one
// deletion each, the end named as the process started;
// scripts started by their path are wanted by the script's name and keep
// their program's `Name`.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "tests/support/children.h"
#include "platform/procfs.h"
#include "platform/textconv.h"
#include "wmi/providers/provider_proc_listener.h"
#include "wmi/providers/provider_proc.h"
#include "wmi/wmiconnection.h"
#include "wmi/wmieventthread.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct CScriptCase {
  const char* what;
  const char* program;
  const char* comm;
  std::vector<std::string> args;
  const char* script;
};

TEST(ScriptName, TheScriptsNameOrNone) {
  const std::set<std::string> files = {"job.sh", "./job.sh", "/opt/tools/build-everything.sh", "tool.py", "-x.sh"};
  const auto isFile = [&](const std::string& a) { return files.count(a) > 0; };
  const CScriptCase cases[] = {
      {"a #! start by its path", "bash", "job.sh", {"/bin/bash", "./job.sh", "a"}, "job.sh"},
      {"a #! start with the interpreter's argument", "bash", "job.sh", {"/bin/bash", "-e", "./job.sh"}, "job.sh"},
      {"a long name the kernel cut to 15 bytes", "dash", "build-everythin",
       {"/bin/sh", "/opt/tools/build-everything.sh"}, "build-everything.sh"},
      {"a program that renamed itself", "bash", "worker", {"bash", "job.sh"}, "job.sh"},
      {"a renamed program that is no interpreter", "firefox", "Web Content", {"/usr/lib/firefox/firefox"}, ""},
      {"bash job.sh", "bash", "bash", {"bash", "job.sh"}, "job.sh"},
      {"options before the script", "bash", "bash", {"bash", "-x", "+e", "job.sh"}, "job.sh"},
      {"a versioned interpreter", "python3.11", "python3", {"python3", "-u", "tool.py"}, "tool.py"},
      {"sh behind dash", "dash", "sh", {"sh", "job.sh"}, "job.sh"},
      {"a command string is no script", "bash", "bash", {"bash", "-c", "job.sh"}, ""},
      {"nor within an option cluster", "sh", "sh", {"sh", "-ec", "job.sh"}, ""},
      {"the end of the options", "bash", "bash", {"bash", "--", "-x.sh"}, "-x.sh"},
      {"an argument that names no file", "bash", "bash", {"bash", "nothing.sh"}, ""},
      {"an interactive shell", "bash", "bash", {"-bash"}, ""},
      {"no interpreter given a file", "cat", "cat", {"cat", "job.sh"}, ""},
      {"no arguments at all", "bash", "bash", {}, ""},
  };
  for (const CScriptCase& c : cases)
    EXPECT_EQ(ScriptNameOf(c.program, c.comm, c.args, isFile), c.script) << c.what;
}

// The events a subscription delivered, taken on the test's thread, which
// made the event thread and so is the one deliveries are for.
class CRecordingSink : public CWmiEventSink {
 public:
  WmiStatus Indicate(std::span<const CWmiObjectRef> objects) override {
    for (const CWmiObjectRef& e : objects) {
      const CWmiValue* target = e->Get(L"TargetInstance");
      if (target && target->Object()) m_targets.push_back(std::make_shared<CWmiObject>(*target->Object()));
    }
    return WBEM_S_NO_ERROR;
  }
  std::vector<CWmiObjectRef> m_targets;
};

// Started as posix_spawn starts it, in a process group of its own: the
// child execs before the caller goes on, so that it is never seen under
// the caller's image however slow the caller forks (a sanitizer's build).
pid_t Start(std::vector<std::string> argv) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], nullptr, &attr, a.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  return pid;
}

int Pid(const CWmiObjectRef& o) {
  const CWmiValue* v = o->Get(L"ProcessId");
  return v && v->Int32() ? *v->Int32() : 0;
}
std::wstring Text(const CWmiObjectRef& o, const wchar_t* name) {
  const CWmiValue* v = o->Get(name);
  return v && v->String() ? *v->String() : std::wstring();
}

class KernelStarts : public testing::Test {
 protected:
  void SetUp() override {
    // A forked child is held until its exec for longer than a sanitizer's
    // build may take to get there, so that its start is always its exec.
    m_provider = std::make_shared<CProcProvider>("/proc", CProcProvider::kReverifyMs, 2000);
    if (!KernelProcessEventsAvailable()) GTEST_SKIP() << "no process events here (not root): the poll alone serves";
    m_dir = fs::path(testing::TempDir()) / ("procstarts_" + std::to_string(getpid()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    m_cimv2.AddProvider(m_provider);
  }
  void TearDown() override {
    m_cimv2.CancelAsyncCall(m_created);
    m_cimv2.CancelAsyncCall(m_deleted);
    m_cimv2.CancelAsyncCall(m_modified);
    if (!m_dir.empty()) fs::remove_all(m_dir);
  }
  void Subscribe(std::vector<std::wstring> names) {
    CWmiInterest interest;
    interest.all = false;
    interest.property = L"Name";
    interest.values = std::move(names);
    m_cimv2.SetInterest(L"Win32_Process", interest);
    ASSERT_EQ(m_cimv2.ExecNotificationQueryAsync(
                  L"WQL", L"SELECT * FROM __InstanceCreationEvent WITHIN 10 WHERE TargetInstance ISA 'Win32_Process'",
                  m_created),
              WBEM_S_NO_ERROR);
    ASSERT_EQ(m_cimv2.ExecNotificationQueryAsync(
                  L"WQL", L"SELECT * FROM __InstanceDeletionEvent WITHIN 10 WHERE TargetInstance ISA 'Win32_Process'",
                  m_deleted),
              WBEM_S_NO_ERROR);
    ASSERT_EQ(m_cimv2.ExecNotificationQueryAsync(
                  L"WQL",
                  L"SELECT * FROM __InstanceModificationEvent WITHIN 10 WHERE TargetInstance ISA 'Win32_Process'",
                  m_modified),
              WBEM_S_NO_ERROR);
    ASSERT_TRUE(m_events.WaitForBaselines(20000));
  }
  // Delivers until `done` holds; false when it never does.
  template <typename Done>
  bool DeliverUntil(Done done) {
    for (const auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      m_events.DeliverPending();
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  static std::map<int, CWmiObjectRef> ByPid(const std::vector<CWmiObjectRef>& targets, const std::set<int>& pids) {
    std::map<int, CWmiObjectRef> out;
    for (const CWmiObjectRef& o : targets)
      if (pids.count(Pid(o))) out.emplace(Pid(o), o);
    return out;
  }

  fs::path m_dir;
  CWmiEventThread m_events;
  CWmiServices m_cimv2{L"root\\CIMV2", m_events};
  std::shared_ptr<CProcProvider> m_provider;
  std::shared_ptr<CRecordingSink> m_created = std::make_shared<CRecordingSink>();
  std::shared_ptr<CRecordingSink> m_deleted = std::make_shared<CRecordingSink>();
  std::shared_ptr<CRecordingSink> m_modified = std::make_shared<CRecordingSink>();
  // What was told of a process last, by its start or a change since.
  CWmiObjectRef Latest(int pid) const {
    CWmiObjectRef last;
    for (const auto* sink : {m_created.get(), m_modified.get()})
      for (const CWmiObjectRef& o : sink->m_targets)
        if (Pid(o) == pid) last = o;
    return last;
  }
};

TEST_F(KernelStarts, ShortProcessesStartAndEndOnceEachNamedAsTheyStarted) {
  const std::string name = "orvst" + std::to_string(getpid());
  fs::copy_file("/bin/true", m_dir / name);
  Subscribe({Utf8ToWide(name)});
  std::set<int> pids;
  for (int i = 0; i < 20; ++i) {
    const pid_t child = Start({(m_dir / name).string(), "run", std::to_string(i)});
    ASSERT_GT(child, 0);
    pids.insert(child);
    // Ended but not reaped until its start is told, so that however late
    // the machine lets the listener read it, it is there to be read.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
    ASSERT_TRUE(DeliverUntil([&] { return ByPid(m_created->m_targets, {child}).size() == 1; })) << i;
    waitpid(child, nullptr, 0);
  }
  ASSERT_TRUE(DeliverUntil([&] { return ByPid(m_deleted->m_targets, pids).size() == pids.size(); }))
      << ByPid(m_deleted->m_targets, pids).size() << " ends of " << pids.size();
  const auto starts = ByPid(m_created->m_targets, pids), ends = ByPid(m_deleted->m_targets, pids);
  size_t n = 0;
  for (const CWmiObjectRef& o : m_created->m_targets) n += pids.count(Pid(o));
  EXPECT_EQ(n, pids.size()) << "a start told twice";
  for (int pid : pids) {
    EXPECT_EQ(Text(starts.at(pid), L"Name"), Utf8ToWide(name));
    // The end is named from what was read while it ran: nothing of it is
    // left to read. (A start read in the middle of its exec, which only a
    // full enumeration after lost reports does, has no command line yet; a
    // later read adds it.)
    EXPECT_EQ(Text(ends.at(pid), L"Name"), Utf8ToWide(name));
    if (!Text(starts.at(pid), L"CommandLine").empty())
      EXPECT_EQ(Text(ends.at(pid), L"CommandLine"), Text(starts.at(pid), L"CommandLine"));
  }
}

TEST_F(KernelStarts, ScriptsStartedByTheirPathAreWantedByTheScriptsName) {
  const std::string shebang = "orvjob" + std::to_string(getpid()) + ".sh";
  const std::string handed = "orvrun" + std::to_string(getpid()) + ".sh";
  for (const std::string& s : {shebang, handed}) {
    std::ofstream(m_dir / s) << "#!/bin/sh\nsleep 30\n";
    fs::permissions(m_dir / s, fs::perms::owner_all);
  }
  // Only the scripts' names are wanted at once: their program, sh, is not.
  Subscribe({Utf8ToWide(shebang), Utf8ToWide(handed)});
  const pid_t byPath = Start({(m_dir / shebang).string()});
  const pid_t byShell = Start({"/bin/sh", (m_dir / handed).string()});
  const std::set<int> pids = {byPath, byShell};
  const std::wstring sh = fs::canonical("/bin/sh").filename().wstring();
  // A full enumeration after lost reports may catch a child before its
  // exec: what is told of it last is what counts.
  const auto runs = [&](int pid, const std::string& script) {
    const CWmiObjectRef o = Latest(pid);
    return o && Text(o, L"Name") == sh && Text(o, L"ScriptName") == Utf8ToWide(script);
  };
  const bool seen = DeliverUntil([&] { return runs(byPath, shebang) && runs(byShell, handed); });
  EndGroup(byPath);
  EndGroup(byShell);
  EXPECT_TRUE(seen) << "by its path: " << (Latest(byPath) ? WideToUtf8(Text(Latest(byPath), L"ScriptName")) : "none")
                    << "; by the shell: "
                    << (Latest(byShell) ? WideToUtf8(Text(Latest(byShell), L"ScriptName")) : "none");
}

// The listener's host as a provider would be when a start has ended and
// been reaped before its read (a busy machine lets the listener in late):
// the read of the test's own program waits for the test to reap it, then
// finds it gone. What the listener hands over is kept.
class CLateHost : public CProcListener::CHost {
 public:
  explicit CLateHost(std::string name) : m_name(std::move(name)) {}
  bool ReadStart(int pid, const CProcInterest&, uint64_t, CProcEntry&,
                 std::optional<std::string>& name) const override {
    name.reset();
    std::string comm;
    if (!ReadProcFile("/proc/" + std::to_string(pid) + "/comm", comm)) return false;
    if (comm != m_name + "\n") {
      name = comm;
      return false;
    }
    std::unique_lock<std::mutex> lk(m_lock);
    m_changed.wait_for(lk, 30s, [&] { return m_reaped.count(pid) > 0; });
    return false;
  }
  void Report(const std::vector<CProcEvent>&, bool, CProcReads& reads) override {
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& [pid, entry] : reads) m_reads.emplace(pid, entry.object);
    m_changed.notify_all();
  }
  std::optional<bool> KnownWanted(int, const CProcInterest&) override { return std::nullopt; }
  uint64_t Enumerations() override { return 0; }
  bool KnownWantedRunning(const CProcInterest&, uint64_t& enumerations) override {
    enumerations = 0;
    return false;
  }
  void Reaped(int pid) {
    std::lock_guard<std::mutex> g(m_lock);
    m_reaped.insert(pid);
    m_changed.notify_all();
  }
  CWmiObjectRef WaitFor(int pid) {
    std::unique_lock<std::mutex> lk(m_lock);
    m_changed.wait_for(lk, 30s, [&] { return m_reads.count(pid) > 0; });
    auto it = m_reads.find(pid);
    return it == m_reads.end() ? nullptr : it->second;
  }

 private:
  const std::string m_name;
  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;
  std::set<int> m_reaped;
  std::map<int, CWmiObjectRef> m_reads;
};

TEST(KernelStartsGone, AStartGoneBeforeItsReadIsToldFromItsEnd) {
  if (!KernelProcessEventsAvailable()) GTEST_SKIP() << "no process events here (not root): the poll alone serves";
  const fs::path dir = fs::path(testing::TempDir()) / ("procgone_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string name = "orvgone" + std::to_string(getpid());  // within the kernel's 15 bytes
  fs::copy_file("/bin/true", dir / name);
  CLateHost host(name);
  CProcListener listener(host, "/proc");
  CWmiInterest interest;
  interest.all = false;
  interest.property = L"Name";
  interest.values = {Utf8ToWide(name)};
  listener.SetInterest(interest);
  ASSERT_TRUE(listener.Start([] {}));
  const pid_t child = Start({(dir / name).string()});
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  host.Reaped(child);
  const CWmiObjectRef start = host.WaitFor(child);
  listener.Stop();
  fs::remove_all(dir);
  ASSERT_TRUE(start) << "the start was never handed over";
  EXPECT_EQ(Text(start, L"Name"), Utf8ToWide(name));
  EXPECT_EQ(Pid(start), child);
  const CWmiValue* parent = start->Get(L"ParentProcessId");
  ASSERT_TRUE(parent && parent->Int32());
  EXPECT_EQ(*parent->Int32(), getpid());
  // Nothing was read of its files.
  for (const wchar_t* unknown : {L"CommandLine", L"ExecutablePath"}) {
    const CWmiValue* v = start->Get(unknown);
    EXPECT_TRUE(v && v->IsNull()) << WideToUtf8(unknown);
  }
}

}  // namespace

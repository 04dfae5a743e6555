// Starting children (SpawnChild): exec failures as errors, away from our
// terminal, standard input from /dev/null, no inherited descriptors, the
// working directory; and CChildReaper reaping every child it adopts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <dirent.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/childreaper.h"
#include "platform/process.h"
#include "recorder.h"

namespace {

bool IsZombieOrGone(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return true;
  char state = 0;
  const int n = fscanf(f, "%*d (%*[^)]) %c", &state);
  fclose(f);
  return n == 1 && state == 'Z';
}

bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

class SpawnChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-spawn-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    m_dir = tmpl;
    m_out = m_dir + "/record";
  }
  void TearDown() override {
    const std::string cmd = "rm -rf '" + m_dir + "'";
    [[maybe_unused]] int r = system(cmd.c_str());
  }
  std::string m_dir, m_out;
};

// What holds for a child whichever way it starts: SpawnChild, which waits
// for the exec, or CChildStarter, which does not.
class ChildStartTest : public SpawnChildTest, public ::testing::WithParamInterface<bool> {
 protected:
  static pid_t Start(const CSpawnRequest& req, CChildStarter& starter) {
    return GetParam() ? starter.Start(req) : SpawnChild(req);
  }
  pid_t Start(const CSpawnRequest& req) { return Start(req, m_starter); }
  CChildStarter m_starter;
};
INSTANTIATE_TEST_SUITE_P(Ways, ChildStartTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Starter" : "Waiting"; });

TEST_P(ChildStartTest, StartsInAGroupOfItsOwnWithNothingInherited) {
  // A descriptor opened without O_CLOEXEC must not reach the child.
  const int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  CSpawnRequest req;
  req.argv = {"recorder-name", m_out};
  req.program = ARGV_RECORDER_PATH;
  req.extraEnv = {"ORVANE_NAME=a b", "PATH=/nowhere"};
  req.workingDir = m_dir;
  const pid_t pid = Start(req);
  close(leaky);
  ASSERT_GT(pid, 0);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  auto rec = ReadRecordedStart(m_out);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->argv, (std::vector<std::string>{"recorder-name", m_out}));
  EXPECT_EQ(rec->ppid, getpid());
  EXPECT_EQ(rec->pgid, pid);
  EXPECT_FALSE(rec->tty);
  EXPECT_EQ(rec->stdinTarget, "/dev/null");
  EXPECT_EQ(rec->cwd, m_dir);
  EXPECT_EQ(rec->fds, "0 1 2");
  EXPECT_EQ(rec->Env("ORVANE_NAME"), "a b");
  EXPECT_EQ(rec->Env("PATH"), "/nowhere");
}

// A command never keeps our terminal: where we have one it gets a session
// of its own; where we have none (a service, the desktop) a process group
// of its own in our session. A helper process of the test plays us, in a
// session of its own with or without a terminal.
TEST_P(ChildStartTest, ItLeavesOurTerminalBehindWhetherWeHaveOneOrNot) {
  for (const bool withTerminal : {false, true}) {
    SCOPED_TRACE(withTerminal ? "with a terminal" : "without one");
    const std::string out = m_out + (withTerminal ? ".tty" : ".none");
    int master = -1;
    std::string slave;
    if (withTerminal) {
      master = posix_openpt(O_RDWR | O_NOCTTY);
      ASSERT_GE(master, 0);
      ASSERT_EQ(grantpt(master), 0);
      ASSERT_EQ(unlockpt(master), 0);
      slave = ptsname(master);
    }
    const pid_t helper = fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
      if (setsid() < 0) _exit(10);
      if (withTerminal) {
        const int fd = open(slave.c_str(), O_RDWR);
        if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0) _exit(11);
      }
      const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY);
      if ((tty >= 0) != withTerminal) _exit(12);
      CSpawnRequest req;
      req.argv = {"recorder", out};
      req.program = ARGV_RECORDER_PATH;
      CChildStarter starter;
      const pid_t child = Start(req, starter);
      int st = 0;
      if (child < 0 || waitpid(child, &st, 0) != child) _exit(13);
      _exit(WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 14);
    }
    int st = 0;
    ASSERT_EQ(waitpid(helper, &st, 0), helper);
    if (master >= 0) close(master);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_EQ(WEXITSTATUS(st), 0);
    auto rec = ReadRecordedStart(out);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->ppid, helper);
    EXPECT_EQ(rec->pgid, rec->pid);
    EXPECT_FALSE(rec->tty);
    EXPECT_EQ(rec->sid, withTerminal ? rec->pid : helper);
  }
}

TEST_P(ChildStartTest, TheChildGetsDefaultSignalsAndAnEmptyMask) {
  // What we ignore or block is ours alone.
  struct sigaction ign{}, oldPipe{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &oldPipe);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);
  CSpawnRequest req;
  req.argv = {"sh", "-c", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status > '" + m_out + "'"};
  req.program = "/bin/sh";
  const pid_t pid = Start(req);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  std::ifstream in(m_out);
  std::string blkName, ignName, blk, ignored;
  ASSERT_TRUE(in >> blkName >> blk >> ignName >> ignored);
  EXPECT_EQ(std::stoull(blk, nullptr, 16), 0u);
  EXPECT_EQ(std::stoull(ignored, nullptr, 16), 0u) << ignored;
}

TEST_F(SpawnChildTest, FailuresAreErrorsAndLeaveNoChild) {
  struct {
    std::string program;
    std::string workingDir;
    int err;
  } cases[] = {
      {"/nonexistent/program", "", ENOENT},
      {"/dev/null", "", EACCES},
      {ARGV_RECORDER_PATH, "/nonexistent/dir", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " in " + c.workingDir);
    CSpawnRequest req;
    req.argv = {"x"};
    req.program = c.program;
    req.workingDir = c.workingDir;
    errno = 0;
    EXPECT_EQ(SpawnChild(req), -1);
    EXPECT_EQ(errno, c.err);
  }
  CSpawnRequest bare;
  bare.argv = {"orvane-no-such-program-on-path"};
  EXPECT_EQ(SpawnChild(bare), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child left behind
  EXPECT_EQ(errno, ECHILD);
}

// The starter reuses its few stacks: each child must still run with its
// own arguments, environment and directory, however many follow it at once.
TEST_F(SpawnChildTest, AStarterBurstRunsEveryChildWithItsOwnCommand) {
  CChildStarter starter;
  constexpr int kChildren = 200;  // many times the starter's stacks
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    const std::string n = std::to_string(i);
    const std::string dir = m_dir + "/d" + n;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    CSpawnRequest req;
    req.argv = {"recorder-" + n, m_out + n, std::string(100 + i, 'x')};
    req.program = ARGV_RECORDER_PATH;
    req.extraEnv = {"ORVANE_NAME=" + n};
    req.workingDir = dir;
    pids.push_back(starter.Start(req));
    ASSERT_GT(pids.back(), 0);
  }
  for (int i = 0; i < kChildren; ++i) {
    int st = 0;
    ASSERT_EQ(waitpid(pids[size_t(i)], &st, 0), pids[size_t(i)]);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << i;
    const std::string n = std::to_string(i);
    auto rec = ReadRecordedStart(m_out + n);
    ASSERT_TRUE(rec) << i;
    EXPECT_EQ(rec->argv, (std::vector<std::string>{"recorder-" + n, m_out + n, std::string(100 + i, 'x')}));
    EXPECT_EQ(rec->Env("ORVANE_NAME"), n);
    EXPECT_EQ(rec->cwd, m_dir + "/d" + n);
  }
}

// What only the exec can tell shows in the child's exit status; what can be
// told before, as an error. Nothing is left behind either way.
TEST_F(SpawnChildTest, AStarterReportsWhatItCanAndLeavesNoChild) {
  CChildStarter starter;
  CSpawnRequest bare;
  bare.argv = {"orvane-no-such-program-on-path"};
  errno = 0;
  EXPECT_EQ(starter.Start(bare), -1);
  EXPECT_EQ(errno, ENOENT);
  for (const auto& [program, dir] : {std::pair<std::string, std::string>{"/dev/null", ""},
                                     {"/nonexistent/program", ""},
                                     {ARGV_RECORDER_PATH, "/nonexistent/dir"}}) {
    SCOPED_TRACE(program + " in " + dir);
    CSpawnRequest req;
    req.argv = {"x"};
    req.program = program;
    req.workingDir = dir;
    const pid_t pid = starter.Start(req);
    ASSERT_GT(pid, 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 127) << st;
  }
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildReaper, ReapsEveryAdoptedChild) {
  CChildReaper reaper;
  std::vector<pid_t> pids;
  for (int i = 0; i < 50; ++i) {
    CSpawnRequest req;
    req.argv = {"/bin/sh", "-c", i % 2 ? "exit 3" : "sleep 0.05"};
    const pid_t pid = SpawnChild(req);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(reaper.Adopt(pid), CChildReaper::Adoption::Watched);
    pids.push_back(pid);
  }
  EXPECT_TRUE(WaitUntil([&] { return reaper.Pending() == 0; }));
  for (pid_t pid : pids) {
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "not reaped: " << pid;
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(ChildReaper, TellsHowEachLabelledChildEnded) {
  CChildReaper reaper;
  std::mutex lock;
  std::map<std::string, CChildEnd> ends;
  reaper.SetEndHandler([&](const CChildEnd& e) {
    std::lock_guard<std::mutex> g(lock);
    ends.emplace(e.label, e);
  });
  const struct {
    const char* label;
    const char* script;
    bool signalled;
    int status;
  } cases[] = {
      {"ok", "exit 0", false, 0},
      {"three", "exit 3", false, 3},
      {"killed", "kill -KILL $$", true, SIGKILL},
      {"term", "kill -TERM $$", true, SIGTERM},
      {"", "exit 4", false, 4},  // no label: not reported
  };
  // Beyond the descriptor budget too: the polled ones are told of as well.
  reaper.SetDescriptorBudgetForTests(2);
  std::map<std::string, pid_t> pids;
  for (const auto& c : cases) {
    CSpawnRequest req;
    req.argv = {"/bin/sh", "-c", c.script};
    const pid_t pid = SpawnChild(req);
    ASSERT_GT(pid, 0);
    reaper.Adopt(pid, c.label);
    pids[c.label] = pid;
  }
  ASSERT_TRUE(WaitUntil([&] { return reaper.Pending() == 0; }));
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(ends.size(), 4u);
  for (const auto& c : cases) {
    if (!*c.label) continue;
    ASSERT_EQ(ends.count(c.label), 1u) << c.label;
    const CChildEnd& e = ends.at(c.label);
    EXPECT_EQ(e.pid, pids[c.label]);
    EXPECT_EQ(e.signalled, c.signalled) << c.label;
    EXPECT_EQ(e.status, c.status) << c.label;
    EXPECT_GE(e.runMs, 0);
  }
}

TEST(ChildReaper, ClearingTheEndHandlerWaitsForACallUnderWay) {
  CChildReaper reaper;
  std::mutex lock;
  std::condition_variable cv;
  bool entered = false, released = false;
  std::atomic<bool> finished{false};
  reaper.SetEndHandler([&](const CChildEnd&) {
    std::unique_lock<std::mutex> lk(lock);
    entered = true;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return released; });
    finished = true;
  });
  CSpawnRequest req;
  req.argv = {"/bin/true"};
  const pid_t pid = SpawnChild(req);
  ASSERT_GT(pid, 0);
  reaper.Adopt(pid, "held");
  {
    std::unique_lock<std::mutex> lk(lock);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return entered; }));
  }
  std::atomic<bool> returned{false};
  bool finishedFirst = false;
  std::thread clearer([&] {
    reaper.SetEndHandler({});
    finishedFirst = finished;
    returned = true;
  });
  // A clear that does not wait returns at once; this gives it its chance.
  for (int i = 0; i < 300 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(returned);
  {
    std::lock_guard<std::mutex> g(lock);
    released = true;
  }
  cv.notify_all();
  clearer.join();
  EXPECT_TRUE(finishedFirst);
}

TEST(ChildReaper, StopsWhileChildrenStillRun) {
  CSpawnRequest req;
  req.argv = {"/bin/sleep", "30"};
  const pid_t pid = SpawnChild(req);
  ASSERT_GT(pid, 0);
  const auto start = std::chrono::steady_clock::now();
  {
    CChildReaper reaper;
    ASSERT_EQ(reaper.Adopt(pid), CChildReaper::Adoption::Watched);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(IsZombieOrGone(pid));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Leaves exactly spare descriptors free, for the life of the object: the
// soft limit comes down to just above the highest open one and the gaps
// below are filled.
class CFewDescriptors {
 public:
  explicit CFewDescriptors(int spare) {
    getrlimit(RLIMIT_NOFILE, &m_old);
    int highest = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d)) highest = std::max(highest, atoi(e->d_name));
      closedir(d);
    }
    rlimit low = m_old;
    low.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) m_filler.push_back(fd);
    for (int i = 0; i < spare && !m_filler.empty(); ++i) {
      close(m_filler.back());
      m_filler.pop_back();
    }
    m_bOk = errno == EMFILE;
  }
  ~CFewDescriptors() {
    for (int fd : m_filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &m_old);
  }
  bool Ok() const { return m_bOk; }

 private:
  rlimit m_old{};
  std::vector<int> m_filler;
  bool m_bOk = false;
};

pid_t Spawn(const char* script) {
  CSpawnRequest req;
  req.argv = {"/bin/sh", "-c", script};
  return SpawnChild(req);
}

bool Reaped(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Children the reaper cannot watch by a descriptor neither hold up the
// others nor the reaper's end, and are reaped soon after they end.
TEST(ChildReaper, ChildrenWithoutADescriptorNeverStallIt) {
  std::vector<pid_t> slow, quick;
  auto reaper = std::make_unique<CChildReaper>();
  {
    CFewDescriptors few(4);
    ASSERT_TRUE(few.Ok());
    for (int i = 0; i < 6; ++i) {
      slow.push_back(Spawn("exec sleep 60"));
      ASSERT_GT(slow.back(), 0);
      ASSERT_NE(reaper->Adopt(slow.back()), CChildReaper::Adoption::Failed);
    }
    EXPECT_GT(reaper->Polled(), 0u);
    for (int i = 0; i < 20; ++i) {
      quick.push_back(Spawn("exit 3"));
      ASSERT_GT(quick.back(), 0);
      ASSERT_NE(reaper->Adopt(quick.back()), CChildReaper::Adoption::Failed);
    }
    EXPECT_TRUE(WaitUntil([&] { return reaper->Pending() == slow.size(); })) << reaper->Pending();
    for (pid_t pid : quick) EXPECT_TRUE(Reaped(pid)) << pid;
  }
  // A slow one without a descriptor that ends is reaped too.
  kill(slow.back(), SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return reaper->Pending() == slow.size() - 1; }));
  EXPECT_TRUE(Reaped(slow.back()));
  slow.pop_back();
  const auto start = std::chrono::steady_clock::now();
  reaper.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  for (pid_t pid : slow) {
    EXPECT_FALSE(IsZombieOrGone(pid));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// The reaper keeps to its share of descriptors; the first child beyond it
// says so, once, until the reaper has run idle again.
TEST(ChildReaper, ChildrenBeyondTheBudgetArePolledAndTheFirstIsReported) {
  CChildReaper reaper;
  reaper.SetDescriptorBudgetForTests(2);
  std::vector<pid_t> slow;
  std::vector<CChildReaper::Adoption> got;
  for (int i = 0; i < 5; ++i) {
    slow.push_back(Spawn("exec sleep 60"));
    ASSERT_GT(slow.back(), 0);
    got.push_back(reaper.Adopt(slow.back()));
  }
  using A = CChildReaper::Adoption;
  EXPECT_EQ(got, (std::vector<A>{A::Watched, A::Watched, A::FirstPolled, A::Polled, A::Polled}));
  EXPECT_EQ(reaper.Polled(), 3u);
  // A watched one ends: its descriptor goes to a polled one.
  kill(slow[0], SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return reaper.Pending() == 4 && reaper.Polled() == 2; }));
  for (pid_t pid : slow) kill(pid, SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return reaper.Pending() == 0; }));
  for (pid_t pid : slow) EXPECT_TRUE(Reaped(pid));
  // Idle again: the next pile-up is reported anew.
  got.clear();
  slow.clear();
  for (int i = 0; i < 3; ++i) {
    slow.push_back(Spawn("exec sleep 60"));
    got.push_back(reaper.Adopt(slow.back()));
  }
  EXPECT_EQ(got, (std::vector<A>{A::Watched, A::Watched, A::FirstPolled}));
  for (pid_t pid : slow) kill(pid, SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return reaper.Pending() == 0; }));
}

TEST(ProcessPaths, AbsolutePath) {
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  EXPECT_EQ(AbsolutePath("/a/b"), "/a/b");
  EXPECT_EQ(AbsolutePath("a b/c"), std::string(cwd) + "/a b/c");
  EXPECT_EQ(AbsolutePath(""), "");
}

}  // namespace

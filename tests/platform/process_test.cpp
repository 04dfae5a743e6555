// Starting children (SpawnChild): exec failures as errors, a new session,
// standard input from /dev/null, no inherited descriptors, the working
// directory; and CChildReaper reaping every child it adopts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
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

TEST_F(SpawnChildTest, StartsInANewSessionWithNothingInherited) {
  // A descriptor opened without O_CLOEXEC must not reach the child.
  const int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  CSpawnRequest req;
  req.argv = {"recorder-name", m_out};
  req.program = ARGV_RECORDER_PATH;
  req.extraEnv = {"ORVANE_NAME=a b", "PATH=/nowhere"};
  req.workingDir = m_dir;
  const pid_t pid = SpawnChild(req);
  close(leaky);
  ASSERT_GT(pid, 0);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  auto rec = ReadRecordedStart(m_out);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->argv, (std::vector<std::string>{"recorder-name", m_out}));
  EXPECT_EQ(rec->ppid, getpid());
  EXPECT_EQ(rec->sid, pid);
  EXPECT_EQ(rec->stdinTarget, "/dev/null");
  EXPECT_EQ(rec->cwd, m_dir);
  EXPECT_EQ(rec->fds, "0 1 2");
  EXPECT_EQ(rec->Env("ORVANE_NAME"), "a b");
  EXPECT_EQ(rec->Env("PATH"), "/nowhere");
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

TEST(ChildReaper, ReapsEveryAdoptedChild) {
  CChildReaper reaper;
  std::vector<pid_t> pids;
  for (int i = 0; i < 50; ++i) {
    CSpawnRequest req;
    req.argv = {"/bin/sh", "-c", i % 2 ? "exit 3" : "sleep 0.05"};
    const pid_t pid = SpawnChild(req);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(reaper.Adopt(pid));
    pids.push_back(pid);
  }
  EXPECT_TRUE(WaitUntil([&] { return reaper.Pending() == 0; }));
  for (pid_t pid : pids) {
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "not reaped: " << pid;
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(ChildReaper, StopsWhileChildrenStillRun) {
  CSpawnRequest req;
  req.argv = {"/bin/sleep", "30"};
  const pid_t pid = SpawnChild(req);
  ASSERT_GT(pid, 0);
  const auto start = std::chrono::steady_clock::now();
  {
    CChildReaper reaper;
    ASSERT_TRUE(reaper.Adopt(pid));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(IsZombieOrGone(pid));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(ProcessPaths, AbsolutePath) {
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  EXPECT_EQ(AbsolutePath("/a/b"), "/a/b");
  EXPECT_EQ(AbsolutePath("a b/c"), std::string(cwd) + "/a b/c");
  EXPECT_EQ(AbsolutePath(""), "");
}

}  // namespace

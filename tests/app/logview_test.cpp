// "Orvane -log" against the real program: both parts of the log as UTF-8
// with LF, older first; a clear message and status 1 without a log; under a
// pty, "-log -f" prints the lines written while it follows, across the move
// at the size bound, each once and in order; with its pipe closed it ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "log/activitylog.h"
#include "platform/textconv.h"
#include "tests/support/orvaneprocess.h"

namespace {

using namespace std::chrono_literals;

// One run of the program with its output on a pty (or a pipe), read as it
// comes.
class CRunning {
 public:
  CRunning(const COrvaneTree& tree, const std::vector<std::string>& args, bool pty) {
    std::vector<std::string> argStore{COrvaneTree::Program()};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore = tree.Environment();
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (pty) {
      m_pid = forkpty(&m_fd, nullptr, nullptr, nullptr);
    } else {
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) return;
      m_pid = fork();
      if (m_pid == 0) dup2(p[1], STDOUT_FILENO);
      if (m_pid > 0) m_fd = p[0];
      if (m_pid != 0) close(p[1]);
    }
    if (m_pid == 0) {
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~CRunning() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    CloseOutput();
  }
  bool Started() const { return m_pid > 0 && m_fd >= 0; }
  void CloseOutput() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }
  // Reads until the output holds `text` or the limit passes.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (m_out.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(m_fd, buf, sizeof buf);
      if (n <= 0) return m_out.find(text) != std::string::npos;
      m_out.append(buf, size_t(n));
    }
    return true;
  }
  // The exit status, or -1 when it did not end within the limit.
  int Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      WaitFor(std::string(1, '\0'), 10ms);  // drains the output meanwhile
    }
    return -1;
  }
  // The output with the pty's CR LF made LF.
  std::string Text() const {
    std::string t;
    for (size_t i = 0; i < m_out.size(); ++i)
      if (!(m_out[i] == '\r' && i + 1 < m_out.size() && m_out[i + 1] == '\n')) t += m_out[i];
    return t;
  }

 private:
  pid_t m_pid = -1;
  int m_fd = -1;
  std::string m_out;
};

class LogView : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(m_tree.UserDir());
    m_log.SetPath(Utf8ToWide(m_tree.LogPath()));
  }
  static std::wstring Line(int n) {
    wchar_t buf[96];
    swprintf(buf, 96, L"INFO\t01/02/27 17:01:20\t4242\tline %04d of the log, padded to a fair length", n);
    return buf;
  }
  static std::string Expected(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += WideToUtf8(Line(i)) + "\n";
    return out;
  }

  COrvaneTree m_tree;
  CActivityLog m_log;
};

TEST_F(LogView, PrintsBothPartsOlderFirst) {
  // Lines of about 150 bytes: the bound moves the file once, after line 20.
  m_log.SetSizeLimit(3200);
  for (int i = 1; i <= 30; ++i) ASSERT_TRUE(AppendLogLine(Line(i)));
  ASSERT_TRUE(std::filesystem::exists(m_tree.LogPath() + ".1"));
  ASSERT_TRUE(AppendLogLine(L"ERROR\tt\t1\tcaf\u00e9 \u20ac and a byte that is not UTF-8: \xDCFF."));
  CRunning run(m_tree, {"-log"}, false);
  ASSERT_TRUE(run.Started());
  EXPECT_EQ(run.Wait(10s), 0);
  EXPECT_EQ(run.Text(), Expected(1, 30) + "ERROR\tt\t1\tcaf\xC3\xA9 \xE2\x82\xAC and a byte that is not UTF-8: \xEF\xBF\xBD.\n");
}

TEST_F(LogView, WithoutALogSaysSo) {
  CRunning run(m_tree, {"-log"}, true);
  ASSERT_TRUE(run.Started());
  EXPECT_TRUE(run.WaitFor("there is no activity log at " + m_tree.LogPath() + " yet", 10s)) << run.Text();
  EXPECT_EQ(run.Wait(10s), 1);
  EXPECT_FALSE(std::filesystem::exists(m_tree.LogPath()));  // and made none
}

TEST_F(LogView, FollowsAcrossTheMoveWithNoLineLostOrTwice) {
  m_log.SetSizeLimit(8192);  // about 50 lines a file
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(AppendLogLine(Line(i)));
  CRunning run(m_tree, {"-log", "-f"}, true);
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitFor(WideToUtf8(Line(10)) + "\r\n", 10s)) << run.Text();
  // Written while it follows, in bursts, past two moves of the file.
  for (int i = 11; i <= 130; ++i) {
    ASSERT_TRUE(AppendLogLine(Line(i)));
    if (i % 40 == 0) {
      ASSERT_TRUE(run.WaitFor(WideToUtf8(Line(i)) + "\r\n", 10s)) << run.Text();
    }
  }
  ASSERT_TRUE(run.WaitFor(WideToUtf8(Line(130)) + "\r\n", 10s)) << run.Text();
  EXPECT_EQ(run.Text(), Expected(1, 130));
  EXPECT_TRUE(std::filesystem::exists(m_tree.LogPath() + ".1"));
}

TEST_F(LogView, FollowingEndsWhenItsOutputCloses) {
  ASSERT_TRUE(AppendLogLine(Line(1)));
  CRunning run(m_tree, {"-log", "-f"}, false);
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitFor(WideToUtf8(Line(1)), 10s));
  run.CloseOutput();
  ASSERT_TRUE(AppendLogLine(Line(2)));  // the next write finds nobody reading
  EXPECT_EQ(run.Wait(10s), 0);
}

}  // namespace

// The hang test under Xvfb, against real Qt windows (tests/helpers/
// hangwindow): a window whose GUI thread is blocked is reported as not
// responding, one that answers is not; the wait ends early on a stop event.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/x11.h"
#include "testcore.h"
#include "wmi/processmonitor.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reads one line from fd within the timeout.
std::string ReadLine(int fd, int timeoutMs) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

class HangTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return;
    int fds[2];
    if (pipe(fds) != 0) return;
    s_xvfb = fork();
    if (s_xvfb == 0) {
      dup2(fds[1], 3);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", "640x480x24", nullptr);
      _exit(127);
    }
    close(fds[1]);
    const std::string display = ReadLine(fds[0], 10000);
    close(fds[0]);
    if (!display.empty()) s_display = ":" + display;
  }
  static void TearDownTestSuite() {
    if (s_xvfb > 0) {
      kill(s_xvfb, SIGTERM);
      waitpid(s_xvfb, nullptr, 0);
    }
  }
  void SetUp() override {
    if (s_display.empty()) GTEST_SKIP() << "no Xvfb";
    setenv("DISPLAY", s_display.c_str(), 1);
    m_dir = fs::path(testing::TempDir()) / ("hang_" + std::to_string(getpid()));
    fs::create_directories(m_dir);
  }
  void TearDown() override {
    for (pid_t p : m_children) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    fs::remove_all(m_dir);
  }
  // Starts a copy of the window program under `name`; returns its pid once
  // its window is up.
  pid_t StartWindow(const std::string& name, const char* mode) {
    const fs::path exe = m_dir / name;
    fs::copy_file(HANGWINDOW_PATH, exe, fs::copy_options::overwrite_existing);
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      setenv("QT_QPA_PLATFORM", "xcb", 1);
      // The window is a peer, not code under test: its Qt internals are not
      // ours to report on in a sanitizer build.
      setenv("TSAN_OPTIONS", "report_bugs=0", 1);
      execl(exe.c_str(), exe.c_str(), mode, nullptr);
      _exit(127);
    }
    close(fds[1]);
    m_children.push_back(pid);
    const std::string line = ReadLine(fds[0], 15000);
    close(fds[0]);
    return line == "ready" ? pid : -1;
  }
  uint32_t WindowOf(CX11PingClient& x, pid_t pid) {
    for (const auto& [p, w] : x.PingableWindows())
      if (p == pid) return w;
    return 0;
  }

  static inline pid_t s_xvfb = -1;
  static inline std::string s_display;
  fs::path m_dir;
  std::vector<pid_t> m_children;
};

TEST_F(HangTest, PingAnswersOnlyFromAWindowThatRunsItsLoop) {
  const pid_t ok = StartWindow("orvok" + std::to_string(getpid()), "answer");
  const pid_t hung = StartWindow("orvhang" + std::to_string(getpid()), "block");
  ASSERT_GT(ok, 0);
  ASSERT_GT(hung, 0);
  CX11PingClient x;
  ASSERT_TRUE(x.Connected());
  const uint32_t okWin = WindowOf(x, ok), hungWin = WindowOf(x, hung);
  ASSERT_NE(okWin, 0u);
  ASSERT_NE(hungWin, 0u);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(x.Ping(okWin, 5000, {}), CX11PingClient::PingResult::Answered);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(x.Ping(hungWin, 500, {}), CX11PingClient::PingResult::NoAnswer);
  // A late answer to an earlier ping is not taken for the next one.
  EXPECT_EQ(x.Ping(okWin, 5000, {}), CX11PingClient::PingResult::Answered);

  CEvent stop(CEvent::Reset::Manual);
  stop.Set();
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(x.Ping(hungWin, 5000, {stop.Fd()}), CX11PingClient::PingResult::Aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 1s);
}

TEST_F(HangTest, MonitorReportsTheBlockedWindowOnly) {
  const std::string okName = "orvok" + std::to_string(getpid()), hungName = "orvhang" + std::to_string(getpid());
  const pid_t ok = StartWindow(okName, "answer");
  const pid_t hung = StartWindow(hungName, "block");
  ASSERT_GT(ok, 0);
  ASSERT_GT(hung, 0);
  CTestCore core;
  // The name is compared without regard to case.
  CProcessMonitor monitor(&core, {CMonitorRule{okName, 0, 2}, CMonitorRule{"ORVHANG" + std::to_string(getpid()), 0, 2}});
  monitor.RunPass();
  std::vector<CPosted> posted = core.Take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].msg, WM_PROCESS_EVENT);
  EXPECT_EQ(posted[0].wParam, uintptr_t(hung));
  EXPECT_EQ(posted[0].lParam, 2);
  // Both are sampled for CPU use as well.
  EXPECT_EQ(monitor.SamplerCount(), 2u);
}

TEST(HangTestHeadless, WithoutADisplayNothingIsReported) {
  const char* saved = std::getenv("DISPLAY");
  const std::string keep = saved ? saved : "";
  unsetenv("DISPLAY");
  CTestCore core;
  // A process of a name of this run alone (another run of this test may
  // be going on): matched, but it has no window.
  const fs::path dir = fs::temp_directory_path() / ("orvane-hang-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string name = "orvnowin" + std::to_string(getpid());
  // A copy: the monitor names a process by its executable's own name.
  fs::copy_file("/bin/sleep", dir / name);
  fs::permissions(dir / name, fs::perms::owner_all);
  const pid_t child = fork();
  if (child == 0) {
    execl((dir / name).c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  // Until the exec has given the child its name.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::error_code ec;
  while (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec).filename() != name &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  CProcessMonitor monitor(&core, {CMonitorRule{name, 0, 2}});
  monitor.RunPass();
  EXPECT_EQ(core.Count(), 0u);
  EXPECT_EQ(monitor.SamplerCount(), 1u);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  fs::remove_all(dir);
  if (saved) setenv("DISPLAY", keep.c_str(), 1);
}

}  // namespace

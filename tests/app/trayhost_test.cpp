// The tray icon when the desktop's tray host starts after Orvane, and when
// it goes away and comes back: a private desktop (run-desktop) without a
// status-notifier watcher, where the test starts and ends one of its own.
#include <gtest/gtest.h>

#include <QApplication>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/mainframe.h"
#include "app/orvaneapp.h"
#include "app/qtdesktop.h"
#include "tests/support/testfiles.h"

namespace {

template <typename Pred>
bool WaitFor(Pred pred, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (pred()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// A StatusNotifierWatcher mock on the session bus, logging its calls.
class CTrayHost {
 public:
  explicit CTrayHost(const std::string& log) {
    m_pid = fork();
    if (m_pid == 0) {
      execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--session", "--template",
            ORVANE_SOURCE_DIR "/tests/fixtures/dbusmock/statusnotifierwatcher.py", "-l", log.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~CTrayHost() { Stop(); }
  void Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
};

bool Registered(const std::string& log) {
  return ReadFileBytes(log).find("RegisterStatusNotifierItem") != std::string::npos;
}

TEST(TrayHost, TheIconComesWithTheHostAndFollowsItsRestarts) {
  const char* desktop = std::getenv("ORVANE_TEST_DESKTOP");
  ASSERT_NE(desktop, nullptr) << "run under tests/support/run-desktop";
  const std::string d = desktop, root = d + "/tree";
  mkdir(root.c_str(), 0700);
  setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (root + "/etc").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  int argc = 1;
  char arg0[] = "Orvane";
  char* argv[] = {arg0, nullptr};
  COrvaneApp app(argc, argv, CreateQtDesktop);
  ASSERT_TRUE(app.InitInstance());
  ASSERT_TRUE(app.HasDisplay());
  CMainFrame& frame = *app.MainWnd();
  EXPECT_FALSE(frame.IsTrayShown());  // no host yet

  {
    CTrayHost host(d + "/tray1.log");
    EXPECT_TRUE(WaitFor([&] { return frame.IsTrayShown(); }));
    EXPECT_TRUE(WaitFor([&] { return Registered(d + "/tray1.log"); }));
    host.Stop();
    EXPECT_TRUE(WaitFor([&] { return !frame.IsTrayShown(); }));
  }
  // The host comes back: a new icon registers with it.
  CTrayHost again(d + "/tray2.log");
  EXPECT_TRUE(WaitFor([&] { return frame.IsTrayShown(); }));
  EXPECT_TRUE(WaitFor([&] { return Registered(d + "/tray2.log"); }));
}

}  // namespace

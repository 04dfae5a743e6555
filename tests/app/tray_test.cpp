// The tray icon on a private desktop (run-desktop): it registers with the
// status-notifier watcher, firings change its tooltip, the first
// "ShowBalloons" of them send a notification, and its menu does what it
// says, except while the settings frame runs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "log/activitylog.h"
#include "tests/support/testfiles.h"
#include "app/mainframe.h"
#include "app/orvaneapp.h"
#include "app/qtdesktop.h"
#include "app/systemtray.h"
#include "engine/triggermgr.h"
#include "platform/instancesocket.h"
#include "platform/paths.h"

namespace {

// Runs one real COrvaneApp inside the test process and checks the tray both directly, by tooltip
// and balloon count, and from outside, by the logs the private desktop writes. The suite builds
// the app once and puts CFiringService in the service slot, so a posted WM_SERVICE_EVENT ends as a
// numbered notification. App settings, the notify text and notify.log carry over from test to
// test. The order therefore matters: the balloon test counts from an empty log, and the menu test
// closes the shared frame and comes last.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Runs the Qt event loop between checks, since posted messages are handled on this same thread.
// The limit counts rounds, not measured time: 5000 gives 500 rounds of 10, and the condition is
// checked once more at the end.
template <typename Pred>
bool WaitFor(Pred pred, int ms = 5000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (pred()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Needs no real service: every event counts as a firing, whatever its payload. The number in the
// text lets a test tell which firing reached the tooltip or the bus.
class CFiringService : public CTriggerMgr {
 public:
  using CTriggerMgr::CTriggerMgr;
  bool StartListening() override { return true; }
  bool ChangeHandler(int, CEventPayload*) override {
    ++m_nFired;
    SetNotifyText(L"Service number %d is running", m_nFired);
    return true;
  }
  int m_nFired = 0;
};

class Tray : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* desktop = std::getenv("ORVANE_TEST_DESKTOP");
    ASSERT_NE(desktop, nullptr) << "run under tests/support/run-desktop";
    s_desktop = desktop;
    s_root = s_desktop + "/tree";
    mkdir(s_root.c_str(), 0700);
    mkdir((s_root + "/bin").c_str(), 0755);
    // The environment has to be in place before the app is created, so that its settings, log and
    // sockets land in the private tree.
    setenv("XDG_CONFIG_HOME", (s_root + "/config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (s_root + "/etc").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", s_root.c_str(), 1);
    // "View log file..." goes through xdg-open: record what it was asked.
    std::ofstream(s_root + "/bin/xdg-open") << "#!/bin/sh\necho \"$@\" >> " << s_root << "/xdg-open.calls\n";
    chmod((s_root + "/bin/xdg-open").c_str(), 0755);
    // The tree's bin goes first, so the recording script is found before a real xdg-open.
    setenv("PATH", (s_root + "/bin:" + std::getenv("PATH")).c_str(), 1);
    s_app = new COrvaneApp(s_argc, s_argv, CreateQtDesktop);
    ASSERT_TRUE(s_app->InitInstance());
    ASSERT_TRUE(s_app->HasDisplay());
    // The assignment destroys the manager that held this slot, if there was one.
    s_app->m_managers[KIND_SERVICE] = std::make_unique<CFiringService>(s_app);
  }
  static void TearDownTestSuite() {
    delete s_app;
    s_app = nullptr;
  }
  static CMainFrame& Frame() { return *s_app->MainWnd(); }
  // The icon the desktop made, with its menu.
  static CSystemTray& Icon() { return dynamic_cast<CSystemTray&>(Frame().Tray()); }

  static inline std::string s_desktop, s_root;
  // Static, because a QApplication needs its argc and argv to stay valid for its whole life.
  static inline int s_argc = 1;
  static inline char s_arg0[] = "Orvane";
  static inline char* s_argv[] = {s_arg0, nullptr};
  static inline COrvaneApp* s_app = nullptr;
};

TEST_F(Tray, RegistersItsItem) {
  ASSERT_TRUE(Frame().IsTrayShown());
  EXPECT_TRUE(WaitFor([] { return Count(ReadFileBytes(s_desktop + "/tray.log"), "RegisterStatusNotifierItem") > 0; }));
}

TEST_F(Tray, ThreeBalloonsThenOnlyTheTooltip) {
  s_app->m_nShowBalloons = 3;
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(s_app->PostMessage(WM_SERVICE_EVENT, 0, 0));
    // Waiting for each tooltip before the next post keeps the firings apart; the fourth must still
    // change it although the balloons are used up.
    ASSERT_TRUE(WaitFor([i] { return Icon().Tooltip() == "Service number " + std::to_string(i) + " is running"; }));
  }
  EXPECT_EQ(Frame().BalloonCount(), 3);
  // One balloon more allowed: the fifth is the sentinel, after where the
  // fourth would be on the bus.
  s_app->m_nShowBalloons = 4;
  // Three balloons are out and the limit is now 4, so this firing may send one.
  ASSERT_TRUE(s_app->PostMessage(WM_SERVICE_EVENT, 0, 0));
  ASSERT_TRUE(WaitFor([] { return ReadFileBytes(s_desktop + "/notify.log").find("Service number 5") != std::string::npos; }));
  s_app->m_nShowBalloons = 3;
  const std::string calls = ReadFileBytes(s_desktop + "/notify.log");
  // The four calls are firings 1, 2, 3 and 5.
  EXPECT_EQ(Count(calls, " Notify "), 4) << calls;
  EXPECT_NE(calls.find("\"Orvane\""), std::string::npos);
  EXPECT_NE(calls.find("Service number 3 is running"), std::string::npos);
  EXPECT_EQ(calls.find("Service number 4 is running"), std::string::npos);
}

TEST_F(Tray, NoIconWhenTheSettingsSayNo) {
  s_app->m_nShowTrayIcon = 0;
  CMainFrame second(*s_app);
  ASSERT_TRUE(second.Create());
  EXPECT_FALSE(second.IsTrayShown());
  second.ShowNotification();  // silent, and nothing breaks
  EXPECT_EQ(second.BalloonCount(), 0);
  // Put back for the tests that follow, which use the same app.
  s_app->m_nShowTrayIcon = 1;
}

TEST_F(Tray, ShowBalloonsZeroShowsNoneButStillSetsTheTooltip) {
  s_app->m_nShowBalloons = 0;
  CMainFrame second(*s_app);
  ASSERT_TRUE(second.Create());
  ASSERT_TRUE(second.IsTrayShown());
  // The log still holds balloons from earlier tests, so the check below is relative to this count.
  const int before = Count(ReadFileBytes(s_desktop + "/notify.log"), " Notify ");
  SetNotifyText(L"quiet firing");
  second.ShowNotification();
  second.ShowNotification();
  EXPECT_EQ(dynamic_cast<CSystemTray&>(second.Tray()).Tooltip(), "quiet firing");
  EXPECT_EQ(second.BalloonCount(), 0);
  // Balloons allowed again: this one is the sentinel, after where the two
  // would be on the bus.
  s_app->m_nShowBalloons = 3;
  SetNotifyText(L"loud firing");
  // The limit applies to this frame's own count, still 0, so the balloon goes out whatever the
  // first frame has sent.
  second.ShowNotification();
  ASSERT_TRUE(WaitFor([] { return ReadFileBytes(s_desktop + "/notify.log").find("loud firing") != std::string::npos; }));
  const std::string calls = ReadFileBytes(s_desktop + "/notify.log");
  EXPECT_EQ(Count(calls, " Notify "), before + 1) << calls;
  EXPECT_EQ(calls.find("quiet firing"), std::string::npos) << calls;
}

TEST_F(Tray, MenuEntriesAndTheirActions) {
  QMenu* menu = Icon().Menu();
  ASSERT_NE(menu, nullptr);
  const auto actions = menu->actions();
  ASSERT_EQ(actions.size(), 4);
  EXPECT_EQ(actions[0]->text(), "View log file...");
  EXPECT_EQ(actions[1]->text(), "Orvane Settings...");
  EXPECT_TRUE(actions[2]->isSeparator());
  EXPECT_EQ(actions[3]->text(), "Exit");
  EXPECT_EQ(Icon().DefaultCommand(), unsigned(ID_SETTINGS));

  actions[0]->trigger();
  const std::string calls = s_root + "/xdg-open.calls";
  ASSERT_TRUE(WaitFor([&] { return !ReadFileBytes(calls).empty(); }));
  // The exact match also proves that the script ran once, with the log's path as its only
  // argument.
  EXPECT_EQ(ReadFileBytes(calls), s_root + "/config/Orvane/Orvane.log\n");

  // While the settings frame runs, the icon does nothing: not even "Exit".
  bool sawDisabled = false;
  // Queued before the trigger below, which returns only after the settings frame has ended; the
  // lambda runs inside that frame's event loop.
  QTimer::singleShot(100, [&] {
    sawDisabled = !Frame().Tray().IsEnabled();
    // This and the double click must both be ignored; the IsClosing check after the trigger would
    // show an exit that got through.
    Frame().Tray().RunCommand(ID_APP_EXIT);
    Icon().OnActivated(QSystemTrayIcon::DoubleClick);
    // Closing the box lets the trigger return.
    if (QWidget* box = QApplication::activeModalWidget()) box->close();
  });
  actions[1]->trigger();
  EXPECT_TRUE(sawDisabled);
  EXPECT_TRUE(Frame().Tray().IsEnabled());
  EXPECT_FALSE(Frame().IsClosing());

  actions[3]->trigger();
  EXPECT_TRUE(Frame().IsClosing());
  // The instance socket has to go as soon as the frame closes, while the app object still exists.
  EXPECT_TRUE(ListInstanceSockets(s_root + "/Orvane").empty());
}

}  // namespace

// The settings sheet inside the running program, on a private desktop: a
// settings file that fails its signature check, "Yes", the sheet, OK, and
// the program runs with the files signed; a request over the instance
// socket opens the sheet, a second one raises it instead of opening
// another, and the tray's "Exit" does nothing meanwhile.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/mainframe.h"
#include "app/orvaneapp.h"
#include "app/qtdesktop.h"
#include "platform/instancesocket.h"
#include "platform/paths.h"
#include "tests/support/testfiles.h"
#include "tests/ui/uitest.h"
#include "ui/allcontrolssheet.h"
#include "ui/ctrlpage.h"

namespace {

// The two tests drive one COrvaneApp inside the test process: the first creates it and leaves it
// running, the second uses and deletes it. Modal windows are handled from a timer, because the
// code that opens them does not return until they are closed. The timer handlers record what they
// see in local variables, which are checked once the windows are gone. Requests go out through the
// instance socket, found under the runtime directory that the suite set-up points into the test's
// own tree.
std::vector<CAllControlsSheet*> OpenSheets() {
  std::vector<CAllControlsSheet*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* s = dynamic_cast<CAllControlsSheet*>(w); s && s->isVisible()) out.push_back(s);
  return out;
}

// The payload is an empty text, just its UTF-16 terminator. The first socket that takes the frame
// ends the search; true means sent, not that a sheet is open yet, so callers wait for the sheet
// themselves.
bool SendOpenSettings(const std::string& socketDir) {
  CInstanceFrame frame;
  frame.kind = static_cast<uint32_t>(FrameKind::CopyData);
  frame.code = COPYDATA_OPEN_SETTINGS;
  frame.payload.assign(2, '\0');
  for (const std::string& path : ListInstanceSockets(socketDir))
    if (SendFrameTo(path, frame) == SendResult::Sent) return true;
  return false;
}

const char kRules[] =
    "[PROCESS]\r\nName1=\"reviewed.bin\"\r\nEnterCommand1=/bin/true\r\nunused1=\r\nOption1=0\r\nType1=0\r\n"
    "TriggerCount1=1\r\n";

class Settings : public testing::Test {
 protected:
  // The variables must be set before the application is created, so that it finds its files in
  // this tree. Parents come before children in the list, and "" stands for the root itself.
  static void SetUpTestSuite() {
    const char* desktop = std::getenv("ORVANE_TEST_DESKTOP");
    ASSERT_NE(desktop, nullptr) << "run under tests/support/run-desktop";
    s_root = std::string(desktop) + "/settings-tree";
    for (const char* d : {"", "/config", "/config/Orvane", "/etc", "/etc/Orvane"}) mkdir((s_root + d).c_str(), 0700);
    setenv("XDG_CONFIG_HOME", (s_root + "/config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (s_root + "/etc").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", s_root.c_str(), 1);
  }
  static inline std::string s_root;
  // Static because gtest builds a new fixture object for each test, while the application has to
  // last from the first to the second.
  static inline COrvaneApp* s_app = nullptr;
};

// Both must run in this order in one process: one application object.
TEST_F(Settings, TamperedFileYesSheetOkThenSignedAndRunning) {
  // A file whose signature does not match it.
  WriteFileBytes(s_root + "/config/Orvane/Settings.ini", kRules);
  WriteFileBytes(s_root + "/config/Orvane/Settings.ini.sig", std::string(256, 'x'));

  QString warningTitle, listed;
  bool sheetSeen = false;
  QTimer answer;
  answer.setInterval(10);
  QObject::connect(&answer, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(modal); box && !box->property("answered").toBool()) {
      box->setProperty("answered", true);
      warningTitle = box->windowTitle();
      box->button(QMessageBox::Yes)->click();
    } else if (auto* sheet = dynamic_cast<CAllControlsSheet*>(modal); sheet && !sheetSeen) {
      sheetSeen = true;
      EXPECT_EQ(sheet->windowTitle(), "Orvane Settings");
      auto* list = sheet->Page(2)->findChild<QListWidget*>(QStringLiteral("1002"));
      if (list->count() == 1) listed = list->item(0)->text();
      sheet->Buttons()->button(QDialogButtonBox::Ok)->click();
    }
  });
  answer.start();

  static int argc = 1;
  static char arg0[] = "Orvane";
  static char* argv[] = {arg0, nullptr};
  s_app = new COrvaneApp(argc, argv, CreateQtDesktop);
  ASSERT_TRUE(s_app->InitInstance());
  answer.stop();
  EXPECT_EQ(warningTitle, "Warning");
  EXPECT_TRUE(sheetSeen);
  EXPECT_EQ(listed, "reviewed.bin");
  const COrvaneCore::CSignatureCheck check = s_app->CheckSignatures();
  EXPECT_TRUE(check.userOk);
  EXPECT_TRUE(check.allUsersOk);
  ASSERT_NE(s_app->MainWnd(), nullptr);
  EXPECT_NE(ReadFileBytes(s_root + "/config/Orvane/Settings.ini").find("Name1=\"reviewed.bin\""), std::string::npos);
}

TEST_F(Settings, RequestOpensTheSheetASecondRaisesItAndExitIsRefused) {
  ASSERT_NE(s_app, nullptr);
  CMainFrame& frame = *s_app->MainWnd();
  const std::string sockets = s_root + "/Orvane";
  // With a window manager a minimised window is unmapped; without one it
  // stays on the screen and only its state says minimised.
  const char* wm = std::getenv("ORVANE_TEST_WM");
  const bool withWm = wm && std::string(wm) == "1";
  int step = 0;
  bool trayDisabled = false, exitRefused = false;
  size_t sheetsAfterSecond = 0;
  QTimer drive;
  drive.setInterval(10);
  // The sheet runs its own loop: past the bound the driver closes it, so
  // that a step that never comes fails instead of holding the test.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  QObject::connect(&drive, &QTimer::timeout, [&] {
    const auto sheets = OpenSheets();
    const bool minimised = !sheets.empty() && (sheets[0]->windowState() & Qt::WindowMinimized);
    const bool exposed = !sheets.empty() && sheets[0]->windowHandle() && sheets[0]->windowHandle()->isExposed();
    if (step < 3 && std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "step " << step << " never came: " << sheets.size() << " sheets, the first "
                    << (minimised ? "minimised" : "not minimised") << (exposed ? ", exposed" : ", not exposed");
      for (CAllControlsSheet* sheet : sheets) sheet->reject();
      step = 3;
    } else if (step == 0 && sheets.size() == 1 && s_app->IsSettingsOpen() && exposed) {
      // Only once it is on the screen: the state events of its mapping,
      // read after the second request, would say minimised again.
      trayDisabled = !frame.Tray().IsEnabled();
      frame.Tray().RunCommand(ID_APP_EXIT);
      exitRefused = !frame.IsClosing();
      // Minimised, so that the raise of the second request shows.
      sheets[0]->showMinimized();
      step = 1;
    } else if (step == 1 && minimised && (!withWm || !exposed)) {
      // The window manager has taken it off the screen: a raise before
      // that would be undone by the minimise still on its way.
      EXPECT_TRUE(SendOpenSettings(sockets));
      step = 2;
    } else if (step == 2 && !sheets.empty() && !minimised && exposed) {
      sheetsAfterSecond = sheets.size();
      sheets[0]->reject();
      step = 3;
    }
  });
  drive.start();
  ASSERT_TRUE(SendOpenSettings(sockets));
  EXPECT_TRUE(WaitFor([&] { return step == 3 && !s_app->IsSettingsOpen(); }));
  drive.stop();
  EXPECT_TRUE(trayDisabled);
  EXPECT_TRUE(exitRefused);
  EXPECT_EQ(sheetsAfterSecond, 1u);
  EXPECT_TRUE(frame.Tray().IsEnabled());
  EXPECT_FALSE(frame.IsClosing());
  delete s_app;
  s_app = nullptr;
}

}  // namespace

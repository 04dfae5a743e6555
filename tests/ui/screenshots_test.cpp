// Every tab of the sheet with a rule shown, and each trigger page in edit
// mode: nothing may be cut off (every label, box and button gets at least
// the width its text needs, and every page fits the sheet). With
// ORVANE_SCREENSHOT_DIR set, the pictures of the manual are written there,
// "<tab>.png" at scale 1 and "<tab>@2x.png" at QT_SCALE_FACTOR=2
// (`make screenshots`).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QGuiApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

#include "tests/ui/uitest.h"
#include "ui/allcontrolssheet.h"
#include "ui/ctrlpage.h"

namespace {

const char* const kSlugs[kSheetTabCount] = {"wlan", "usb", "process", "folders", "services", "eventlog", "advanced"};

void AddSamples(CUiCore& core) {
  core.Add(KIND_WLAN, "Office-5G", "/usr/local/bin/mount-shares");
  core.Add(KIND_USBDEVICE, "USB\\\\VID_0781&PID_5581\\\\4C530001", "/usr/local/bin/backup-to-stick %DEVICEID%").m_nOption =
      OPT_USB_BY_ID;
  core.Add(KIND_PROCESS, "firefox-esr", "/usr/bin/logger \"browser %PID% started\"");
  CTriggerRule& folder = core.Add(KIND_FOLDER, "/home/anna/Inbox", "/usr/local/bin/sort-inbox \"%FILE1%\"");
  folder.m_strField[1] = "*.pdf;*.txt";
  folder.m_nOption = OPT_FOLDER_ADD | OPT_FOLDER_RENAME | OPT_FOLDER_SUBTREE;
  core.Add(KIND_SERVICE, "cups", "/usr/bin/notify-send \"Printing %STATE%\"").m_nType = 1;
  CTriggerRule& log = core.Add(KIND_EVENTLOG, "System", "/usr/local/bin/alert %EVENTCODE%");
  log.m_strField[1] = "sshd";
  log.m_strField[2] = "Error";
  log.m_strField[3] = "Failed password";
  log.m_strField[4] = "4";
  log.m_nOption = 0x8000;
  log.m_nTriggerCount = 3;
}

// Widgets narrower than their text needs, by object name.
QStringList Clipped(QWidget* page) {
  QStringList out;
  for (QWidget* w : page->findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    const bool text = qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w);
    if (text && w->width() < w->minimumSizeHint().width()) out << w->objectName();
  }
  return out;
}

// The sheet at 200 % fits a 1280 x 800 screen with room for a title bar,
// keeps its size whichever tab is shown, and when enlarged gives the room
// to the rule list; the count's arrows stay as tall as its box.
TEST(Screenshots, TheSheetFitsASmallScreenAtDoubleScaleAndTheListTakesTheRoom) {
  CUiCore core;
  AddSamples(core);
  CAllControlsSheet sheet(&core, QStringLiteral("Orvane Settings"));
  sheet.show();
  QCoreApplication::processEvents();
  const QSize opened = sheet.size();
  // On a real display the window manager's frame counts too.
  if (QGuiApplication::platformName() != QLatin1String("offscreen"))
    WaitFor([&] { return sheet.frameGeometry().height() > sheet.height(); }, 3000);
  const qreal scale = sheet.devicePixelRatioF();
  std::printf("sheet %d x %d, with its frame %d x %d, at scale %.0f: %d x %d device pixels\n", opened.width(),
              opened.height(), sheet.frameGeometry().width(), sheet.frameGeometry().height(), scale,
              int(sheet.frameGeometry().width() * scale), int(sheet.frameGeometry().height() * scale));
  constexpr int kTitleBar = 32;  // logical pixels a window manager may add
  EXPECT_LE(opened.width() * 2, 1280) << opened.width();
  EXPECT_LE((opened.height() + kTitleBar) * 2, 800) << opened.height();
  for (int tab = 0; tab < kSheetTabCount; ++tab) {
    sheet.Tabs()->setCurrentIndex(tab);
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(sheet.size(), opened) << kSlugs[tab];
  }
  for (int tab = 0; tab < kAdvancedTab; ++tab) {
    sheet.Tabs()->setCurrentIndex(tab);
    QWidget* page = sheet.BuiltPage(tab);
    auto* list = page->findChild<QListWidget*>(QStringLiteral("1002"));
    auto* count = page->findChild<QLineEdit*>(QStringLiteral("1043"));
    auto* arrows = page->findChild<QWidget*>(QStringLiteral("1040"));
    sheet.resize(opened);
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const QSize listBefore = list->size();
    sheet.resize(opened + QSize(300, 300));
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_GE(list->height() - listBefore.height(), 240) << kSlugs[tab];
    EXPECT_GE(list->width() - listBefore.width(), 100) << kSlugs[tab];
    EXPECT_EQ(arrows->height(), count->height()) << kSlugs[tab];
  }
}

TEST(Screenshots, EveryTabFitsAndIsDrawn) {
  CUiCore core;
  core.m_bIsAdmin = true;
  AddSamples(core);
  CAllControlsSheet sheet(&core, QStringLiteral("Orvane Settings"));
  sheet.show();
  const char* dir = std::getenv("ORVANE_SCREENSHOT_DIR");
  const QString suffix = qEnvironmentVariable("QT_SCALE_FACTOR") == "2" ? QStringLiteral("@2x.png") : QStringLiteral(".png");
  auto save = [&](const QString& name) {
    const QPixmap shot = sheet.grab();
    EXPECT_FALSE(shot.isNull());
    if (dir) {
      EXPECT_TRUE(shot.save(QString::fromLocal8Bit(dir) + "/" + name + suffix)) << name.toStdString();
    }
  };
  for (int tab = 0; tab < kSheetTabCount; ++tab) {
    sheet.Tabs()->setCurrentIndex(tab);
    QWidget* page = sheet.BuiltPage(tab);
    ASSERT_NE(page, nullptr);
    QCoreApplication::processEvents();
    const QString slug = QString::fromLatin1(kSlugs[tab]);
    // A page built now may grow the sheet; the window system resizes it
    // when its events are handled.
    for (int i = 0; i < 1000 && page->height() < page->minimumSizeHint().height(); ++i)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_GE(page->width(), page->minimumSizeHint().width()) << kSlugs[tab];
    EXPECT_GE(page->height(), page->minimumSizeHint().height()) << kSlugs[tab];
    if (tab == kAdvancedTab) {
      EXPECT_TRUE(Clipped(page).isEmpty()) << Clipped(page).join(' ').toStdString();
      save(slug);
      continue;
    }
    page->findChild<QListWidget*>(QStringLiteral("1002"))->setCurrentRow(0);
    EXPECT_TRUE(Clipped(page).isEmpty()) << kSlugs[tab] << ": " << Clipped(page).join(' ').toStdString();
    save(slug);
    page->findChild<QPushButton*>(QStringLiteral("1001"))->click();
    EXPECT_TRUE(Clipped(page).isEmpty()) << kSlugs[tab] << ": " << Clipped(page).join(' ').toStdString();
    save(slug + "-edit");
    page->findChild<QPushButton*>(QStringLiteral("1008"))->click();
  }
}

}  // namespace

// The settings sheet: its title, tabs and buttons, pages built when first
// shown, leaving a page in edit mode refused (tab switch and OK), Cancel
// putting every rule back, and OK followed by the save that writes and
// signs the files so that the next start verifies them.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include "platform/paths.h"
#include "tests/support/testfiles.h"
#include "tests/ui/uitest.h"
#include "ui/allcontrolssheet.h"
#include "ui/advancedctrlpage.h"
#include "ui/ctrlpage.h"
#include "ui/hyperlink.h"

namespace {

// Sends the button a press and release through Qt's input path, so whatever the page shows in
// answer runs before this returns. The id is the widget's object name; the lookup is not checked,
// so it must name a QPushButton somewhere below the page.
void ClickId(QWidget* page, const char* id) {
  QTest::mouseClick(page->findChild<QPushButton*>(QString::fromLatin1(id)), Qt::LeftButton);
}

// Clicks the middle of the tab's rectangle instead of calling setCurrentIndex, so the sheet sees
// the switch as a user makes it and can refuse it. Callers therefore check currentIndex()
// afterwards.
void ClickTab(CAllControlsSheet& sheet, int tab) {
  QTabBar* bar = sheet.Tabs()->tabBar();
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(tab).center());
}

TEST(Sheet, TitleTabsAndButtons) {
  CUiCore core;
  CAllControlsSheet sheet(&core, QStringLiteral("Orvane Settings"));
  sheet.show();
  EXPECT_EQ(sheet.windowTitle(), "Orvane Settings");
  QStringList captions;
  for (int i = 0; i < sheet.Tabs()->count(); ++i) captions << sheet.Tabs()->tabText(i);
  EXPECT_EQ(captions, QStringList({"WLAN", "USB", "Process", "Folders", "Services", "Event log", "Advanced"}));
  EXPECT_EQ(sheet.Buttons()->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  EXPECT_EQ(sheet.Tabs()->currentIndex(), 0);
  // Pages are built when their tab is first shown.
  EXPECT_NE(sheet.BuiltPage(0), nullptr);
  EXPECT_EQ(sheet.BuiltPage(3), nullptr);
  ClickTab(sheet, 3);
  EXPECT_EQ(sheet.Tabs()->currentIndex(), 3);
  ASSERT_NE(sheet.BuiltPage(3), nullptr);
  // Tabs 1, 2, 4 and 5 have not been shown at this point, so Page() has to supply a page where
  // BuiltPage() may still give null.
  for (int tab = 0; tab < kAdvancedTab; ++tab) EXPECT_EQ(sheet.Page(tab)->Kind(), kTabKinds[size_t(tab)]) << tab;
}

TEST(Sheet, LeavingAPageInEditModeIsRefused) {
  CUiCore core;
  // The last argument is the tab the sheet opens on.
  CAllControlsSheet sheet(&core, QStringLiteral("Orvane Settings"), nullptr, 2);
  sheet.show();
  CCtrlPage* page = sheet.Page(2);
  ClickId(page, "1003");
  ASSERT_TRUE(page->IsEditMode());
  {
    // The answerer has to exist before the click: the box runs its own event loop inside ClickTab,
    // and only the answerer's timer presses its button so that the click can return.
    CBoxAnswerer answerer;
    ClickTab(sheet, 4);
    ASSERT_EQ(answerer.SeenBoxes().size(), 1u);
    EXPECT_EQ(answerer.SeenBoxes()[0].title, "Warning");
    EXPECT_EQ(answerer.SeenBoxes()[0].text, "You are in edit mode.\n Please save or abandon current changes first.");
    EXPECT_EQ(sheet.Tabs()->currentIndex(), 2);
    EXPECT_TRUE(page->IsEditMode());

    QTest::mouseClick(sheet.Buttons()->button(QDialogButtonBox::Ok), Qt::LeftButton);
    // The count runs on from the refused tab switch, so 2 means that OK brought up exactly one
    // more box.
    EXPECT_EQ(answerer.SeenBoxes().size(), 2u);
    EXPECT_TRUE(sheet.isVisible());
    // A result of 0 is also what Rejected gives, so the visibility check above is what shows that
    // the sheet stayed open.
    EXPECT_EQ(sheet.result(), 0);
  }
  // After Cancel on the page both work again.
  ClickId(page, "1008");
  ClickTab(sheet, 4);
  EXPECT_EQ(sheet.Tabs()->currentIndex(), 4);
  QTest::mouseClick(sheet.Buttons()->button(QDialogButtonBox::Ok), Qt::LeftButton);
  EXPECT_EQ(sheet.result(), QDialog::Accepted);
}

TEST(Sheet, CancelPutsEveryRuleBack) {
  CUiCore core;
  // The references stay valid while the page adds a rule: m_rules holds unique_ptrs, so growth
  // moves the pointers and not the rules.
  CTriggerRule& kept = core.Add(KIND_PROCESS, "kept", "cmd");
  kept.m_nHits = 3;
  CTriggerRule& removed = core.Add(KIND_PROCESS, "removed", "cmd");
  const CTriggerRule keptBefore = kept;
  CAllControlsSheet sheet(&core, QStringLiteral("Orvane Settings"), nullptr, 2);
  sheet.show();
  CCtrlPage* page = sheet.Page(2);
  auto* list = page->findChild<QListWidget*>(QStringLiteral("1002"));
  auto* name = page->findChild<QComboBox*>(QStringLiteral("1013"));
  list->setCurrentRow(0);
  ClickId(page, "1001");
  name->setEditText(QStringLiteral("changed"));
  ClickId(page, "1007");
  list->setCurrentRow(1);
  ClickId(page, "1009");
  ClickId(page, "1003");
  name->setEditText(QStringLiteral("added"));
  page->findChild<QLineEdit*>(QStringLiteral("1042"))->setText(QStringLiteral("cmd"));
  ClickId(page, "1007");
  // Two rules plus the added one: deleting leaves the rule in the vector and marks it with
  // m_bDeleted.
  ASSERT_EQ(core.m_rules.size(), 3u);
  // The edit reaches the core's rule as soon as the page saves it, before the sheet closes, so
  // Cancel has something to undo.
  ASSERT_EQ(kept.m_strField[0], "changed");

  QTest::mouseClick(sheet.Buttons()->button(QDialogButtonBox::Cancel), Qt::LeftButton);
  EXPECT_EQ(sheet.result(), QDialog::Rejected);
  ASSERT_EQ(core.m_rules.size(), 2u);
  // The same address is expected, so the old values must come back into the existing object and
  // not in a replacement.
  EXPECT_EQ(core.m_rules[0].get(), &kept);
  EXPECT_EQ(kept.m_strField[0], keptBefore.m_strField[0]);
  EXPECT_EQ(kept.m_nHits, 3u);
  EXPECT_EQ(removed.m_bDeleted, 0);
}

// OK, then the caller's save: both files written and signed; a new start
// on the same directories verifies them and reads the rule back. Cancel,
// then the caller's apply without saving, writes nothing.
TEST(Sheet, OkSavesAndSignsCancelWritesNothing) {
  CUiCore core;
  core.m_bIsAdmin = true;
  // Signing needs a key container: an existing one is opened, otherwise one is created and then
  // reopened.
  ASSERT_TRUE(core.OpenSigner() || (core.m_signer.CreateContainer() == SIGN_OK && core.m_signer.Reopen()));
  // Cancel goes first, while neither settings file exists; after an OK pass the checks for missing
  // files and an empty rule list could not hold.
  for (const bool ok : {false, true}) {
    CAllControlsSheet sheet(&core, QStringLiteral("Orvane Settings"), nullptr, 3);
    sheet.show();
    CCtrlPage* page = sheet.Page(3);
    ClickId(page, "1003");
    page->findChild<QLineEdit*>(QStringLiteral("1004"))->setText(QString::fromStdString(core.Root()));
    page->findChild<QLineEdit*>(QStringLiteral("1006"))->setText(QStringLiteral("/bin/echo %FILE%"));
    ClickId(page, "1007");
    // One rule in both passes: the OK pass starts from the list that Cancel emptied again.
    ASSERT_EQ(core.m_rules.size(), 1u);
    QTest::mouseClick(sheet.Buttons()->button(ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel), Qt::LeftButton);
    core.ApplySettings(sheet.result() == QDialog::Accepted);
    if (!ok) {
      EXPECT_TRUE(core.m_rules.empty());
      EXPECT_FALSE(IsRegularFile(core.UserIni()));
      EXPECT_FALSE(IsRegularFile(core.AllIni()));
    }
  }
  ASSERT_TRUE(IsRegularFile(core.UserIni()));
  EXPECT_NE(ReadFileBytes(core.UserIni()).find("FolderName1=\"" + core.Root() + "\""), std::string::npos);

  CUiCore next;
  // The new core made a temporary tree of its own; all six paths are pointed at the first core's
  // files instead. Its private root is unchanged, so its destructor removes only its own tree.
  next.m_userDir = core.m_userDir;
  next.m_allUsersDir = core.m_allUsersDir;
  next.m_userIni = core.m_userIni;
  next.m_allUsersIni = core.m_allUsersIni;
  next.m_userSig = core.m_userSig;
  next.m_allUsersSig = core.m_allUsersSig;
  next.m_bIsAdmin = true;
  ASSERT_TRUE(next.OpenSigner());
  const COrvaneCore::CSignatureCheck check = next.CheckSignatures();
  EXPECT_TRUE(check.userOk);
  EXPECT_TRUE(check.allUsersOk);
  next.LoadSettings();
  int folders = 0;
  for (const auto& r : next.m_rules)
    if (!r->m_bBuiltIn && r->m_nKind == KIND_FOLDER && r->m_strCommand == "/bin/echo %FILE%") ++folders;
  // Exactly one, so a rule read back twice fails as well as a lost one.
  EXPECT_EQ(folders, 1);
}

// Each trigger page's "Help me!" opens its kind's section of the manual.
TEST(Sheet, HelpLinksPointAtTheManualsSections) {
  CUiCore core;
  CAllControlsSheet sheet(&core, QStringLiteral("Orvane Settings"));
  const std::string manual = ReadFileBytes(ORVANE_SOURCE_DIR "/docs/manual.html");
  ASSERT_FALSE(manual.empty());
  // In tab order, not section order: Services is section 6.6 and Event log 6.5.
  const char* const anchors[] = {"#6.1", "#6.2", "#6.3", "#6.4", "#6.6", "#6.5"};
  for (int tab = 0; tab < kAdvancedTab; ++tab) {
    auto* link = sheet.Page(tab)->findChild<CHyperLink*>(QStringLiteral("1051"));
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->URL(), DocumentationAddress() + anchors[tab]) << tab;
    EXPECT_TRUE(link->URL().startsWith("file:///") && link->URL().contains("/manual.html#"));
    // The + 1 skips the '#', so for "#6.1" the manual must contain id="6.1".
    EXPECT_NE(manual.find(std::string("id=\"") + (anchors[tab] + 1) + "\""), std::string::npos) << anchors[tab];
    EXPECT_EQ(link->text(), "Help me!");
  }
  auto* site = sheet.AdvancedPage()->Link();
  EXPECT_EQ(site->URL(), WebSiteAddress());
  EXPECT_NE(manual.find("id=\"about\""), std::string::npos);
  EXPECT_EQ(sheet.AdvancedPage()->findChild<QLabel*>(QStringLiteral("1032"))->text(), "Orvane build: 1.7.188.0");
}

}  // namespace

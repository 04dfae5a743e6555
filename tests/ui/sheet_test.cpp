// The settings sheet: its title, tabs and buttons, pages built when first
// shown, leaving a page in edit mode refused (tab switch and OK), Cancel
// putting every rule back, and OK followed by the save that writes and
// signs the files so that the next start verifies them.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <functional>

#include "platform/paths.h"
#include "settings/inifile.h"
#include "tests/support/testfiles.h"
#include "tests/ui/sheetclose.h"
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

// Leaving a page in edit mode (another tab, or OK) asks first: Save keeps
// the rule and goes on (unless the rule is refused), Discard drops the
// edits and goes on, Cancel stays.
TEST(Sheet, LeavingAPageInEditModeAsksToSaveOrDiscard) {
  struct Case {
    QMessageBox::StandardButton answer;
    bool valid;      // the fields hold a rule that can be saved
    bool left;       // the tab changed, or the sheet was accepted
    size_t rules;    // rules afterwards
    size_t boxes;    // the warning, and a refusal of the rule
  };
  const Case cases[] = {
      {QMessageBox::Cancel, true, false, 0, 1},
      {QMessageBox::Discard, true, true, 0, 1},
      {QMessageBox::Save, true, true, 1, 1},
      {QMessageBox::Save, false, false, 0, 2},
  };
  for (const bool byOk : {false, true}) {
    for (const Case& c : cases) {
      const std::string what = std::string(byOk ? "OK, " : "tab, ") + std::to_string(int(c.answer)) + (c.valid ? "" : " invalid");
      CUiCore core;
      CAllControlsSheet sheet(&core, QStringLiteral("Orvane Settings"), nullptr, 2);
      sheet.show();
      CCtrlPage* page = sheet.Page(2);
      ClickId(page, "1003");
      if (c.valid) {
        page->findChild<QComboBox*>(QStringLiteral("1013"))->setEditText(QStringLiteral("firefox-esr"));
        page->findChild<QLineEdit*>(QStringLiteral("1042"))->setText(QStringLiteral("/bin/true"));
      }
      ASSERT_TRUE(page->IsEditMode());
      CBoxAnswerer answerer(c.answer);
      if (byOk) QTest::mouseClick(sheet.Buttons()->button(QDialogButtonBox::Ok), Qt::LeftButton);
      else ClickTab(sheet, 4);
      ASSERT_EQ(answerer.SeenBoxes().size(), c.boxes) << what;
      const CBoxAnswerer::Seen& box = answerer.SeenBoxes()[0];
      EXPECT_EQ(box.title, "Warning");
      EXPECT_EQ(box.text, "You are in edit mode.\nPlease save or abandon current changes first.");
      EXPECT_EQ(box.icon, QMessageBox::Warning);
      EXPECT_EQ(box.buttons, QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
      if (byOk) EXPECT_EQ(sheet.result() == QDialog::Accepted, c.left) << what;
      else EXPECT_EQ(sheet.Tabs()->currentIndex(), c.left ? 4 : 2) << what;
      EXPECT_EQ(page->IsEditMode(), !c.left) << what;
      EXPECT_EQ(core.m_rules.size(), c.rules) << what;
    }
  }
}

// Enter in a field of a rule being edited saves that rule and leaves the
// sheet open; in view mode it is the sheet's OK.
TEST(Sheet, EnterInAFieldSavesTheRuleBeingEdited) {
  struct Case {
    int tab;
    const char* field;  // where Enter is pressed
    std::function<void(QWidget*)> fill;
  };
  const Case cases[] = {
      {2, "1042",
       [](QWidget* p) {
         p->findChild<QComboBox*>(QStringLiteral("1013"))->setEditText(QStringLiteral("firefox-esr"));
         p->findChild<QLineEdit*>(QStringLiteral("1042"))->setText(QStringLiteral("/bin/true"));
       }},
      {4, "1013",
       [](QWidget* p) {
         p->findChild<QComboBox*>(QStringLiteral("1013"))->setEditText(QStringLiteral("cups"));
         p->findChild<QLineEdit*>(QStringLiteral("1042"))->setText(QStringLiteral("/bin/true"));
       }},
      {3, "1005",
       [](QWidget* p) {
         p->findChild<QLineEdit*>(QStringLiteral("1004"))->setText(QStringLiteral("/tmp"));
         p->findChild<QLineEdit*>(QStringLiteral("1006"))->setText(QStringLiteral("/bin/true"));
         p->findChild<QCheckBox*>(QStringLiteral("1035"))->setChecked(true);
       }},
      {5, "1046", [](QWidget* p) { p->findChild<QLineEdit*>(QStringLiteral("1042"))->setText(QStringLiteral("/bin/true")); }},
  };
  for (const Case& c : cases) {
    CUiCore core;
    CAllControlsSheet sheet(&core, QStringLiteral("Orvane Settings"), nullptr, c.tab);
    sheet.show();
    sheet.activateWindow();
    CCtrlPage* page = sheet.Page(c.tab);
    ClickId(page, "1003");
    c.fill(page);
    QWidget* field = page->findChild<QWidget*>(QString::fromLatin1(c.field));
    ASSERT_NE(field, nullptr) << c.field;
    if (auto* combo = qobject_cast<QComboBox*>(field)) field = combo->lineEdit();
    field->setFocus();
    CBoxAnswerer answerer;
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(answerer.SeenBoxes().empty()) << c.tab << ": " << answerer.SeenBoxes()[0].text.toStdString();
    EXPECT_FALSE(page->IsEditMode()) << c.tab;
    EXPECT_EQ(core.m_rules.size(), 1u) << c.tab;
    EXPECT_TRUE(sheet.isVisible()) << c.tab;
    EXPECT_EQ(sheet.result(), 0) << c.tab;
    // Now in view mode: Enter is OK.
    QTest::keyClick(page->findChild<QListWidget*>(QStringLiteral("1002")), Qt::Key_Return);
    EXPECT_EQ(sheet.result(), QDialog::Accepted) << c.tab;
  }
}

// In view mode no field can be typed into, and each looks it: disabled, or
// read-only on the window's colour.
TEST(Sheet, FieldsOfViewModeLookReadOnly) {
  CUiCore core;
  for (int tab = 0; tab < kAdvancedTab; ++tab) core.Add(kTabKinds[size_t(tab)], "/tmp", "/bin/true");
  CAllControlsSheet sheet(&core, QStringLiteral("Orvane Settings"));
  sheet.show();
  for (int tab = 0; tab < kAdvancedTab; ++tab) {
    CCtrlPage* page = sheet.Page(tab);
    page->findChild<QListWidget*>(QStringLiteral("1002"))->setCurrentRow(0);
    for (const bool edit : {false, true}) {
      if (edit) ClickId(page, "1001");
      for (QLineEdit* e : page->findChildren<QLineEdit*>()) {
        if (!e->isVisibleTo(page)) continue;
        const QString what = QString::number(tab) + " " + e->objectName() + (edit ? " edit" : " view");
        const bool looksReadOnly = e->palette().color(QPalette::Base) == e->palette().color(QPalette::Window);
        if (!edit) {
          EXPECT_TRUE(!e->isEnabled() || (e->isReadOnly() && looksReadOnly)) << what.toStdString();
        } else if (e->isEnabled() && e->isReadOnly() == false) {
          EXPECT_FALSE(looksReadOnly) << what.toStdString();
        }
      }
    }
    ClickId(page, "1008");
  }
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
  ASSERT_TRUE(core.OpenSigner() || (core.m_signer.CreateContainer() == SIGN_OK && core.m_signer.Reopen()));
  for (const bool ok : {false, true}) {
    CAllControlsSheet sheet(&core, QStringLiteral("Orvane Settings"), nullptr, 3);
    sheet.show();
    CCtrlPage* page = sheet.Page(3);
    ClickId(page, "1003");
    page->findChild<QLineEdit*>(QStringLiteral("1004"))->setText(QString::fromStdString(core.Root()));
    page->findChild<QLineEdit*>(QStringLiteral("1006"))->setText(QStringLiteral("/bin/echo %FILE1%"));
    page->findChild<QCheckBox*>(QStringLiteral("1035"))->setChecked(true);
    ClickId(page, "1007");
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
    if (!r->m_bBuiltIn && r->m_nKind == KIND_FOLDER && r->m_strCommand == "/bin/echo %FILE1%") ++folders;
  EXPECT_EQ(folders, 1);
}

// A settings file of 1,000 rules per kind, every text 1,023 bytes with
// blanks, quotes and bytes that are not UTF-8: the sheet opens on it, every
// page lists its rules, a rule of each kind edited and saved unchanged keeps
// its bytes, and closing by OK (then the save), Cancel, Escape or the
// window's close loses nothing: the rules are as they were, and the file
// saved after OK is the file read (and nothing is written after the others).
TEST(Sheet, AThousandRulesPerKindWithLongAndNotUtf8TextsSurviveEveryClose) {
  auto text = [](const std::string& seed) {
    std::string t = seed;
    while (t.size() < CIniFile::kMaxValueLength) t += " it's caf\xC3\xA9 \xFF\xFE\xE9 ";
    t.resize(CIniFile::kMaxValueLength);
    while ((t.back() & 0xC0) == 0x80 || (unsigned char)t.back() == 0xC3) t.back() = 'x';  // no cut character
    return t;
  };
  auto letters = [](const std::string& seed) { return (seed + std::string(CIniFile::kMaxValueLength, 'a')).substr(0, CIniFile::kMaxValueLength); };
  std::string file;
  std::string userDir;
  {
    CUiCore maker;
    for (int tab = 0; tab < kAdvancedTab; ++tab) {
      const int kind = kTabKinds[size_t(tab)];
      for (int i = 0; i < 1000; ++i) {
        const std::string n = std::to_string(kind) + "-" + std::to_string(i) + " ";
        // Every name at the longest; the other texts of every fourth rule
        // too (all of them would pass the 16 MiB a settings file may have).
        const bool longest = i % 4 == 0;
        auto other = [&](const std::string& seed) { return longest ? text(seed) : seed + "caf\xE9 \xFF it's"; };
        CTriggerRule& r = maker.Add(kind, text("/" + n), other("run " + n));
        if (kind == KIND_FOLDER) {
          r.m_strField[1] = other("*.txt;" + n);
          r.m_nOption = OPT_FOLDER_ADD | OPT_FOLDER_RENAME;
        } else if (kind == KIND_EVENTLOG) {
          for (int f = 1; f < 3; ++f) r.m_strField[f] = other(n);
          r.m_strField[3] = longest ? letters(n) : "a" + n;  // a regular expression that compiles
          r.m_strField[4] = std::to_string(i);
          r.m_nOption = 0x8000;
        }
        r.m_nTriggerCount = unsigned(i % 7 + 1);
      }
    }
    ASSERT_TRUE(maker.ApplySettings(true) || IsRegularFile(maker.UserIni()));
    file = ReadFileBytes(maker.UserIni());
  }
  ASSERT_GT(file.size(), 6000u * 1023u);
  ASSERT_LT(file.size(), size_t(16) << 20);

  const std::vector<CSheetClose>& paths = SheetClosePaths();
  // One read serves every close: each of them must leave the rules as read.
  CUiCore core;
  WriteFileBytes(core.UserIni(), file);
  core.LoadSettings();
  std::vector<CTriggerRule> before;
  for (const auto& r : core.m_rules) before.push_back(*r);
  size_t loaded = 0;
  for (const auto& r : core.m_rules) loaded += r->m_bBuiltIn ? 0 : 1;
  ASSERT_EQ(loaded, 6000u);
  for (size_t p = 0; p < paths.size(); ++p) {
    // Gone from the disk, so that only a save can bring it back.
    std::remove(core.UserIni().c_str());
    CAllControlsSheet sheet(&core, QStringLiteral("Orvane Settings"));
    sheet.show();
    CBoxAnswerer answerer(QMessageBox::Yes);  // "save the rule anyway" for folders that are not there
    for (int tab = 0; tab < kAdvancedTab; ++tab) {
      ClickTab(sheet, tab);
      CCtrlPage* page = sheet.Page(tab);
      auto* list = page->findChild<QListWidget*>(QStringLiteral("1002"));
      ASSERT_EQ(list->count(), 1000) << tab;
      list->setCurrentRow(999);
      ClickId(page, "1001");
      ClickId(page, "1007");
      EXPECT_FALSE(page->IsEditMode()) << tab;
    }
    QTimer::singleShot(0, &sheet, [&] { paths[p].close(sheet); });
    if (sheet.isVisible()) sheet.exec();
    const bool ok = sheet.result() == QDialog::Accepted;
    EXPECT_EQ(ok, p == 0) << paths[p].name;
    core.ApplySettings(ok);  // the caller's part; no key here, so the signing fails
    ASSERT_EQ(core.m_rules.size(), before.size()) << paths[p].name;
    for (size_t i = 0; i < before.size(); ++i) {
      const CTriggerRule& a = before[i];
      const CTriggerRule& b = *core.m_rules[i];
      EXPECT_EQ(a.m_strCommand, b.m_strCommand) << paths[p].name << " " << i;
      for (int f = 0; f < 5; ++f) EXPECT_EQ(a.m_strField[f], b.m_strField[f]) << paths[p].name << " " << i << " " << f;
      EXPECT_EQ(a.m_nOption, b.m_nOption) << paths[p].name << " " << i;
      EXPECT_EQ(a.m_nType, b.m_nType) << paths[p].name << " " << i;
      EXPECT_EQ(a.m_nTriggerCount, b.m_nTriggerCount) << paths[p].name << " " << i;
      EXPECT_EQ(a.m_bDeleted, b.m_bDeleted) << paths[p].name << " " << i;
      if (HasFailure()) break;
    }
    if (ok) EXPECT_TRUE(ReadFileBytes(core.UserIni()) == file) << "the file saved is not the file read";
    else EXPECT_FALSE(IsRegularFile(core.UserIni())) << paths[p].name << " wrote the file";
  }
}

// Each trigger page's "Help me!" opens its kind's section of the manual.
TEST(Sheet, HelpLinksPointAtTheManualsSections) {
  CUiCore core;
  CAllControlsSheet sheet(&core, QStringLiteral("Orvane Settings"));
  const std::string manual = ReadFileBytes(ORVANE_SOURCE_DIR "/docs/manual.html");
  ASSERT_FALSE(manual.empty());
  const char* const anchors[] = {"#6.1", "#6.2", "#6.3", "#6.4", "#6.6", "#6.5"};
  for (int tab = 0; tab < kAdvancedTab; ++tab) {
    auto* link = sheet.Page(tab)->findChild<CHyperLink*>(QStringLiteral("1051"));
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->URL(), DocumentationAddress() + anchors[tab]) << tab;
    EXPECT_TRUE(link->URL().startsWith("file:///") && link->URL().contains("/manual.html#"));
    EXPECT_NE(manual.find(std::string("id=\"") + (anchors[tab] + 1) + "\""), std::string::npos) << anchors[tab];
    EXPECT_EQ(link->text(), "Help me!");
  }
  auto* site = sheet.AdvancedPage()->Link();
  EXPECT_EQ(site->URL(), WebSiteAddress());
  EXPECT_NE(manual.find("id=\"about\""), std::string::npos);
  EXPECT_EQ(sheet.AdvancedPage()->findChild<QLabel*>(QStringLiteral("1032"))->text(), "Orvane build: 1.7.188.0");
  // Beside the build line, the version that `Orvane --version` prints.
  EXPECT_EQ(sheet.AdvancedPage()->findChild<QLabel*>(QStringLiteral("labelVersion"))->text(),
            "Package version: " ORVANE_PROJECT_VERSION);
}

}  // namespace

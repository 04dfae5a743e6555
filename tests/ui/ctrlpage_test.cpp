// The common trigger page, driven through its real widgets: the rule list
// in rule-list order, the five buttons in view and edit mode, adding,
// editing, saving, cancelling and deleting, the trigger count typed and by
// the arrows, the all-users box for an administrator and a user, and the
// refusal to edit an all-users rule as a user.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "tests/ui/uitest.h"
#include "ui/genericctrlpage.h"
#include "ui/updown.h"

namespace {

// Rules go into m_core before Make(), which builds a page that lists them; a rule added later
// shows up after RefreshRuleList(). Widgets are found by object name, the numeric ids used
// throughout, and are driven by mouse and key events, so a disabled control behaves as it would
// for a user.
class CtrlPage : public testing::Test {
 protected:
  void Make() {
    // On a second call the new page is built before the old one is destroyed.
    m_page = std::make_unique<CGenericCtrlPage>(&m_core, KIND_PROCESS);
    m_page->show();
  }
  template <typename T>
  T* Get(const char* id) {
    // The lookup matches type and name together. EXPECT is used because the ASSERT macros cannot
    // stand in a function that returns a value.
    T* w = m_page->findChild<T*>(QString::fromLatin1(id));
    EXPECT_NE(w, nullptr) << id;
    return w;
  }
  QListWidget* List() { return Get<QListWidget>("1002"); }
  void Click(const char* id) { QTest::mouseClick(Get<QPushButton>(id), Qt::LeftButton); }
  void Select(int row) {
    QListWidgetItem* item = List()->item(row);
    // An item view takes its mouse events through the viewport, and the item's rectangle is given
    // in the viewport's coordinates.
    QTest::mouseClick(List()->viewport(), Qt::LeftButton, {}, List()->visualItemRect(item).center());
  }
  void TypeInto(QWidget* w, const QString& text) {
    // Cleared first, so that the typed text replaces the old text instead of adding to it. The
    // keys then pass through the field's own input checks.
    if (auto* e = qobject_cast<QLineEdit*>(w)) e->clear();
    if (auto* c = qobject_cast<QComboBox*>(w)) c->lineEdit()->clear();
    QTest::keyClicks(w, text);
  }
  // Which of the common controls are enabled, in the order
  // Edit Add Save Cancel Delete list count arrows all-users.
  std::string Enabled() {
    std::string out;
    // One digit for each control: "110011000" reads as Edit, Add, Delete and the list enabled,
    // with Save, Cancel, count, arrows and all-users disabled.
    for (const char* id : {"1001", "1003", "1007", "1008", "1009", "1002", "1043", "1040", "1044"})
      out += m_page->findChild<QWidget*>(QString::fromLatin1(id))->isEnabled() ? '1' : '0';
    return out;
  }

  // Declared before the page, so it is destroyed after it; the page is given a pointer to it.
  CUiCore m_core;
  std::unique_ptr<CGenericCtrlPage> m_page;
};

TEST_F(CtrlPage, ListsOnlyLiveRulesOfItsKindInListOrder) {
  m_core.Add(KIND_PROCESS, "zeta");
  m_core.Add(KIND_SERVICE, "other kind");
  m_core.Add(KIND_PROCESS, "alpha");
  // Add returns the stored rule, so the flags set here are what the page sees. Both flagged rules
  // must be left out, and the other three keep the order of adding, not the alphabet's.
  m_core.Add(KIND_PROCESS, "gone").m_bDeleted = 1;
  m_core.Add(KIND_PROCESS, "built in").m_bBuiltIn = 1;
  m_core.Add(KIND_PROCESS, "mid");
  Make();
  ASSERT_EQ(List()->count(), 3);
  EXPECT_EQ(List()->item(0)->text(), "zeta");
  EXPECT_EQ(List()->item(1)->text(), "alpha");
  EXPECT_EQ(List()->item(2)->text(), "mid");
  EXPECT_EQ(m_page->SelectedRule(), nullptr);
}

TEST_F(CtrlPage, ViewAndEditModeEnableExactlyTheirControls) {
  // The last digit of the edit-mode string depends on this: for a user who is not an administrator
  // the all-users box stays disabled there too.
  m_core.m_bIsAdmin = true;
  Make();
  // Empty list: only Add.
  EXPECT_EQ(Enabled(), "010001000");
  // Added behind the page's back, hence the refresh. Having a rule in the list is not enough for
  // Edit and Delete; one must be selected.
  m_core.Add(KIND_PROCESS, "a");
  m_page->RefreshRuleList();
  EXPECT_EQ(Enabled(), "010001000");
  Select(0);
  EXPECT_EQ(Enabled(), "110011000");
  Click("1001");
  EXPECT_TRUE(m_page->IsEditMode());
  // The exact opposite of the string before it. The list is locked as well, so the selection
  // cannot move to another rule during an edit.
  EXPECT_EQ(Enabled(), "001100111");
  Click("1008");
  EXPECT_FALSE(m_page->IsEditMode());
  EXPECT_EQ(Enabled(), "110011000");
  // The kind's own fields follow the mode too.
  for (const char* id : {"1041", "1013", "1028", "1042", "1045"})
    EXPECT_FALSE(m_page->findChild<QWidget*>(QString::fromLatin1(id))->isEnabled()) << id;
  // Add opens the same fields as Edit, even though the fresh rule is not in the list.
  Click("1003");
  for (const char* id : {"1041", "1013", "1028", "1042", "1045"})
    EXPECT_TRUE(m_page->findChild<QWidget*>(QString::fromLatin1(id))->isEnabled()) << id;
}

TEST_F(CtrlPage, AddSaveAppendsAndSelectsAddCancelShowsTheSelectionAgain) {
  m_core.Add(KIND_PROCESS, "first", "cmd1");
  m_core.Add(KIND_PROCESS, "second", "cmd2");
  Make();
  Select(0);
  Click("1003");
  // A fresh rule is shown: empty fields, count 1.
  EXPECT_EQ(Get<QComboBox>("1013")->currentText(), "");
  EXPECT_EQ(Get<QLineEdit>("1043")->text(), "1");
  // This text must reach neither the core nor the display: after Cancel the selected rule "first"
  // is shown again and the core still holds two rules.
  TypeInto(Get<QComboBox>("1013"), "never saved");
  Click("1008");
  EXPECT_EQ(Get<QComboBox>("1013")->currentText(), "first");
  EXPECT_EQ(m_core.m_rules.size(), 2u);

  Click("1003");
  TypeInto(Get<QComboBox>("1013"), "third");
  TypeInto(Get<QLineEdit>("1042"), "/bin/true %NAME%");
  // The row chosen in the box comes back as the saved rule's m_nType.
  Get<QComboBox>("1041")->setCurrentIndex(1);
  Click("1007");
  ASSERT_EQ(m_core.m_rules.size(), 3u);
  const CTriggerRule& added = *m_core.m_rules.back();
  EXPECT_EQ(added.m_nKind, KIND_PROCESS);
  EXPECT_EQ(added.m_strField[0], "third");
  EXPECT_EQ(added.m_strCommand, "/bin/true %NAME%");
  EXPECT_EQ(added.m_nType, 1);
  EXPECT_EQ(added.m_nTriggerCount, 1u);
  EXPECT_EQ(added.m_bLoadedAllUsers, 0);
  EXPECT_EQ(List()->count(), 3);
  EXPECT_EQ(List()->currentRow(), 2);
  // The page hands out the stored rule itself, not a copy, so the addresses can be compared.
  EXPECT_EQ(m_page->SelectedRule(), &added);
  EXPECT_FALSE(m_page->IsEditMode());
}

TEST_F(CtrlPage, EditSaveChangesTheRuleInPlaceAndCancelDiscards) {
  // The reference is taken before the page exists. Seeing the new text through it after Save shows
  // that the stored rule was written to, not swapped for another one.
  CTriggerRule& rule = m_core.Add(KIND_PROCESS, "old", "cmd");
  m_core.Add(KIND_PROCESS, "next", "cmd");
  Make();
  Select(0);
  Click("1001");
  TypeInto(Get<QComboBox>("1013"), "edited but cancelled");
  Click("1008");
  EXPECT_EQ(rule.m_strField[0], "old");
  EXPECT_EQ(Get<QComboBox>("1013")->currentText(), "old");

  Click("1001");
  TypeInto(Get<QComboBox>("1013"), "new");
  Click("1007");
  EXPECT_EQ(rule.m_strField[0], "new");
  EXPECT_EQ(List()->item(0)->text(), "new");
  EXPECT_EQ(List()->currentRow(), 0);
  // Still two rules: saving an edit appends nothing, unlike saving after Add.
  EXPECT_EQ(m_core.m_rules.size(), 2u);
}

TEST_F(CtrlPage, DeleteMarksTheRuleAndTakesItOffTheList) {
  m_core.Add(KIND_PROCESS, "a");
  CTriggerRule& b = m_core.Add(KIND_PROCESS, "b");
  Make();
  Select(1);
  Click("1009");
  EXPECT_EQ(b.m_bDeleted, 1);
  ASSERT_EQ(List()->count(), 1);
  EXPECT_EQ(List()->item(0)->text(), "a");
  EXPECT_EQ(m_core.m_rules.size(), 2u);  // in memory until the next load
  EXPECT_EQ(Enabled(), "010001000");
  // Nothing is selected now: the fields show a fresh rule, not the one gone.
  EXPECT_EQ(Get<QComboBox>("1013")->currentText(), "");
  EXPECT_EQ(Get<QLineEdit>("1042")->text(), "");
}

// A new rule cancelled with nothing selected leaves empty fields, not what
// was typed.
TEST_F(CtrlPage, CancelWithNothingSelectedClearsTheFields) {
  m_core.Add(KIND_PROCESS, "a", "cmd");
  Make();
  Click("1003");
  TypeInto(Get<QComboBox>("1013"), "thrown away");
  TypeInto(Get<QLineEdit>("1042"), "never run");
  TypeInto(Get<QLineEdit>("1043"), "5");
  Click("1008");
  EXPECT_EQ(Get<QComboBox>("1013")->currentText(), "");
  EXPECT_EQ(Get<QLineEdit>("1042")->text(), "");
  EXPECT_EQ(Get<QLineEdit>("1043")->text(), "1");
  EXPECT_EQ(m_core.m_rules.size(), 1u);
}

TEST_F(CtrlPage, CountTypedAndByTheArrows) {
  CTriggerRule& rule = m_core.Add(KIND_PROCESS, "a");
  Make();
  Select(0);
  Click("1001");
  QLineEdit* count = Get<QLineEdit>("1043");
  auto* arrows = Get<CUpDown>("1040");
  TypeInto(count, "12x3");  // the box takes digits only
  EXPECT_EQ(count->text(), "123");
  EXPECT_EQ(m_page->Count(), 123);
  QTest::mouseClick(arrows->UpButton(), Qt::LeftButton);
  EXPECT_EQ(count->text(), "124");
  QTest::keyClick(arrows, Qt::Key_Down);
  QTest::keyClick(arrows, Qt::Key_Down);
  EXPECT_EQ(count->text(), "122");
  // Never below 1 through the arrows; a typed 0 stays 0 until they move it.
  TypeInto(count, "0");
  EXPECT_EQ(m_page->Count(), 0);
  // One down from 0 would be -1, and the lower limit lifts it to 1, so this click on the down
  // arrow raises the count.
  QTest::mouseClick(arrows->DownButton(), Qt::LeftButton);
  EXPECT_EQ(count->text(), "1");
  QTest::mouseClick(arrows->DownButton(), Qt::LeftButton);
  EXPECT_EQ(count->text(), "1");
  QTest::mouseClick(arrows->UpButton(), Qt::LeftButton);
  // More digits than an int holds read as the largest count, not garbage.
  TypeInto(count, "99999999999999999999");
  // The typed value has twenty digits; reading it stops at the top of a 32-bit int.
  EXPECT_EQ(m_page->Count(), 2147483647);
  TypeInto(count, "7");
  Click("1007");
  // Only the value in the box at Save reaches the rule; the counts typed and clicked before it
  // leave no trace.
  EXPECT_EQ(rule.m_nTriggerCount, 7u);
  // The arrows do nothing in view mode.
  QTest::mouseClick(arrows->UpButton(), Qt::LeftButton);
  EXPECT_EQ(count->text(), "7");
}

TEST_F(CtrlPage, AllUsersBoxForAnAdministratorAndForAUser) {
  struct Case {
    bool admin;
    bool boxEnabled;
  };
  // Each round starts from an empty rule store and a new page, with the administrator flag set
  // before the page is built.
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    m_core.m_rules.clear();
    m_core.m_bIsAdmin = c.admin;
    Make();
    Click("1003");
    EXPECT_EQ(Get<QCheckBox>("1044")->isEnabled(), c.boxEnabled) << c.admin;
    TypeInto(Get<QComboBox>("1013"), "p");
    TypeInto(Get<QLineEdit>("1042"), "cmd");
    // Clicked only where it is enabled, so a plain user's rule is saved with the box as it came,
    // which is off.
    if (c.boxEnabled) QTest::mouseClick(Get<QCheckBox>("1044"), Qt::LeftButton);
    Click("1007");
    ASSERT_EQ(m_core.m_rules.size(), 1u);
    EXPECT_EQ(m_core.m_rules[0]->m_bAllUsers, c.admin ? 1 : 0);
    // After Save the page shows the stored rule again, so this reads the saved flag back through
    // the display.
    EXPECT_TRUE(Get<QCheckBox>("1044")->isChecked() == c.admin);
  }
}

TEST_F(CtrlPage, AUserMayNotChangeAnAllUsersRule) {
  // The last argument makes this an all-users rule, as the checked box below confirms.
  CTriggerRule& rule = m_core.Add(KIND_PROCESS, "machine wide", "cmd", 1);
  m_core.m_bIsAdmin = false;
  Make();
  Select(0);
  EXPECT_TRUE(Get<QCheckBox>("1044")->isChecked());
  // Edit mode opens for a plain user as well; the refusal comes only at Save.
  Click("1001");
  EXPECT_FALSE(Get<QCheckBox>("1044")->isEnabled());
  TypeInto(Get<QComboBox>("1013"), "changed");
  // Must be in place before the click, because the message box appears while that click is being
  // handled.
  CBoxAnswerer answerer;
  Click("1007");
  ASSERT_EQ(answerer.SeenBoxes().size(), 1u);
  EXPECT_EQ(answerer.SeenBoxes()[0].title, "Orvane");
  EXPECT_EQ(answerer.SeenBoxes()[0].text, "You are not allowed to edit this rule");
  EXPECT_EQ(rule.m_strField[0], "machine wide");
  EXPECT_EQ(rule.m_bAllUsers, 1);
  // A refused save ends like Cancel: back in view mode, with the typed text dropped and the stored
  // one shown.
  EXPECT_FALSE(m_page->IsEditMode());
  EXPECT_EQ(Get<QComboBox>("1013")->currentText(), "machine wide");
}

}  // namespace

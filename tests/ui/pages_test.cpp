// The kind pages over real settings files: a rule made on each page and
// saved gives exactly its kind's keys and option bits; a rule read from a
// file shows every field as stored, and saving it again unchanged changes
// no byte; the name lists fill from the kind's manager without holding up
// the page (running processes, a source that is slow or absent, pairs of
// USB names and ids, event sources per log); and bad input on the pages is
// refused with a message, storing nothing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/event.h"
#include "platform/process.h"
#include "tests/support/testfiles.h"
#include "tests/ui/uitest.h"
#include "ui/allcontrolssheet.h"
#include "ui/eventlogctrlpage.h"
#include "ui/folderctrlpage.h"
#include "ui/genericctrlpage.h"
#include "ui/updown.h"
#include "wmi/processmgr.h"
#include "wmi/wmiconnection.h"

namespace {

// An editable combo box keeps its text in an inner line edit, so that one is returned. Anything
// else is cast to QLineEdit unchecked, so the id must name a combo box or a line edit.
QLineEdit* EditOf(QWidget* page, const char* id) {
  QWidget* w = Get<QWidget>(page, id);
  if (auto* c = qobject_cast<QComboBox*>(w)) return c->lineEdit();
  return static_cast<QLineEdit*>(w);
}

// Replaces what the field holds. The text goes in key by key, so the field's validator and edit
// signals take part as they do for a user; setText would go past the validator.
void Type(QWidget* page, const char* id, const QString& text) {
  QLineEdit* e = EditOf(page, id);
  e->clear();
  QTest::keyClicks(e, text);
}

// Near the left edge: a check box stretched by its layout answers clicks
// on its box and text only.
void Click(QWidget* page, const char* id) {
  QAbstractButton* b = Get<QAbstractButton>(page, id);
  // The x offset is 8 pixels at most: a box 300 wide is clicked at 8, one only 10 wide at 5, so
  // the point stays inside small buttons too.
  QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(std::min(8, b->width() / 2), b->height() / 2));
}

void Choose(QWidget* page, const char* id, int index) {
  auto* combo = Get<QComboBox>(page, id);
  // setCurrentIndex does not send activated, and it sends currentIndexChanged only when the index
  // differs. Sending activated by hand makes a second choice of the same entry count as well.
  combo->setCurrentIndex(index);
  Q_EMIT combo->activated(index);  // what a choice from the drop-down sends
}

// Returns what a control shows, whatever its type. Labels have to be told apart before the last
// line, because the cast to QLineEdit there is not checked.
std::string Text(QWidget* page, const char* id) {
  QWidget* w = Get<QWidget>(page, id);
  if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText().toStdString();
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
  return static_cast<QLineEdit*>(w)->text().toStdString();
}

// Goes through QAbstractButton, so check boxes and radio buttons can be asked alike.
bool Checked(QWidget* page, const char* id) { return Get<QAbstractButton>(page, id)->isChecked(); }

// The per-user file that the rules below give, section by section, as the
// rule sections are written. "@ROOT@" stands for the test's folder.
const char kExpected[] =
    "[WLAN]\n"
    "Name1=\"Office.*\"\n"
    "EnterCommand1=/usr/local/bin/mount-shares\n"
    "unused1=\n"
    "Option1=4096\n"
    "Type1=1\n"
    "TriggerCount1=1\n"
    "[PROCESS]\n"
    "Name1=\" firefox-esr\"\n"
    "EnterCommand1=/usr/bin/logger \"%NAME% %PID%\"\n"
    "unused1=\n"
    "Option1=0\n"
    "Type1=3\n"
    "TriggerCount1=3\n"
    "[USBDEVICE]\n"
    "Name1=\"USB\\\\VID_0781.*\"\n"
    "EnterCommand1=/usr/local/bin/backup %DEVICEID%\n"
    "unused1=\n"
    "Option1=6144\n"
    "Type1=1\n"
    "TriggerCount1=1\n"
    "[FOLDER]\n"
    "FolderName1=\"@ROOT@\"\n"
    "Filter1=\"*.pdf;*.txt\"\n"
    "ModCommand1=/usr/local/bin/sort \"%FILE1%\"\n"
    "unused1=0\n"
    "Option1=501\n"
    "TriggerCount1=1\n"
    "[EVENTLOG]\n"
    "LogFile1=\"System\"\n"
    "EventSource1=\"sshd\"\n"
    "EventType1=\"Error\"\n"
    "Description1=\"Failed password.*\"\n"
    "EventID1=\"4\"\n"
    "Command1=/usr/local/bin/alert %MESSAGE%\n"
    "Option1=32768\n"
    "TriggerCount1=2\n"
    "[SERVICE]\n"
    "Name1=\"cups\"\n"
    "EnterCommand1=/usr/bin/logger cups %STATE%\n"
    "unused1=\n"
    "Option1=0\n"
    "Type1=1\n"
    "TriggerCount1=1\n"
    "[GENERAL]\n"
    "FileVersion=2\n";

std::string Expected(const CUiCore& core) {
  std::string text = kExpected;
  // The 6 is the length of "@ROOT@". The mark stands once in the text and has to be there, since
  // replace throws when given npos as its position.
  text.replace(text.find("@ROOT@"), 6, core.Root());
  return text;
}

// Fills one page the way a user would, for the rule of kExpected.
void MakeRule(CCtrlPage* page, const CUiCore& core) {
  // 1003 starts a new rule and puts the page in edit mode. Each case below must set just what its
  // section of kExpected holds; fields left alone are expected with the page's starting values.
  Click(page, "1003");
  auto* up = Get<CUpDown>(page, "1040");
  switch (page->Kind()) {
    case KIND_WLAN:
      Choose(page, "1041", 1);
      Type(page, "1013", "Office.*");
      // This tick accounts for Option1=4096. The USB case ticks 1026 as well and expects 6144, so
      // that box adds 2048.
      Click(page, "1028");
      Type(page, "1042", "/usr/local/bin/mount-shares");
      break;
    case KIND_PROCESS:
      Choose(page, "1041", 3);
      // The leading blank is part of the name and must come through saving, which is why kExpected
      // has it inside the quotes.
      Type(page, "1013", " firefox-esr");
      Type(page, "1042", "/usr/bin/logger \"%NAME% %PID%\"");
      // Two steps up from the starting count of 1 give the expected TriggerCount1=3. The event-log
      // case types its count into 1043 instead, so both ways of setting it are used.
      QTest::mouseClick(up->UpButton(), Qt::LeftButton);
      QTest::mouseClick(up->UpButton(), Qt::LeftButton);
      break;
    case KIND_USBDEVICE:
      Choose(page, "1041", 1);
      Type(page, "1013", "USB\\\\VID_0781.*");
      Click(page, "1028");
      Click(page, "1026");
      Type(page, "1042", "/usr/local/bin/backup %DEVICEID%");
      break;
    case KIND_FOLDER:
      Type(page, "1004", QString::fromStdString(core.Root()));
      Type(page, "1005", "*.pdf;*.txt");
      Click(page, "1015");
      // A click toggles, so these boxes must be clear in a new rule. With 1015 that makes seven
      // ticked controls for Option1=501, which is 256+128+64+32+16+4+1; the stored-rule test reads
      // 501 back as the same seven.
      for (const char* box : {"1035", "1036", "1039", "1020", "1026", "1053"}) Click(page, box);
      Type(page, "1006", "/usr/local/bin/sort \"%FILE1%\"");
      break;
    case KIND_EVENTLOG:
      // The log and the event type are stored as their texts, not as positions: entry 3 here gives
      // LogFile1="System" and entry 3 of 1061 gives EventType1="Error". For 1041 on other pages
      // the position itself is stored as Type1.
      Choose(page, "1049", 3);
      Type(page, "1057", "sshd");
      Choose(page, "1061", 3);
      Type(page, "1047", "4");
      Type(page, "1046", "Failed password.*");
      Type(page, "1042", "/usr/local/bin/alert %MESSAGE%");
      Type(page, "1043", "2");
      break;
    case KIND_SERVICE:
      Choose(page, "1041", 1);
      Type(page, "1013", "cups");
      Type(page, "1042", "/usr/bin/logger cups %STATE%");
      break;
  }
  // A page that refuses its input stays in edit mode, so having left it shows that the save was
  // accepted.
  Click(page, "1007");
  EXPECT_FALSE(page->IsEditMode()) << page->Kind();
}

TEST(Pages, ARuleMadeOnEachPageGivesExactlyItsKeys) {
  CUiCore core;
  CAllControlsSheet sheet(&core, QStringLiteral("Orvane Settings"));
  sheet.show();
  // Rules are made in tab order, where USB comes before processes and services before the event
  // log. The expected file has these pairs the other way round, so its section order cannot come
  // from the order of making.
  for (int tab = 0; tab < kAdvancedTab; ++tab) MakeRule(sheet.Page(tab), core);
  ASSERT_EQ(core.m_rules.size(), 6u);
  core.ApplySettings(true);
  EXPECT_EQ(ReadFileBytes(core.UserIni()), Expected(core));
}

// What each page shows of the stored rule: (control, text or "checked"/"clear").
struct CShown {
  // The position of the page in the sheet, as Page() takes it; this is not the KIND_ value.
  int tab;
  // "checked" and "clear" are reserved words here: they make the test read a button's state, so no
  // text field can be expected to show either of them.
  std::vector<std::pair<const char*, std::string>> fields;
};

TEST(Pages, AStoredRuleShowsEveryFieldAndSavesBackUnchanged) {
  CUiCore core;
  const std::string stored = Expected(core);
  // The file must be written before LoadSettings, and the sheet made after it, so that the pages
  // open on the stored rules.
  WriteFileBytes(core.UserIni(), stored);
  core.LoadSettings();
  CAllControlsSheet sheet(&core, QStringLiteral("Orvane Settings"));
  sheet.show();
  // The same stored number reads differently on each page: Type1=1 is "Disconnect from a WLAN",
  // "Removed" or "Stop", and 3 on the process page is "Use all available CPU".
  const CShown shown[] = {
      {0, {{"1041", "Disconnect from a WLAN"}, {"1013", "Office.*"}, {"1028", "checked"}, {"1042", "/usr/local/bin/mount-shares"}, {"1043", "1"}}},
      {1, {{"1041", "Removed"}, {"1013", "USB\\\\VID_0781.*"}, {"1028", "checked"}, {"1026", "checked"}, {"1042", "/usr/local/bin/backup %DEVICEID%"}}},
      {2, {{"1041", "Use all available CPU"}, {"1013", " firefox-esr"}, {"1028", "clear"}, {"1042", "/usr/bin/logger \"%NAME% %PID%\""}, {"1043", "3"}}},
      {3, {{"1004", core.Root()}, {"1005", "*.pdf;*.txt"}, {"1006", "/usr/local/bin/sort \"%FILE1%\""}, {"1015", "checked"}, {"1014", "clear"},
           {"1035", "checked"}, {"1037", "clear"}, {"1036", "checked"}, {"1038", "clear"}, {"1039", "checked"},
           {"1020", "checked"}, {"1026", "checked"}, {"1053", "checked"}}},
      {4, {{"1041", "Stop"}, {"1013", "cups"}, {"1042", "/usr/bin/logger cups %STATE%"}, {"1044", "clear"}}},
      {5, {{"1049", "System"}, {"1057", "sshd"}, {"1061", "Error"}, {"1047", "4"}, {"1046", "Failed password.*"},
           {"1042", "/usr/local/bin/alert %MESSAGE%"}, {"1043", "2"}}},
  };
  for (const CShown& s : shown) {
    CCtrlPage* page = sheet.Page(s.tab);
    auto* list = Get<QListWidget>(page, "1002");
    // The file holds one rule of each kind, so a second row would mean that a page lists another
    // kind's rule.
    ASSERT_EQ(list->count(), 1) << s.tab;
    // Selecting the row fills the fields. They are compared before Edit is clicked, so what is
    // checked is the plain display of the stored rule.
    list->setCurrentRow(0);
    for (const auto& [id, want] : s.fields) {
      if (want == "checked" || want == "clear") EXPECT_EQ(Checked(page, id), want == "checked") << s.tab << " " << id;
      else EXPECT_EQ(Text(page, id), want) << s.tab << " " << id;
    }
    // Through the page and back: Edit, Save with nothing changed.
    Click(page, "1001");
    Click(page, "1007");
  }
  // The row text joins log, source, type and id; the description is not part of it.
  EXPECT_EQ(Get<QListWidget>(sheet.Page(5), "1002")->item(0)->text(), "System - sshd - Error - id: 4");
  core.ApplySettings(true);
  EXPECT_EQ(ReadFileBytes(core.UserIni()), stored);
}

TEST(Pages, BytesThatAreNotUtf8SurviveShowingAndSaving) {
  CUiCore core;
  // None of these bytes is valid UTF-8 where it stands: \xe9 is followed by a blank, \xff never
  // occurs in UTF-8, \xc3 needs a continuation byte and \x28 is none, and \xe4 is followed by a
  // plain letter. They cover a name, a command and a key that the page test above finds in no
  // field.
  WriteFileBytes(core.UserIni(), "[GENERAL]\nFileVersion=2\n[WLAN]\nName1=\"caf\xe9 \xff\"\n"
                                 "EnterCommand1=/bin/echo \xc3\x28 %NAME%\nunused1=n\xe4me\n");
  core.LoadSettings();
  core.ApplySettings(true);  // the file in the form a save writes (this core signs nothing)
  // The baseline is the program's own output, not the text above, which leaves out keys and puts
  // [GENERAL] first. Any later difference then comes from the page.
  const std::string stored = ReadFileBytes(core.UserIni());
  // Without this check, bytes lost in the first save would be missing from both sides of the final
  // comparison and go unnoticed.
  ASSERT_NE(stored.find("caf\xe9 \xff"), std::string::npos);
  // Loading again replaces the rules instead of adding to them, as the single row asserted below
  // shows.
  core.LoadSettings();
  CAllControlsSheet sheet(&core, QStringLiteral("Orvane Settings"));
  sheet.show();
  CCtrlPage* page = sheet.Page(0);
  auto* list = Get<QListWidget>(page, "1002");
  ASSERT_EQ(list->count(), 1);
  list->setCurrentRow(0);
  Click(page, "1001");  // Edit
  Click(page, "1007");  // Save, nothing changed
  core.ApplySettings(true);
  EXPECT_EQ(ReadFileBytes(core.UserIni()), stored);
}

TEST(Pages, EventLogListTextAndItsOptionBit) {
  CUiCore core;
  // A rule with no log, source, type or id is listed as "[no filter]".
  core.Add(KIND_EVENTLOG, "", "cmd");
  // The reference is read again after the save, so the test relies on the page changing this rule
  // in place and not putting a new one there.
  CTriggerRule& noSource = core.Add(KIND_EVENTLOG, "System", "cmd");
  noSource.m_strField[2] = "Error";
  noSource.m_strField[4] = "7";
  // Bits that the save must not carry over: afterwards the whole option value has to be 0x8000,
  // the 32768 that kExpected shows for an event-log rule.
  noSource.m_nOption = 0x1000 | 0x20;
  CEventLogCtrlPage page(&core);
  auto* list = Get<QListWidget>(&page, "1002");
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->item(0)->text(), "[no filter]");
  // An empty source keeps its place between the dashes, hence the two blanks.
  EXPECT_EQ(list->item(1)->text(), "System -  - Error - id: 7");
  list->setCurrentRow(1);
  Click(&page, "1001");
  // The keys go straight to the edit, without the clearing that Type does, so they add to the
  // stored "7": the x is refused and the 9 gives "79".
  QTest::keyClicks(EditOf(&page, "1047"), "x9");  // digits only
  EXPECT_EQ(Text(&page, "1047"), "79");
  Click(&page, "1007");
  EXPECT_EQ(noSource.m_nOption, 0x8000);
  EXPECT_EQ(noSource.m_strField[4], "79");
}

// A manager whose names come from a peer that may be slow: EnumerateNames
// returns once the test lets it.
class CPeerNames : public CTriggerMgr {
 public:
  CPeerNames(COrvaneCore* core, std::vector<std::wstring> names) : CTriggerMgr(core), m_names(std::move(names)) {}
  bool StartListening() override { return true; }
  bool ChangeHandler(int, CEventPayload*) override { return false; }
  std::vector<std::wstring> EnumerateNames() override {
    // Blocks the thread that asks for the names. The test below works a page during this wait,
    // which would hang if the page asked on the user interface thread.
    m_release.Wait(-1);
    return m_names;
  }
  // Manual reset keeps the event set, so a test may release it before the page exists and each
  // later call returns at once.
  CEvent m_release{CEvent::Reset::Manual};
  std::vector<std::wstring> m_names;
};

TEST(Pages, ASlowSourceLeavesThePageUsableAndAnAbsentOneSaysSo) {
  CUiCore core;
  auto slow = std::make_unique<CPeerNames>(&core, std::vector<std::wstring>{L"nginx", L"cron"});
  // The core takes ownership in the next line; this pointer stays good only while the manager
  // remains in m_managers.
  CPeerNames* peer = slow.get();
  core.m_managers[KIND_SERVICE] = std::move(slow);
  CGenericCtrlPage page(&core, KIND_SERVICE);
  page.show();
  // Cannot depend on timing, since the names are held back until m_release is set below.
  EXPECT_FALSE(page.NamesArrived());
  EXPECT_EQ(EditOf(&page, "1013")->placeholderText(), "Looking for names...");
  // The page works while the source has not answered.
  Click(&page, "1003");
  Type(&page, "1013", "typed");
  Type(&page, "1042", "cmd");
  Click(&page, "1007");
  EXPECT_EQ(core.m_rules.size(), 1u);
  // Opens the saved rule again, so that the names arrive while a text is being edited.
  Click(&page, "1001");
  peer->m_release.Set();
  ASSERT_TRUE(WaitFor([&] { return page.NamesArrived(); }));
  auto* names = Get<QComboBox>(&page, "1013");
  ASSERT_EQ(names->count(), 2);
  EXPECT_EQ(names->itemText(0), "cron");  // sorted
  EXPECT_EQ(names->itemText(1), "nginx");
  // The first entry added to an empty combo box can become the current one and overwrite the edit,
  // so the fill has to keep the typed text.
  EXPECT_EQ(names->currentText(), "typed");  // what was being edited stays
  Click(&page, "1008");

  // No manager (no peer at all): an empty list that says so.
  CGenericCtrlPage wlan(&core, KIND_WLAN);
  // A missing manager still counts as an answer, so waiting for the names ends here too.
  ASSERT_TRUE(WaitFor([&] { return wlan.NamesArrived(); }));
  EXPECT_EQ(Get<QComboBox>(&wlan, "1013")->count(), 0);
  EXPECT_EQ(EditOf(&wlan, "1013")->placeholderText(), "No names found: type the name");
}

TEST(Pages, RunningProcessesAreOffered) {
  CUiCore core;
  CWmiConnection wmi;
  ASSERT_TRUE(wmi.ConnectWmi(&core));
  // The manager works on the connection, so it is made after ConnectWmi and removed before
  // Disconnect at the end.
  core.m_managers[KIND_PROCESS] = std::make_unique<CProcessMgr>(&core, &wmi);
  const std::string name = "orvpage" + std::to_string(getpid());
  const std::string copy = core.Root() + "/" + name;
  // A copy of sleep under a name with this test's pid gives a process that can be told from others
  // in the list.
  std::filesystem::copy_file("/bin/sleep", copy);
  CSpawnRequest request;
  // The 30 seconds also end the child by itself if an assertion leaves the test before the kill.
  request.argv = {copy, "30"};
  const pid_t child = SpawnChild(request);
  ASSERT_GT(child, 0);
  // Listed once it runs the copy.
  ASSERT_TRUE(WaitFor([&] {
    std::error_code ec;
    // Until the child has run exec, the link still names the test program. A failed read gives an
    // empty path, which does not match either, so the wait goes on.
    return std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == copy;
  }));
  {
    CGenericCtrlPage page(&core, KIND_PROCESS);
    ASSERT_TRUE(WaitFor([&] { return page.NamesArrived(); }));
    EXPECT_GE(Get<QComboBox>(&page, "1013")->findText(QString::fromStdString(name)), 0);
  }
  // The page is gone by now, as its block has ended. The waitpid after the kill collects the child
  // so that no zombie stays behind.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  core.m_managers[KIND_PROCESS].reset();
  wmi.Disconnect();
}

TEST(Pages, UsbEntriesGiveTheNameOrTheId) {
  CUiCore core;
  // A USB entry arrives as one string, name, separator and id. The page shows both parts joined by
  // " - " but puts only one of them in the field.
  auto usb = std::make_unique<CPeerNames>(
      &core, std::vector<std::wstring>{std::wstring(L"Cruzer Blade") + kEnumeratedPairSeparator +
                                       L"USB\\\\VID_0781&PID_5567\\\\4C53"});
  usb->m_release.Set();
  core.m_managers[KIND_USBDEVICE] = std::move(usb);
  CGenericCtrlPage page(&core, KIND_USBDEVICE);
  ASSERT_TRUE(WaitFor([&] { return page.NamesArrived(); }));
  // Control ids have a meaning only within their page: 1047 is the last-event line here and the
  // event id field on the event-log page.
  EXPECT_EQ(Text(&page, "1047"), "Last event: none.");
  Click(&page, "1003");
  auto* names = Get<QComboBox>(&page, "1013");
  ASSERT_EQ(names->count(), 1);
  EXPECT_EQ(names->itemText(0), "Cruzer Blade - USB\\\\VID_0781&PID_5567\\\\4C53");
  Choose(&page, "1013", 0);
  EXPECT_EQ(Text(&page, "1013"), "Cruzer Blade");
  Click(&page, "1026");
  // The same entry is chosen a second time; with 1026 ticked it now gives the id.
  Choose(&page, "1013", 0);
  EXPECT_EQ(Text(&page, "1013"), "USB\\\\VID_0781&PID_5567\\\\4C53");
  // The second argument selects the wording: 0 reads as inserted, 1 as removed.
  page.ShowLastUsbEvent(QStringLiteral("Cruzer Blade - USB\\\\VID_0781&PID_5567\\\\4C53"), 0);
  EXPECT_EQ(Text(&page, "1047"), "Last event: Cruzer Blade - USB\\\\VID_0781&PID_5567\\\\4C53 inserted");

  // A double click on the line offers its id (the box is ticked) for the
  // name field; only in edit mode.
  Type(&page, "1013", "other");
  {
    // Must exist before the double click, because the message box is modal and the click would not
    // return until it is answered. The block ends it before the next answerer is made.
    CBoxAnswerer answerer(QMessageBox::Ok);
    QTest::mouseDClick(Get<QLabel>(&page, "1047"), Qt::LeftButton);
    ASSERT_EQ(answerer.SeenBoxes().size(), 1u);
    EXPECT_EQ(answerer.SeenBoxes()[0].text,
              "Click OK to copy 'USB\\\\VID_0781&PID_5567\\\\4C53' into the USB device &name/id field");
  }
  EXPECT_EQ(Text(&page, "1013"), "USB\\\\VID_0781&PID_5567\\\\4C53");
  Click(&page, "1008");
  // 1008 has just left edit mode, so the same double click must bring up no box.
  CBoxAnswerer none;
  QTest::mouseDClick(Get<QLabel>(&page, "1047"), Qt::LeftButton);
  EXPECT_TRUE(none.SeenBoxes().empty());
  page.ShowLastUsbEvent(QStringLiteral("Cruzer Blade - USB\\\\VID_0781&PID_5567\\\\4C53"), 1);
  EXPECT_EQ(Text(&page, "1047"), "Last event: Cruzer Blade - USB\\\\VID_0781&PID_5567\\\\4C53 removed.");
}

TEST(Pages, EventSourcesFollowTheChosenLog) {
  CUiCore core;
  // Each entry is a source, a tab and the log it belongs to; the page filters on the part after
  // the tab.
  auto sources = std::make_unique<CPeerNames>(
      &core, std::vector<std::wstring>{L"sshd\tSecurity", L"kernel\tSystem", L"sudo\tSecurity", L"myapp\tApplication"});
  sources->m_release.Set();
  core.m_managers[KIND_EVENTLOG] = std::move(sources);
  CEventLogCtrlPage page(&core);
  ASSERT_TRUE(WaitFor([&] { return page.SourcesArrived(); }));
  Click(&page, "1003");
  auto* source = Get<QComboBox>(&page, "1057");
  auto items = [&] {
    QStringList out;
    for (int i = 0; i < source->count(); ++i) out << source->itemText(i);
    return out;
  };
  // The sources stay in the manager's order, unlike the names on the generic page, which are
  // sorted.
  EXPECT_EQ(items(), QStringList({"sshd", "kernel", "sudo", "myapp"}));  // the empty log: every source
  Choose(&page, "1049", 2);  // Security
  ASSERT_TRUE(WaitFor([&] { return items() == QStringList({"sshd", "sudo"}); }));
  // Typing a log by hand does not refill.
  Type(&page, "1049", "System");
  // Lets a queued refill run first; otherwise the check below could pass only because the refill
  // was still waiting.
  QCoreApplication::processEvents();
  EXPECT_EQ(items(), QStringList({"sshd", "sudo"}));
}

// Bad input on a page: each is refused with a message, the page stays in
// edit mode, and nothing is stored.
TEST(Pages, BadInputIsRefusedAndNothingIsStored) {
  struct Case {
    const char* what;
    int kind;
    std::function<void(QWidget*)> fill;
    const char* message;  // start of the message; null: accepted
  };
  const std::string longText(2000, 'a');
  const QString wide = QString(700, QChar(0xE9));  // 1,400 bytes in 700 characters
  const Case cases[] = {
      {"invalid regex", KIND_PROCESS,
       [](QWidget* p) {
         Type(p, "1013", "ab(cd");
         Click(p, "1028");
         Type(p, "1042", "cmd");
       },
       "The regular expression does not compile: error 3 at position 5."},
      {"empty command", KIND_SERVICE, [](QWidget* p) { Type(p, "1013", "cups"); }, "Please enter the command to run."},
      {"empty name", KIND_WLAN, [](QWidget* p) { Type(p, "1042", "cmd"); }, "Please enter the name to trigger on."},
      {"bad description", KIND_EVENTLOG,
       [](QWidget* p) {
         Type(p, "1046", "[]");
         Type(p, "1042", "cmd");
       },
       "The regular expression does not compile: error 6"},
      {"too long in bytes", KIND_PROCESS,
       [&](QWidget* p) {
         EditOf(p, "1013")->setText(wide);
         Type(p, "1042", "cmd");
       },
       "The name is too long: a setting holds at most 1023 bytes."},
      {"no operation", KIND_FOLDER,
       [](QWidget* p) {
         Type(p, "1004", "/tmp");
         Type(p, "1006", "cmd");
         Click(p, "1020");  // subfolders is no operation
       },
       "Please tick at least one file operation to trigger on."},
  };
  for (const Case& c : cases) {
    CUiCore core;
    std::unique_ptr<CCtrlPage> page;
    if (c.kind == KIND_EVENTLOG) page = std::make_unique<CEventLogCtrlPage>(&core);
    else if (c.kind == KIND_FOLDER) page = std::make_unique<CFolderCtrlPage>(&core);
    else page = std::make_unique<CGenericCtrlPage>(&core, c.kind);
    page->show();
    Click(page.get(), "1003");
    c.fill(page.get());
    CBoxAnswerer answerer;
    Click(page.get(), "1007");
    ASSERT_EQ(answerer.SeenBoxes().size(), 1u) << c.what;
    EXPECT_TRUE(answerer.SeenBoxes()[0].text.startsWith(QString::fromLatin1(c.message)))
        << c.what << ": " << answerer.SeenBoxes()[0].text.toStdString();
    EXPECT_TRUE(core.m_rules.empty()) << c.what;
    EXPECT_TRUE(page->IsEditMode()) << c.what;
  }

  // Texts longer than a setting are cut where the box stops taking them,
  // and a count of 0 or 100000 is stored as typed.
  CUiCore core;
  CGenericCtrlPage page(&core, KIND_PROCESS);
  page.show();
  for (const char* count : {"0", "100000"}) {
    Click(&page, "1003");
    EditOf(&page, "1013")->setText(QString::fromStdString(longText));
    Type(&page, "1042", "cmd");
    Type(&page, "1043", count);
    Click(&page, "1007");
  }
  ASSERT_EQ(core.m_rules.size(), 2u);
  EXPECT_EQ(core.m_rules[0]->m_strField[0], std::string(1023, 'a'));
  EXPECT_EQ(core.m_rules[0]->m_nTriggerCount, 0u);
  EXPECT_EQ(core.m_rules[1]->m_nTriggerCount, 100000u);
  core.ApplySettings(true);
  const std::string file = ReadFileBytes(core.UserIni());
  EXPECT_NE(file.find("Name1=\"" + std::string(1023, 'a') + "\"\n"), std::string::npos);
  EXPECT_NE(file.find("TriggerCount2=100000\n"), std::string::npos);
}

TEST(Pages, LineBreaksPastedIntoAFieldBecomeBlanks) {
  CUiCore core;
  CGenericCtrlPage page(&core, KIND_PROCESS);
  page.show();
  Click(&page, "1003");
  Type(&page, "1013", "name");
  // Holds both a bare \n and a \r\n. The text is pasted because typed key clicks would not bring
  // line breaks in as text.
  QApplication::clipboard()->setText(QStringLiteral("/bin/echo one\ntwo\r\nthree"));
  EditOf(&page, "1042")->setFocus();
  EditOf(&page, "1042")->paste();
  Click(&page, "1007");
  ASSERT_EQ(core.m_rules.size(), 1u);
  const std::string command = core.m_rules[0]->m_strCommand;
  // The settings file has one key per line, so a break left in the command would cut it off there
  // and make a line of its own from the rest.
  EXPECT_EQ(command.find_first_of("\r\n"), std::string::npos) << command;
  // Only the start is compared, which leaves open how many blanks stand for each break.
  EXPECT_EQ(command.rfind("/bin/echo one", 0), 0u) << command;
  core.ApplySettings(true);
  core.LoadSettings();
  int found = 0;
  // Built-in rules are passed over, so the count covers only the rule saved here, read back with
  // the same command.
  for (const auto& r : core.m_rules)
    if (!r->m_bBuiltIn && r->m_strCommand == command) ++found;
  EXPECT_EQ(found, 1);
}

TEST(Pages, AFolderThatIsNotThereIsSavedOnlyWhenConfirmed) {
  for (const auto answer : {QMessageBox::No, QMessageBox::Yes}) {
    CUiCore core;
    CFolderCtrlPage page(&core);
    page.show();
    Click(&page, "1003");
    Type(&page, "1004", QString::fromStdString(core.Root() + "/not there"));
    Type(&page, "1006", "cmd");
    Click(&page, "1035");
    CBoxAnswerer answerer(answer);
    Click(&page, "1007");
    ASSERT_EQ(answerer.SeenBoxes().size(), 1u);
    EXPECT_TRUE(answerer.SeenBoxes()[0].text.startsWith("The folder \"" + QString::fromStdString(core.Root()) + "/not there\" does not exist."));
    EXPECT_EQ(core.m_rules.size(), answer == QMessageBox::Yes ? 1u : 0u);
    EXPECT_EQ(page.IsEditMode(), answer == QMessageBox::No);
  }
}

// The "..." buttons: the file dialog's choice replaces the command (its
// arguments too), the folder dialog's the folder; cancelling changes nothing.
TEST(Pages, BrowseButtonsFillTheirFields) {
  CUiCore core;
  const std::string program = core.Root() + "/my tool";
  WriteFileBytes(program, "#!/bin/sh\n");
  mkdir((core.Root() + "/watched").c_str(), 0755);
  // Each answer lives until its dialog has finished.
  auto browse = [](QWidget* page, const char* id, const std::string& choice) {
    CFileDialogAnswerer answer(choice);
    Click(page, id);
  };
  CGenericCtrlPage generic(&core, KIND_PROCESS);
  generic.show();
  Click(&generic, "1003");
  Type(&generic, "1042", "/bin/old --with args");
  browse(&generic, "1045", program);
  EXPECT_EQ(Text(&generic, "1042"), program);
  browse(&generic, "1045", "");
  EXPECT_EQ(Text(&generic, "1042"), program);

  CFolderCtrlPage folder(&core);
  folder.show();
  Click(&folder, "1003");
  Type(&folder, "1004", "/somewhere/else");
  browse(&folder, "1031", "");
  EXPECT_EQ(Text(&folder, "1004"), "/somewhere/else");
  browse(&folder, "1031", core.Root() + "/watched");
  EXPECT_EQ(Text(&folder, "1004"), core.Root() + "/watched");
  browse(&folder, "1030", program);
  EXPECT_EQ(Text(&folder, "1006"), program);
}

}  // namespace

namespace {

// Right under the operations the folder page says what a file that arrives
// by rename needs, and which options act on a completed new file.
TEST(Pages, TheFolderPageAdvisesNextToTheOperations) {
  CUiCore core;
  CFolderCtrlPage page(&core);
  page.show();
  auto* advice = Get<QLabel>(&page, "labelAdvice");
  const QString text = advice->text().simplified();
  for (const char* part : {"arrives by rename (downloads, rsync) needs Rename too",
                           "completed new file, tick Add + Modify, or Add + \xE2\x80\x9C" "Delay trigger until unlocked"})
    EXPECT_TRUE(text.contains(QString::fromUtf8(part))) << text.toStdString();
  auto top = [&](QWidget* w) { return w->mapTo(&page, QPoint(0, 0)); };
  QWidget* add = Get<QWidget>(&page, "1035");
  QWidget* rename = Get<QWidget>(&page, "1036");
  EXPECT_TRUE(advice->isVisible());
  EXPECT_EQ(top(advice).x(), top(add).x());
  EXPECT_GE(top(advice).y(), top(rename).y() + rename->height());
  EXPECT_LT(top(advice).y(), top(rename).y() + 2 * rename->height());
}

}  // namespace

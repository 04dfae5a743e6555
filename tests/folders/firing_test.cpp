// What a folder rule's firing writes, from the change on: the expanded
// command line, the log line that says what happened and its "Executing:"
// line, the notification with the time of day and the journal entry's
// fields. A table of changes, each taken both ways a change fires: as the
// main thread's CFolderEvent, and decided on the watcher's thread and logged
// by the main thread afterwards (also once the settings were loaded again
// in between, when the rule may be gone). The commands run (true).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "folders/foldermgr.h"
#include "tests/folders/tempdir.h"
#include "tests/folders/testcore.h"
#include "tests/support/firings.h"

namespace {

using namespace std::chrono_literals;

class FolderFiring : public testing::Test {
 protected:
  FolderFiring() {
    auto owned = std::make_unique<CJournalled<CFolderMgr>>(&core);
    owned->m_pLog = &log;
    mgr = owned.get();
    core.m_managers[KIND_FOLDER] = std::move(owned);
  }
  ~FolderFiring() override {
    core.m_managers[KIND_FOLDER].reset();
    for (int i = 0; i < 500 && core.m_reaper.Pending() > 0; ++i) std::this_thread::sleep_for(10ms);
  }

  CTriggerRule& AddRule(const std::string& folder, const std::string& command) {
    auto rule = std::make_unique<CTriggerRule>();
    rule->m_nKind = KIND_FOLDER;
    rule->m_strField[0] = folder;
    rule->m_nOption = OPT_FOLDER_ADD | OPT_FOLDER_DELETE | OPT_FOLDER_RENAME | OPT_FOLDER_MODIFY;
    rule->m_strCommand = command;
    rule->m_nNumber = int(core.m_rules.size()) + 1;
    core.m_rules.push_back(std::move(rule));
    ++core.m_nRuleCount[KIND_FOLDER];
    return *core.m_rules.back();
  }

  CTempDir logDir, dir;
  CActivityLog log;
  CFiringLog firings{log, logDir / "Orvane.log"};
  CTestCore core;
  CJournalled<CFolderMgr>* mgr = nullptr;
};

TEST_F(FolderFiring, EachWayWritesTheSameLines) {
  // A folder name with a blank and a byte that is not UTF-8, as a rule may
  // hold it.
  const std::string folder = dir.Path() + "/in box\xff";
  CTempDir::MakeDirs(folder);
  const std::wstring name = Utf8ToWide(folder);
  CTriggerRule& rule = AddRule(folder, "true %TYPE% \"%FILE1%\" [%file2%] %NAME% %FILES%");
  const struct {
    const wchar_t* operation;
    int bit;
    std::wstring file1, file2;
  } cases[] = {
      {L"ADD", OPT_FOLDER_ADD, name + L"/a b.txt", L""},
      {L"MODIFY", OPT_FOLDER_MODIFY, name + L"/%TYPE%.txt", L""},
      {L"RENAME", OPT_FOLDER_RENAME, name + L"/old", name + L"/new"},
      {L"DELETE", OPT_FOLDER_DELETE, name + L"/new", L""},
  };
  auto want = [&](const auto& c, int number) {
    const std::wstring line = std::wstring(L"true ") + c.operation + L" \"" + c.file1 + L"\" [" + c.file2 + L"] " +
                              name + L" %FILES%";
    return std::vector<CFiring>{{L"The file " + c.file1 + L" in " + name + L" was " + c.operation, line, true,
                                 FiringFields("FOLDER", number, line,
                                              {"ORVANE_NAME=" + WideToUtf8(name), "ORVANE_FILE1=" + WideToUtf8(c.file1),
                                               "ORVANE_FILE2=" + WideToUtf8(c.file2),
                                               "ORVANE_TYPE=" + WideToUtf8(c.operation)})}};
  };

  // The main thread's way (no start yet: the event's stamp is current).
  for (const auto& c : cases) {
    CFolderEvent event;
    event.m_strFile1 = c.file1;
    event.m_strFile2 = c.file2;
    event.m_strOperation = c.operation;
    event.m_pRule = &rule;
    EXPECT_TRUE(mgr->ChangeHandler(0, &event));
    firings.Expect(WideToUtf8(c.operation), *mgr, want(c, 1));
    rule.m_recentEvents = {};  // the next way sees the same paths afresh
  }

  // The watcher's thread's way.
  ASSERT_TRUE(mgr->StartListening());
  firings.Expect("start", *mgr, {}, L"Successfully added a watch on folder");
  ASSERT_EQ(mgr->WatchHandlers().size(), 1u);
  CFolderHandler& handler = *mgr->WatchHandlers()[0];
  for (const auto& c : cases) {
    ASSERT_TRUE(mgr->FireOnWatcherThread(handler, c.bit, c.operation, WideToUtf8(c.file1), WideToUtf8(c.file2)));
    EXPECT_EQ(mgr->FiringsDone(), 1u);
    firings.Expect("watcher " + WideToUtf8(c.operation), *mgr, want(c, 1));
  }

  // Decided before the settings were loaded again, logged after.
  const auto& c = cases[0];
  ASSERT_TRUE(mgr->FireOnWatcherThread(handler, c.bit, c.operation, WideToUtf8(c.file1 + L"2"), ""));
  ASSERT_TRUE(mgr->StartListening());
  EXPECT_EQ(mgr->FiringsDone(), 1u);
  auto again = c;
  again.file1 += L"2";
  firings.Expect("after a reload", *mgr, want(again, 1), L"Successfully added a watch on folder");
}

}  // namespace

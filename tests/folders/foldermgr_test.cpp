// CFolderMgr in-process against real directories: firing with the kind's
// placeholders, counts, repeats, retries with backoff, lost and recreated
// folders, the built-in reload, polled folders and a burst.
#include "folders/foldermgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "log/activitylog.h"
#include "engine/command.h"
#include "platform/textconv.h"
#include "platform/tickcount.h"
#include "recorder.h"
#include "tests/folders/tempdir.h"
#include "tests/folders/testcore.h"

namespace fs = std::filesystem;

namespace {

// Counts firings and keeps their values; the command still runs.
class CCountingMgr : public CFolderMgr {
 public:
  using CFolderMgr::CFolderMgr;
  // Runs when a firing is logged on the main thread, which can be well after its command was
  // started on the watcher's thread. So fired counts logged firings, not started commands. In the
  // values, 1 and 2 are the two paths and 3 is the operation.
  bool ReportFiring(const CTriggerRule& rule, int code, const CEventValues& values,
                    const CExpandedCommand& command) override {
    ++fired;
    last = values;
    lines.push_back(WideToUtf8(*values[3]) + " " + WideToUtf8(*values[1]) + " " + WideToUtf8(*values[2]));
    return CFolderMgr::ReportFiring(rule, code, values, command);
  }
  int fired = 0;
  CEventValues last;
  std::vector<std::string> lines;
};

// Tests add rules, start the manager, change real files and then pump the core's queue, since
// firings are counted and logged only when the main thread handles its messages. They reach the
// manager through mgr, but the core owns it.
class FolderMgrTest : public ::testing::Test {
 protected:
  FolderMgrTest() {
    log.SetPath(Utf8ToWide(logDir / "Orvane.log"));
    core.m_userDir = Utf8ToWide(logDir.Path());
    auto owned = std::make_unique<CCountingMgr>(&core);
    mgr = owned.get();
    core.m_managers[KIND_FOLDER] = std::move(owned);
    core.RouteFolderMessages(mgr);
  }
  // The manager is destroyed while the core, its rules, the log and the directories still exist,
  // so its threads end before anything they may use is gone.
  ~FolderMgrTest() override {
    core.m_managers[KIND_FOLDER].reset();
  }

  // The returned reference stays good while more rules are added, because the list holds pointers
  // to the rules, but not after m_rules is cleared. The count per kind is kept apart from the list
  // and has to be raised along with it.
  CTriggerRule& AddRule(const std::string& folder, int option, const std::string& filter = "",
                        const std::string& command = "", unsigned count = 1) {
    auto rule = std::make_unique<CTriggerRule>();
    rule->m_nKind = KIND_FOLDER;
    rule->m_strField[0] = folder;
    rule->m_strField[1] = filter;
    rule->m_nOption = option;
    rule->m_strCommand = command;
    rule->m_nTriggerCount = count;
    core.m_rules.push_back(std::move(rule));
    ++core.m_nRuleCount[KIND_FOLDER];
    return *core.m_rules.back();
  }

  // The log file is UTF-16, so it is read as raw bytes and converted to UTF-8 before tests search
  // it. A file that cannot be opened reads as empty text.
  std::string Log() const {
    std::ifstream in(logDir / "Orvane.log", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return WideToUtf8(Utf16leToWide(bytes));
  }
  // Reads the whole file afresh on each call, so it can serve as a condition to wait for.
  size_t LogCount(const std::string& text) const {
    const std::string l = Log();
    size_t n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
  // Pumps while it waits, so the main thread's share of the work goes on. The result is empty if
  // no record turned up in time.
  std::optional<CRecordedStart> WaitRecord(const std::string& path) {
    std::optional<CRecordedStart> r;
    core.PumpUntil([&] { return (r = ReadRecordedStart(path)).has_value(); });
    return r;
  }
  // Returns as soon as n firings are in, even if more follow. A test that wants an exact number
  // pumps a little longer and then compares.
  bool WaitFired(int n, int ms = 10000) {
    return core.PumpUntil([&] { return mgr->fired >= n; }, ms);
  }

  // Members are destroyed in reverse order, so the core goes before the log and the directories it
  // writes to.
  CTempDir logDir, dir, out;
  CActivityLog log;
  CTestCore core;
  CCountingMgr* mgr = nullptr;
};

TEST_F(FolderMgrTest, EachOperationFiresWithItsPlaceholders) {
  // The recorder's first argument is the file it writes its record to. With %TYPE% in that name
  // each operation leaves its own record, and a wait for one cannot be satisfied by another.
  const std::string cmd = std::string(ARGV_RECORDER_PATH) + " " + out.Path() + "/%TYPE% %NAME% %FILE1% %FILE2%";
  AddRule(dir.Path(), OPT_FOLDER_ADD | OPT_FOLDER_DELETE | OPT_FOLDER_RENAME | OPT_FOLDER_MODIFY, "", cmd);
  ASSERT_TRUE(mgr->StartListening());
  EXPECT_EQ(LogCount("Successfully added a watch on folder " + dir.Path()), 1u);

  CTempDir::Write(dir / "a b.txt");  // a blank stays inside its argument
  auto add = WaitRecord(out / "ADD");
  ASSERT_TRUE(add);
  // The empty %FILE2% stays an argument.
  EXPECT_EQ(add->argv,
            (std::vector<std::string>{ARGV_RECORDER_PATH, out / "ADD", dir.Path(), dir / "a b.txt", ""}));
  EXPECT_EQ(add->Env("ORVANE_TYPE"), "ADD");
  EXPECT_EQ(add->Env("ORVANE_FILE2"), "");

  core.PumpFor(1100);  // past the repeat window of this path
  CTempDir::Write(dir / "a b.txt");
  auto mod = WaitRecord(out / "MODIFY");
  ASSERT_TRUE(mod);
  // Argument 0 is the program, 1 the record's path, 2 the folder, 3 the first path and 4 the
  // second.
  EXPECT_EQ(mod->argv[3], dir / "a b.txt");

  core.PumpFor(1100);  // the rename's file 1 is the same path
  fs::rename(dir / "a b.txt", dir / "c.txt");
  auto ren = WaitRecord(out / "RENAME");
  ASSERT_TRUE(ren);
  // Watched folders: the old path first.
  EXPECT_EQ(ren->argv, (std::vector<std::string>{ARGV_RECORDER_PATH, out / "RENAME", dir.Path(), dir / "a b.txt",
                                                 dir / "c.txt"}));
  core.PumpFor(1100);
  fs::remove(dir / "c.txt");
  auto del = WaitRecord(out / "DELETE");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->argv[3], dir / "c.txt");

  // A command's record can exist before its firing is logged, so the log is only examined once all
  // four lines are in.
  ASSERT_TRUE(core.PumpUntil([&] { return LogCount("Executing: ") >= 4; }));
  EXPECT_EQ(LogCount("The file " + dir / "c.txt" + " in " + dir.Path() + " was DELETE"), 1u);
  EXPECT_NE(GetNotifyText().find(L"The file " + Utf8ToWide(dir / "c.txt")), std::wstring::npos);
}

// With a count of 3, seven additions fire at the third and the sixth, and the seventh is left
// over. With a count of 0 each event fires, which gives 7 additions and 7 modifications.
TEST_F(FolderMgrTest, TriggerCountAndRepeatsDecideWhatFires) {
  AddRule(dir.Path(), OPT_FOLDER_ADD, "", "", 3);
  CTriggerRule& every = AddRule(dir.Path(), OPT_FOLDER_ADD | OPT_FOLDER_MODIFY, "", "", 0);
  ASSERT_TRUE(mgr->StartListening());
  for (int i = 0; i < 7; ++i) CTempDir::Write(dir / std::to_string(i));
  // 2 firings of the first rule, 14 of the second: each new file is added,
  // then its first write is reported when its writer closes it.
  ASSERT_TRUE(WaitFired(16));
  // WaitFired stops at 16, so this gives a seventeenth firing time to show up.
  core.PumpFor(200);
  EXPECT_EQ(mgr->fired, 16);
  // One entry is kept for each path, not for each event: a file's addition and modification share
  // it.
  EXPECT_EQ(every.m_recentEvents.size(), 7u);
}

// Waits without pumping: nothing on the main thread's side may take part.
bool WaitUnpumped(const std::function<bool()>& done, int ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The condition is tested before the deadline, so it is tried at least once however short the
  // time allowed.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST_F(FolderMgrTest, TheCommandStartsOnTheWatchersThreadAndIsLoggedOnTheMainThread) {
  const std::string cmd = std::string(ARGV_RECORDER_PATH) + " " + out.Path() + "/%TYPE% %FILE1%";
  AddRule(dir.Path(), OPT_FOLDER_ADD, "", cmd);
  ASSERT_TRUE(mgr->StartListening());
  CTempDir::Write(dir / "now");
  // The record appears although no message has been handled, so the command cannot have been
  // started by the main thread. The count and the log stay untouched until WaitFired pumps.
  ASSERT_TRUE(WaitUnpumped([&] { return ReadRecordedStart(out / "ADD").has_value(); }));
  EXPECT_EQ(ReadRecordedStart(out / "ADD")->argv[2], dir / "now");
  EXPECT_EQ(mgr->fired, 0);
  EXPECT_EQ(LogCount("Executing: "), 0u);
  ASSERT_TRUE(WaitFired(1));
  EXPECT_EQ(LogCount("The file " + dir / "now" + " in " + dir.Path() + " was ADD"), 1u);
  EXPECT_EQ(LogCount("Executing: " + std::string(ARGV_RECORDER_PATH)), 1u);
}

TEST_F(FolderMgrTest, WhileStoppedChangesWaitForTheMainThreadAndTheRulesMayChange) {
  CTriggerRule& rule = AddRule(dir.Path(), OPT_FOLDER_ADD, "", "/bin/true");
  std::vector<std::unique_ptr<CEventPayload>> held;
  // This dispatch has to pass on the notices and the finished firings itself. Folder events are
  // only kept, so the test decides when they are handled.
  core.m_dispatch = [&](CTestCore::CMessage& m) {
    if (m.msg == WM_WATCH_NOTICE) DeliverWatchNotice(m.payload.get());
    if (m.msg == WM_FOLDER_EVENT) held.push_back(std::move(m.payload));
    if (m.msg == WM_FOLDER_FIRED) mgr->FiringsDone();
  };
  ASSERT_TRUE(mgr->StartListening());
  // From here on the folder is still watched, but changes are queued as events instead of being
  // fired on the watcher's thread. That is why the command can be edited below while files keep
  // arriving.
  ASSERT_TRUE(mgr->StopListening());  // as when the settings sheet opens
  // The rule is changed while changes keep arriving.
  for (int i = 0; i < 50; ++i) CTempDir::Write(dir / ("f" + std::to_string(i)));
  rule.m_strCommand = std::string(ARGV_RECORDER_PATH) + " " + out.Path() + "/%TYPE% %FILE1%";
  ASSERT_TRUE(core.PumpUntil([&] { return held.size() == 50u; }));
  EXPECT_FALSE(ReadRecordedStart(out / "ADD").has_value());
  EXPECT_EQ(mgr->fired, 0);
  // The event was queued with the rule, not with an expanded command, so handling it now runs the
  // command as it was changed in the meantime.
  mgr->ChangeHandler(0, held.back().get());
  EXPECT_EQ(mgr->fired, 1);
  auto rec = WaitRecord(out / "ADD");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->argv[2], dir / "f49");
  // Listening again, the watcher's thread fires once more.
  held.clear();
  // The old record has to go, or the wait below would end at once on the one f49 left.
  fs::remove(out / "ADD");
  ASSERT_TRUE(mgr->StartListening());
  CTempDir::Write(dir / "again");
  ASSERT_TRUE(WaitUnpumped([&] { return ReadRecordedStart(out / "ADD").has_value(); }));
  ASSERT_TRUE(WaitFired(2));
  EXPECT_TRUE(held.empty());
}

TEST_F(FolderMgrTest, AFiringLoggedAfterTheRulesWereLoadedAgainStillNamesItsFolder) {
  AddRule(dir.Path(), OPT_FOLDER_ADD, "", "/bin/true");
  std::vector<std::unique_ptr<CEventPayload>> held;
  // The firing's message is kept unhandled, so its command has been started but nothing is logged
  // yet when the rules are replaced.
  core.m_dispatch = [&](CTestCore::CMessage& m) {
    if (m.msg == WM_WATCH_NOTICE) DeliverWatchNotice(m.payload.get());
    if (m.msg == WM_FOLDER_FIRED) held.push_back(std::move(m.payload));
  };
  ASSERT_TRUE(mgr->StartListening());
  CTempDir::Write(dir / "before");
  ASSERT_TRUE(core.PumpUntil([&] { return !held.empty(); }));
  // What a reload does: the old rule is freed before the firing is logged.
  ASSERT_TRUE(mgr->StopListening());
  // This frees the rule the firing came from. What gets logged below must therefore come from what
  // the firing carries with it and not from the rule.
  core.m_rules.clear();
  ASSERT_TRUE(mgr->StartListening());
  // FiringsDone returns how many firings it logged: the one from before the restart is still among
  // them, although no rule is left.
  EXPECT_EQ(mgr->FiringsDone(), 1u);
  EXPECT_EQ(mgr->fired, 1);
  EXPECT_EQ(LogCount("The file " + dir / "before" + " in " + dir.Path() + " was ADD"), 1u);
  EXPECT_EQ(LogCount("Executing: /bin/true"), 1u);
}

// The window is measured from the last addition that was accepted. The repeat at t + 999 does not
// extend it, so t + 1000 is fresh again, and t + 1500 is then a repeat of that one.
TEST(FolderRepeats, AnAdditionRepeatsWithinTheSecondOfItsPath) {
  CTriggerRule rule;
  const uint32_t t = 5000;
  EXPECT_TRUE(CFolderMgr::IsFreshEvent(rule, OPT_FOLDER_ADD, L"/a", t));
  EXPECT_FALSE(CFolderMgr::IsFreshEvent(rule, OPT_FOLDER_ADD, L"/a", t + 999));
  EXPECT_TRUE(CFolderMgr::IsFreshEvent(rule, OPT_FOLDER_ADD, L"/A", t + 999));  // letter case counts
  EXPECT_TRUE(CFolderMgr::IsFreshEvent(rule, OPT_FOLDER_ADD, L"/a", t + 1000));
  EXPECT_FALSE(CFolderMgr::IsFreshEvent(rule, OPT_FOLDER_ADD, L"/a", t + 1500));
  // Entries more than a second away are pruned.
  EXPECT_TRUE(CFolderMgr::IsFreshEvent(rule, OPT_FOLDER_ADD, L"/b", t + 5000));
  ASSERT_EQ(rule.m_recentEvents.size(), 1u);
  EXPECT_TRUE(rule.m_recentEvents.Contains(L"/b"));
  // Across the wrap of the tick count.
  CTriggerRule wrap;
  EXPECT_TRUE(CFolderMgr::IsFreshEvent(wrap, OPT_FOLDER_ADD, L"/w", 0xFFFFFF00u));
  // The unsigned difference is 0x200, which is 512 ms and so still within the second, although the
  // later tick is the smaller number.
  EXPECT_FALSE(CFolderMgr::IsFreshEvent(wrap, OPT_FOLDER_ADD, L"/w", 0x00000100u));
}

// Sequences of one path's events, 100 ms apart: which are fresh.
TEST(FolderRepeats, ADifferentChangeIsNeverARepeat) {
  // A repeat needs two additions in a row. In A, D, A, A the second addition follows a deletion
  // and is fresh; the third comes 100 ms after an accepted addition and is not. For a polled rule
  // a modification right after an addition is a repeat as well.
  constexpr int A = OPT_FOLDER_ADD, D = OPT_FOLDER_DELETE, R = OPT_FOLDER_RENAME, M = OPT_FOLDER_MODIFY;
  struct CCase {
    const char* what;
    bool polled;
    std::vector<int> operations;
    std::vector<bool> fresh;
  };
  const CCase cases[] = {
      {"a flurry of additions", false, {A, A, A}, {true, false, false}},
      {"created, then its first write done", false, {A, M}, {true, true}},
      {"writes reported one by one", false, {M, M, M}, {true, true, true}},
      {"renamed away, a new file under the name (a save through a backup)", false, {R, A, M}, {true, true, true}},
      {"added, renamed away, added again", false, {A, R, A}, {true, true, true}},
      {"added, deleted, added again", false, {A, D, A, A}, {true, true, true, false}},
      {"deletions and renames always", false, {D, D, R, R}, {true, true, true, true}},
      {"polled: a modification folds into the addition", true, {A, M, M}, {true, false, false}},
      {"polled: but not after a deletion", true, {M, D, A, M}, {true, true, true, false}},
  };
  for (const CCase& c : cases) {
    // Each case gets a new rule, because they all use the same path and would otherwise inherit
    // the events of the case before.
    CTriggerRule rule;
    if (c.polled) rule.m_nOption = OPT_FOLDER_POLLED;
    for (size_t i = 0; i < c.operations.size(); ++i)
      EXPECT_EQ(CFolderMgr::IsFreshEvent(rule, c.operations[i], L"/d/notes.txt", 1000 + 100 * uint32_t(i)),
                c.fresh[i])
          << c.what << ", event " << i;
  }
}

// The rule as a plain list, every path compared.
struct CListModel {
  struct CEntry {
    std::wstring path;
    uint32_t tick;
    int operation;
  };
  std::vector<CEntry> list;
  // Models a rule that is not polled: an event is a repeat only if it and the path's last accepted
  // event are both additions less than 1000 ms apart. A repeat leaves the entry as it was, so a
  // steady stream of additions gets through once a second.
  bool Fresh(const std::wstring& path, int operation, uint32_t now) {
    bool fresh = true, found = false;
    for (CEntry& e : list) {
      if (e.path != path) continue;
      found = true;
      fresh = now - e.tick >= 1000 || operation != OPT_FOLDER_ADD || e.operation != OPT_FOLDER_ADD;
      if (fresh) e = {path, now, operation};
      break;
    }
    if (!found) list.push_back({path, now, operation});
    // The distance is taken both ways round because ticks are unsigned. An entry 1001 ms old is
    // dropped, since the opposite difference is huge; one exactly 1000 ms old stays, as does one
    // slightly ahead of now.
    std::erase_if(list, [now](const CEntry& e) { return now - e.tick > 1000 && e.tick - now > 1000; });
    return fresh;
  }
};

TEST(FolderRepeats, AgreesWithAPlainListOverBurstsPausesAndTheWrap) {
  const int operations[] = {OPT_FOLDER_ADD, OPT_FOLDER_ADD, OPT_FOLDER_ADD, OPT_FOLDER_MODIFY, OPT_FOLDER_DELETE,
                            OPT_FOLDER_RENAME};
  // The second start lies 4096 ms before the tick count wraps, so that run crosses the wrap early
  // on.
  for (const uint32_t start : {0u, 0xFFFFF000u}) {
    CTriggerRule rule;
    CListModel model;
    uint32_t now = start;
    unsigned seed = 7;
    // A small generator with a fixed seed gives the same sequence on each run, so a failure at
    // event i can be repeated. It yields values from 0 to 32767.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    for (int i = 0; i < 20000; ++i) {
      // Mostly a few milliseconds apart, now and then a pause past the window.
      now += next() % 50 == 0 ? 900 + next() % 400 : next() % 4;
      const std::wstring path = L"/d/f" + std::to_wstring(next() % 300);
      // Half of the six choices are additions, the only operation that can repeat here. With 300
      // names and short gaps, many of them do.
      const int op = operations[next() % 6];
      ASSERT_EQ(CFolderMgr::IsFreshEvent(rule, op, path, now), model.Fresh(path, op, now)) << i;
      // Equal answers alone would not show an entry pruned too early or too late; the sizes do.
      ASSERT_EQ(rule.m_recentEvents.size(), model.list.size()) << i;
    }
    // A copy goes on by itself.
    CTriggerRule copy = rule;
    CListModel copyModel = model;
    for (int i = 0; i < 2000; ++i) {
      now += next() % 3;
      const std::wstring path = L"/d/f" + std::to_wstring(next() % 300);
      ASSERT_EQ(CFolderMgr::IsFreshEvent(copy, OPT_FOLDER_ADD, path, now),
                copyModel.Fresh(path, OPT_FOLDER_ADD, now))
          << i;
    }
    EXPECT_EQ(copy.m_recentEvents.size(), copyModel.list.size());
  }
}

// Both rules see the same chmod. The one that selects metadata alone does not even count a hit,
// while the one that also selects modifications fires once.
TEST_F(FolderMgrTest, MetadataAloneNeverFiresButWithModifyIsAModification) {
  CTempDir::Write(dir / "f");
  CTriggerRule& meta = AddRule(dir.Path(), OPT_FOLDER_METADATA);
  CTriggerRule& both = AddRule(dir.Path(), OPT_FOLDER_METADATA | OPT_FOLDER_MODIFY);
  ASSERT_TRUE(mgr->StartListening());
  chmod((dir / "f").c_str(), 0400);
  ASSERT_TRUE(WaitFired(1));
  core.PumpFor(100);
  EXPECT_EQ(mgr->fired, 1);
  EXPECT_EQ(*mgr->last[3], L"MODIFY");
  EXPECT_EQ(meta.m_nHits, 0u);
  (void)both;
}

TEST_F(FolderMgrTest, AMissingFolderIsRetriedWithBackoffAndWatchedOnceItExists) {
  const std::string later = dir / "later";
  CTriggerRule& rule = AddRule(later, OPT_FOLDER_ADD);
  AddRule(dir.Path(), 0);  // selects nothing: Watch refuses it, retried in vain
  ASSERT_TRUE(mgr->StartListening());
  const std::string error = "Failed to open folder " + later +
                            " Please verify that the folder exists and that you have enough permissions to watch it";
  // One error for each of the two rules that could not be watched: the folder that does not exist
  // yet and the rule without an operation.
  EXPECT_EQ(LogCount("ERROR\t"), 2u);
  EXPECT_EQ(LogCount(error), 1u);
  mgr->RetryWatches();  // the first retry comes at once, then the backoff
  EXPECT_EQ(rule.m_nRetries, 1);
  // The tick count may move on between the retry and this line, so the remaining wait is checked
  // as a range just below 30 seconds.
  const uint32_t wait = rule.m_dwRetryTick - GetTickCount();
  EXPECT_GT(wait, 29000u);
  EXPECT_LE(wait, 30000u);
  CTempDir::MakeDirs(later);
  // The folder exists by now, but this call comes before the rule's retry tick and must leave it
  // alone.
  mgr->RetryWatches();  // still within the backoff
  EXPECT_EQ(LogCount("Successfully added a watch on folder " + later), 0u);
  for (int i = 2; i <= 12; ++i) {  // the backoff grows with the failures
    // Moving the retry tick into the past makes the rule due without waiting. One retry has failed
    // already, so i is the number of the failure each pass causes: up to the tenth the wait stays
    // within 200 seconds, from the eleventh it is longer.
    rule.m_dwRetryTick = GetTickCount() - 1;
    fs::remove(later);
    mgr->RetryWatches();
    EXPECT_EQ(rule.m_dwRetryTick - GetTickCount() > 200000u, i > 10) << i;
  }
  rule.m_dwRetryTick = GetTickCount() - 1;
  CTempDir::MakeDirs(later);
  mgr->RetryWatches();
  EXPECT_EQ(LogCount("Successfully added a watch on folder " + later), 1u);
  // Success clears the failures, so a later loss would start again with the short wait.
  EXPECT_EQ(rule.m_nRetries, 0);
  EXPECT_EQ(LogCount(error), 1u);  // retries log nothing
  CTempDir::Write(later + "/x");
  ASSERT_TRUE(WaitFired(1));
}

TEST_F(FolderMgrTest, AWatchedFolderDeletedAndRecreatedIsWatchedAgain) {
  const std::string watched = dir / "w";
  CTempDir::MakeDirs(watched);
  AddRule(watched, OPT_FOLDER_ADD | OPT_FOLDER_SUBTREE);
  ASSERT_TRUE(mgr->StartListening());
  fs::remove_all(watched);
  ASSERT_TRUE(core.PumpUntil([&] { return LogCount("Lost connection to the folder " + watched) == 1; }));
  // The handler stays in the list after the loss and is only marked inactive.
  EXPECT_FALSE(mgr->WatchHandlers()[0]->m_bActive);
  CTempDir::MakeDirs(watched);
  // The first retry after a loss is due at once, so no tick needs to be moved here.
  mgr->RetryWatches();
  EXPECT_EQ(LogCount("Successfully added a watch on folder " + watched), 2u);
  CTempDir::Write(watched + "/back");
  ASSERT_TRUE(WaitFired(1));
  EXPECT_EQ(*mgr->last[1], Utf8ToWide(watched + "/back"));
  // The lost watch must not linger beside the new one, or changes could be reported twice.
  EXPECT_EQ(mgr->Watcher().WatchCountForTests(), 1u);
}

// The watcher's thread ends (its wait failed): every folder is reported
// lost, and the retry watches them again on a new worker.
TEST_F(FolderMgrTest, AWatcherWhoseThreadEndedLosesEveryFolderAndTheRetryWatchesThemAgain) {
  const std::string a = dir / "a", b = dir / "b";
  CTempDir::MakeDirs(a);
  CTempDir::MakeDirs(b);
  AddRule(a, OPT_FOLDER_ADD);
  AddRule(b, OPT_FOLDER_ADD);
  ASSERT_TRUE(mgr->StartListening());
  // Ends the worker for both folders at once, with the folders themselves still in place. The
  // losses are reported by messages, so the core has to be pumped to see them.
  mgr->Watcher().BreakWorkerForTests();
  ASSERT_TRUE(core.PumpUntil([&] {
    return LogCount("Lost connection to the folder " + a) == 1 && LogCount("Lost connection to the folder " + b) == 1;
  }));
  mgr->RetryWatches();
  EXPECT_EQ(LogCount("Successfully added a watch on folder " + a), 2u);
  EXPECT_EQ(LogCount("Successfully added a watch on folder " + b), 2u);
  CTempDir::Write(b + "/back");
  ASSERT_TRUE(WaitFired(1));
  EXPECT_EQ(*mgr->last[1], Utf8ToWide(b + "/back"));
  // Both folders are watched again, and the watches of the ended worker no longer count.
  EXPECT_EQ(mgr->Watcher().WatchCountForTests(), 2u);
}

TEST_F(FolderMgrTest, EventsOfAnEarlierStartNeverFire) {
  AddRule(dir.Path(), OPT_FOLDER_ADD);
  // Changes queued for the main thread, as they are while the settings
  // sheet is open.
  mgr->SetFiringOnWatcherThread(false);
  // Folder events are held back once the watcher has made them, so they
  // meet the restart already queued.
  std::vector<std::unique_ptr<CEventPayload>> held;
  core.m_dispatch = [&](CTestCore::CMessage& m) {
    if (m.msg == WM_WATCH_NOTICE) DeliverWatchNotice(m.payload.get());
    if (m.msg == WM_FOLDER_EVENT) held.push_back(std::move(m.payload));
  };
  auto dispatchHeld = [&] {
    for (auto& p : held) mgr->ChangeHandler(0, p.get());
    held.clear();
  };
  ASSERT_TRUE(mgr->StartListening());
  CTempDir::Write(dir / "before");
  ASSERT_TRUE(core.PumpUntil([&] { return !held.empty(); }));
  // This second start makes the held event one of an earlier start. The rule is still the same
  // object, so the rule alone could not tell the two apart.
  ASSERT_TRUE(mgr->StartListening());
  // ChangeHandler gets the event itself and has to refuse it by its stamp.
  dispatchHeld();
  EXPECT_EQ(mgr->fired, 0);
  // The same path through the same rule does fire when it is of this start.
  CTempDir::Write(dir / "after");
  ASSERT_TRUE(core.PumpUntil([&] { return !held.empty(); }));
  dispatchHeld();
  EXPECT_EQ(mgr->fired, 1);
}

// A tick count alone could not tell starts within one millisecond apart, so each start needs a
// stamp of its own.
TEST_F(FolderMgrTest, StartsWithinOneMillisecondStillTellTheirEventsApart) {
  AddRule(dir.Path(), OPT_FOLDER_ADD);
  std::vector<std::unique_ptr<CEventPayload>> held;
  core.m_dispatch = [&](CTestCore::CMessage& m) {
    if (m.msg == WM_FOLDER_EVENT) held.push_back(std::move(m.payload));
  };
  // Many quick starts, each leaving one event of its own behind.
  constexpr int kStarts = 200;
  for (int i = 0; i < kStarts; ++i) {
    ASSERT_TRUE(mgr->StartListening());
    ASSERT_EQ(mgr->WatchHandlers().size(), 1u);
    // Calls the handler directly instead of creating a file, so each start is sure to leave
    // exactly one event, without waiting for the watcher.
    mgr->WatchHandlers()[0]->FileAdded(dir / ("f" + std::to_string(i)));
  }
  ASSERT_TRUE(core.PumpUntil([&] { return held.size() == size_t(kStarts); }));
  for (auto& p : held) mgr->ChangeHandler(0, p.get());
  // The names all differ, so the repeat window cannot be what holds back the other 199 events;
  // only their stamps can.
  ASSERT_EQ(mgr->fired, 1);  // the last start's alone
  EXPECT_EQ(*mgr->last[1], Utf8ToWide(dir / ("f" + std::to_string(kStarts - 1))));
}

TEST_F(FolderMgrTest, TheSignatureFileReloadsInsteadOfFiring) {
  // The filter is in lower case while the file written below begins with a capital, so the match
  // has to ignore letter case.
  CTriggerRule& builtIn = AddRule(logDir.Path(), OPT_BUILTIN_RULE, "settings.ini.sig");
  builtIn.m_bBuiltIn = 1;
  builtIn.m_bAllUsers = 0;
  core.m_bPerUserRules = false;  // built-in rules are active whatever the scope
  // The watch must be set up before the files are written, since the reload is triggered by the
  // change and not by the file's presence.
  ASSERT_TRUE(mgr->StartListening());
  EXPECT_EQ(LogCount("Successfully added a watch on folder " + logDir.Path()), 1u);
  CTempDir::Write(logDir / "Settings.ini");  // not the signature: nothing
  CTempDir::Write(logDir / "Settings.ini.sig");
  // The reload restarts the listeners, which sets the watch up again.
  ASSERT_TRUE(core.PumpUntil([&] { return LogCount("Successfully added a watch on folder " + logDir.Path()) == 2; }));
  EXPECT_EQ(mgr->fired, 0);
}

TEST_F(FolderMgrTest, PolledRenameGivesTheNewPathFirst) {
  CTempDir::Write(dir / "old.txt");
  CTempDir::MakeDirs(dir / "sub");
  // The filter applies to either name of a rename: old.txt matches, so the rename to new.doc still
  // fires. Below, deep.TXT passes in spite of its capitals, and from a subfolder.
  AddRule(dir.Path(), OPT_FOLDER_RENAME | OPT_FOLDER_ADD | OPT_FOLDER_POLLED | OPT_FOLDER_SUBTREE, "*.txt");
  ASSERT_TRUE(mgr->StartListening());
  // The first snapshot is taken when the thread registers the folder.
  ASSERT_TRUE(core.PumpUntil([&] { return mgr->PolledFoldersForTests() == 1; }));
  fs::rename(dir / "old.txt", dir / "new.doc");  // passes through its old name
  ASSERT_TRUE(WaitFired(1));
  EXPECT_EQ(*mgr->last[3], L"RENAME");
  EXPECT_EQ(*mgr->last[1], Utf8ToWide(dir / "new.doc"));
  EXPECT_EQ(*mgr->last[2], Utf8ToWide(dir / "old.txt"));
  CTempDir::Write(dir / "sub/deep.TXT");
  ASSERT_TRUE(WaitFired(2));
  EXPECT_EQ(*mgr->last[1], Utf8ToWide(dir / "sub/deep.TXT"));
  EXPECT_EQ(*mgr->last[3], L"ADD");
}

TEST_F(FolderMgrTest, APolledFolderIsRescannedAtTheTickWithoutNotifications) {
  // Turns the notifications off and sets the tick to 10000 ms, so only a rescan can find the file.
  mgr->SetPollingForTests(false, 10000);
  AddRule(dir.Path(), OPT_FOLDER_ADD | OPT_FOLDER_POLLED);
  ASSERT_TRUE(mgr->StartListening());
  // The file must come after the first snapshot. If it were already part of that, no later scan
  // would see it as added.
  ASSERT_TRUE(core.PumpUntil([&] { return mgr->PolledFoldersForTests() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  CTempDir::Write(dir / "remote");
  ASSERT_TRUE(WaitFired(1, 15000));
  const auto took = std::chrono::steady_clock::now() - start;
  // The tick may already have been running when the clock was read, so the bound is half of it
  // rather than the full ten seconds.
  EXPECT_GT(took, std::chrono::seconds(5));  // no notification: the tick found it
  EXPECT_EQ(*mgr->last[1], Utf8ToWide(dir / "remote"));
}

TEST_F(FolderMgrTest, StopListeningEndsThePollingThreadBeforeRulesChange) {
  // Many files make the first scan longer, so that the stop is likely to come while the thread is
  // still at work.
  for (int i = 0; i < 2000; ++i) CTempDir::Write(dir / ("f" + std::to_string(i)));
  AddRule(dir.Path(), OPT_FOLDER_ADD | OPT_FOLDER_POLLED);
  ASSERT_TRUE(mgr->StartListening());
  EXPECT_TRUE(mgr->IsPolling());
  core.m_settingsChangeEvent.Set();
  // Once this returns the polling thread must have ended, because clearing the rules below frees
  // what it works with.
  ASSERT_TRUE(mgr->StopListening());
  EXPECT_FALSE(mgr->IsPolling());
  // The event stays set until it is reset, so it is cleared before the next start.
  core.m_settingsChangeEvent.ResetEvent();
  core.m_rules.clear();  // what a reload does next
  ASSERT_TRUE(mgr->StartListening());
  // No polled rule is left, so starting again creates no polling thread.
  EXPECT_FALSE(mgr->IsPolling());
}

TEST_F(FolderMgrTest, ABurstOfTenThousandFilesFiresTenThousandTimes) {
  AddRule(dir.Path(), OPT_FOLDER_ADD);
  ASSERT_TRUE(mgr->StartListening());
  // Opening with O_CREAT and closing at once adds the file without writing to it, so each file
  // brings one addition.
  for (int i = 0; i < 10000; ++i) close(open((dir / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_TRUE(WaitFired(10000, 30000));
  // Extra time for a surplus firing to arrive: the count must be exact, with no file lost and none
  // reported twice.
  core.PumpFor(100);
  EXPECT_EQ(mgr->fired, 10000);
}

}  // namespace

// CDirWatcher's hold while the settings are edited: what changed in the
// watched folders between the hold and the next watch of the same folder is
// reported by that watch, each change once and nothing that did not change
// (a folder made meanwhile with what it holds, for a subtree); afterwards
// changes flow as before; names that no new watch took are forgotten.
#include "folders/dirwatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/folders/tempdir.h"
#include "tests/folders/testcore.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kAll = 0x17F;

class CRecorder : public CChangeHandler {
 public:
  ~CRecorder() override { DetachFromWatcher(); }
  void FileAdded(const std::string& p) override { events.push_back("ADD " + p); }
  void FileRemoved(const std::string& p) override { events.push_back("DEL " + p); }
  void FileModified(const std::string& p) override { events.push_back("MOD " + p); }
  void WatchStarted(int e, const std::string&) override { events.push_back("START " + std::to_string(e)); }
  size_t Count(const std::string& e) const { return static_cast<size_t>(std::count(events.begin(), events.end(), e)); }
  std::vector<std::string> events;
};

struct CHoldCase {
  const char* name;
  bool subtree;
};

class DirWatcherHold : public ::testing::TestWithParam<CHoldCase> {
 protected:
  CTestCore core;
  CTempDir tmp;
  CDirWatcher watcher{&core};
};

TEST_P(DirWatcherHold, TheNextWatchReportsWhatChangedMeanwhile) {
  const bool subtree = GetParam().subtree;
  for (const char* f : {"keep", "gone", "changed", "sub/inner"}) {
    CTempDir::MakeDirs(fs::path(tmp / f).parent_path());
    CTempDir::Write(tmp / f);
  }
  CRecorder before;
  ASSERT_EQ(watcher.Watch(tmp.Path(), kAll, &before, subtree), 0);
  ASSERT_TRUE(core.PumpUntil([&] { return before.Count("START 0") == 1; }));

  watcher.Hold();
  CTempDir::Write(tmp / "new");
  fs::remove(tmp / "gone");
  CTempDir::Write(tmp / "changed", "a longer text");
  CTempDir::MakeDirs(tmp / "fresh");
  CTempDir::Write(tmp / "fresh/inside");
  fs::remove(tmp / "sub/inner");
  ASSERT_TRUE(watcher.UnwatchAll());

  CRecorder after;
  ASSERT_EQ(watcher.Watch(tmp.Path(), kAll, &after, subtree), 0);
  watcher.ForgetHeldNames();
  // The watch reports before its start notice.
  ASSERT_TRUE(core.PumpUntil([&] { return after.Count("START 0") == 1; }));
  std::vector<std::string> expected{"ADD " + tmp / "new", "DEL " + tmp / "gone", "MOD " + tmp / "changed",
                                    "ADD " + tmp / "fresh"};
  if (subtree) expected.insert(expected.end(), {"ADD " + tmp / "fresh/inside", "DEL " + tmp / "sub/inner"});
  for (const std::string& e : expected) EXPECT_EQ(after.Count(e), 1u) << e << " in " << ::testing::PrintToString(after.events);
  for (const char* f : {"keep", "sub"}) {
    EXPECT_EQ(after.Count("ADD " + tmp / f), 0u) << f;
    EXPECT_EQ(after.Count("MOD " + tmp / f), 0u) << f;
  }
  EXPECT_EQ(after.events.size(), expected.size() + 1) << ::testing::PrintToString(after.events);

  // The hold is over: a change now comes as any change does.
  CTempDir::Write(tmp / "later");
  EXPECT_TRUE(core.PumpUntil([&] { return after.Count("ADD " + tmp / "later") == 1; }));
  EXPECT_EQ(after.Count("ADD " + tmp / "new"), 1u) << "reported again";
}

INSTANTIATE_TEST_SUITE_P(Folders, DirWatcherHold,
                         ::testing::Values(CHoldCase{"OneFolder", false}, CHoldCase{"Subtree", true}),
                         [](const ::testing::TestParamInfo<CHoldCase>& i) { return std::string(i.param.name); });

TEST(DirWatcherHoldForget, NamesNoWatchTookAreForgotten) {
  CTestCore core;
  CTempDir tmp;
  CDirWatcher watcher{&core};
  CRecorder first;
  ASSERT_EQ(watcher.Watch(tmp.Path(), kAll, &first, false), 0);
  watcher.Hold();
  ASSERT_TRUE(watcher.UnwatchAll());
  watcher.ForgetHeldNames();  // the rule on this folder was removed
  CTempDir::Write(tmp / "meanwhile");
  CRecorder second;  // and made again, later
  ASSERT_EQ(watcher.Watch(tmp.Path(), kAll, &second, false), 0);
  CTempDir::Write(tmp / "sentinel");
  ASSERT_TRUE(core.PumpUntil([&] { return second.Count("ADD " + tmp / "sentinel") == 1; }));
  EXPECT_EQ(second.Count("ADD " + tmp / "meanwhile"), 0u);
}

}  // namespace

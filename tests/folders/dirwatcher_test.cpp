// CDirWatcher against real directories: what each change delivers, the
// filters, subtrees that grow, shrink and move while watched, rename
// pairing, shared directories, the loss of the watched directory, a
// kernel queue overflow, and the hold while the settings are edited (what
// changed meanwhile is reported once by the next watch of the folder).
#include "folders/dirwatcher.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "log/activitylog.h"
#include "platform/textconv.h"
#include "tests/folders/tempdir.h"
#include "tests/folders/testcore.h"

namespace fs = std::filesystem;

namespace {

// The filter for tests that do not narrow the kinds of change; the filter tests below pass single
// FILE_NOTIFY_CHANGE_ bits instead.
constexpr uint32_t kAll = 0x17F;

class CRecorder : public CChangeHandler {
 public:
  ~CRecorder() override { DetachFromWatcher(); }
  void FileAdded(const std::string& p) override { events.push_back("ADD " + p); }
  void FileRemoved(const std::string& p) override { events.push_back("DEL " + p); }
  void FileRenamed(const std::string& a, const std::string& b) override { events.push_back("REN " + a + " " + b); }
  void FileModified(const std::string& p) override { events.push_back("MOD " + p); }
  void ReadError(int e, const std::string& d) override { events.push_back("ERR " + std::to_string(e) + " " + d); }
  void WatchStarted(int e, const std::string& d) override {
    events.push_back("START " + std::to_string(e) + " " + d);
  }
  void WatchStopped(const std::string& d) override { events.push_back("STOP " + d); }
  bool Has(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
  size_t Count(const std::string& prefix) const {
    return std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  }
  size_t Exactly(const std::string& e) const { return static_cast<size_t>(std::count(events.begin(), events.end(), e)); }
  std::vector<std::string> events;
};

class DirWatcherTest : public ::testing::Test {
 protected:
  // Looks through all lines recorded so far, so a line from before the call satisfies it as well.
  // To wait for a second event with the same text, use Count.
  bool WaitFor(CRecorder& r, const std::string& e, int ms = 5000) {
    return core.PumpUntil([&] { return r.Has(e); }, ms);
  }
  // The order matters on destruction, which runs backwards: the watcher goes first, while the core
  // it points to still exists. Recorders local to a test body are gone even earlier, so they
  // detach from a living watcher.
  CTestCore core;
  CTempDir tmp;
  CDirWatcher watcher{&core};
};

TEST_F(DirWatcherTest, RefusesBadArgumentsWithoutStartingAnything) {
  CRecorder r;
  CTempDir::Write(tmp / "file");
  EXPECT_EQ(watcher.Watch("", kAll, &r, false), WATCH_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(watcher.Watch(tmp.Path(), 0, &r, false), WATCH_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(watcher.Watch(tmp.Path(), kAll, nullptr, false), WATCH_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(watcher.Watch(tmp / "file", kAll, &r, false), WATCH_ERROR_BAD_PATHNAME);
  EXPECT_EQ(watcher.Watch(tmp / "missing", kAll, &r, false), WATCH_ERROR_BAD_PATHNAME);
  EXPECT_FALSE(watcher.UnwatchAll());  // no worker was started
  // A refused call must not leave the handler counted as having a watch.
  EXPECT_EQ(r.WatchCount(), 0);
}

TEST_F(DirWatcherTest, ReportsEachKindOfChange) {
  CRecorder r;
  ASSERT_EQ(watcher.Watch(tmp.Path(), kAll, &r, false), 0);
  ASSERT_TRUE(WaitFor(r, "START 0 " + tmp.Path()));
  CTempDir::Write(tmp / "a.txt");
  // The / binds tighter than the +, so the path is joined first and the keyword is then put in
  // front of it.
  ASSERT_TRUE(WaitFor(r, "ADD " + tmp / "a.txt"));
  ASSERT_TRUE(WaitFor(r, "MOD " + tmp / "a.txt"));
  fs::rename(tmp / "a.txt", tmp / "b.txt");
  ASSERT_TRUE(WaitFor(r, "REN " + tmp / "a.txt" + " " + tmp / "b.txt"));
  chmod((tmp / "b.txt").c_str(), 0400);
  // The earlier write was made under the name a.txt, so a modification of b.txt can only stem from
  // the chmod.
  ASSERT_TRUE(core.PumpUntil([&] { return r.Count("MOD " + tmp / "b.txt") >= 1; }));
  fs::remove(tmp / "b.txt");
  ASSERT_TRUE(WaitFor(r, "DEL " + tmp / "b.txt"));
  fs::create_directory(tmp / "d");
  ASSERT_TRUE(WaitFor(r, "ADD " + tmp / "d"));
  // Checked at the end so that a rename reported twice, or an error at any step on the way, fails
  // the test too.
  EXPECT_EQ(r.Count("REN"), 1u);
  EXPECT_EQ(r.Count("ERR"), 0u);
}

TEST_F(DirWatcherTest, FilterSelectsWhatIsReported) {
  // Last write only: neither names nor attribute changes.
  CRecorder writes, attrs;
  CTempDir::Write(tmp / "f");
  ASSERT_EQ(watcher.Watch(tmp.Path(), FILE_NOTIFY_CHANGE_LAST_WRITE, &writes, false), 0);
  ASSERT_EQ(watcher.Watch(tmp.Path(), FILE_NOTIFY_CHANGE_ATTRIBUTES, &attrs, false), 0);
  chmod((tmp / "f").c_str(), 0400);
  ASSERT_TRUE(WaitFor(attrs, "MOD " + tmp / "f"));
  chmod((tmp / "f").c_str(), 0600);
  CTempDir::Write(tmp / "f");
  CTempDir::Write(tmp / "g");
  ASSERT_TRUE(WaitFor(writes, "MOD " + tmp / "g"));
  // f was reported (to attrs) within the second: its write waits for the
  // window's end.
  ASSERT_TRUE(WaitFor(writes, "MOD " + tmp / "f"));
  core.PumpFor(100);
  EXPECT_EQ(writes.Count("ADD"), 0u);
  EXPECT_EQ(writes.Count("MOD " + tmp / "f"), 1u);  // the write, not the chmod
  EXPECT_EQ(attrs.Count("ADD"), 0u);
}

// One row of the table below: two pattern lists separated by semicolons, the name of the file to
// create, and whether its addition must reach the handler. An empty include list lets every name
// through, as the row with "anything" shows.
struct CFilterCase {
  const char* include;
  const char* exclude;
  const char* name;
  bool delivered;
};

class DirWatcherFilter : public DirWatcherTest, public ::testing::WithParamInterface<CFilterCase> {};

TEST_P(DirWatcherFilter, AppliesToTheNamePartOnly) {
  const CFilterCase& c = GetParam();
  CRecorder r;
  ASSERT_EQ(watcher.Watch(tmp.Path(), kAll, &r, true, c.include, c.exclude), 0);
  // The folders "one" and "two" match none of the include patterns, yet A.TXT inside them has to
  // be delivered. The subtree is therefore followed whatever the patterns say about the folders
  // themselves.
  CTempDir::MakeDirs(tmp / "one/two");
  CTempDir::Write(tmp / "one/two/" + c.name);
  CTempDir::Write(tmp / "marker.mark");  // always passes the cases' filters
  // The marker is written after the file under test, so once its addition is in, a missing line
  // for that file means it was withheld and not merely late.
  ASSERT_TRUE(WaitFor(r, "ADD " + tmp / "marker.mark"));
  EXPECT_EQ(r.Has("ADD " + tmp / "one/two/" + c.name), c.delivered) << c.include << " / " << c.exclude;
}

// A.TXT passes "*.txt", so letter case does not count; x.tmpl escapes "*.tmp", so a pattern has to
// cover the whole name. In the last row the empty pieces around "*.mark" must not act as patterns
// that match everything.
INSTANTIATE_TEST_SUITE_P(Cases, DirWatcherFilter,
                         ::testing::Values(CFilterCase{"*.txt;*.mark", "", "A.TXT", true},
                                           CFilterCase{"*.txt;*.mark", "", "a.ini", false},
                                           // The blank after ";" is part of the second pattern.
                                           CFilterCase{"*.txt; *.ini;*.mark", "", "x.ini", false},
                                           CFilterCase{"*.txt;*.ini;*.mark", "", "x.ini", true},
                                           CFilterCase{"", "*.tmp", "x.TMP", false},
                                           CFilterCase{"", "*.tmp", "x.tmpl", true},
                                           CFilterCase{"", "", "anything", true},
                                           CFilterCase{";;*.mark;;", "", "x.txt", false}));

TEST_F(DirWatcherTest, ChangesThePatternsDropAreNeverPosted) {
  // A busy file beside a watched one (a log in the settings folder) must not
  // wake the main thread for every write.
  std::vector<std::string> posted;
  // Looks at the payloads as they leave the queue, because the recorder alone could not tell a
  // notice that was never posted from one that was posted and then dropped. Having replaced the
  // dispatch, it must also deliver the notices itself, or the recorder would hear nothing.
  core.m_dispatch = [&posted](CTestCore::CMessage& m) {
    if (auto* n = dynamic_cast<CChangeNotice*>(m.payload.get())) posted.push_back(n->m_text1);
    if (m.msg == WM_WATCH_NOTICE) DeliverWatchNotice(m.payload.get());
  };
  CRecorder r;
  ASSERT_EQ(watcher.Watch(tmp.Path(), kAll, &r, false, "*.mark", "skip*"), 0);
  // busy.log fails the include list. skip.mark passes it but also matches the exclude list, which
  // has to win.
  for (const char* name : {"busy.log", "skip.mark"}) CTempDir::Write(tmp / name);
  // Neither the old nor the new name passes, so the rename has to be dropped like the writes.
  fs::rename(tmp / "busy.log", tmp / "busy.old");
  CTempDir::Write(tmp / "marker.mark");
  ASSERT_TRUE(WaitFor(r, "ADD " + tmp / "marker.mark"));
  core.PumpFor(100);
  for (const std::string& p : posted) EXPECT_EQ(p.find("busy"), std::string::npos) << p;
  for (const std::string& p : posted) EXPECT_EQ(p.find("skip"), std::string::npos) << p;
  EXPECT_FALSE(r.Has("ADD " + tmp / "skip.mark"));
}

TEST_F(DirWatcherTest, RenameCountsWhenEitherNamePasses) {
  CRecorder r;
  CTempDir::Write(tmp / "a.doc");
  CTempDir::Write(tmp / "c.txt");
  ASSERT_EQ(watcher.Watch(tmp.Path(), kAll, &r, false, "*.txt"), 0);
  // Of the three renames, the first passes by its new name and the second by its old one. The
  // third, d.doc to e.doc, passes by neither, which leaves two.
  fs::rename(tmp / "a.doc", tmp / "b.txt");
  fs::rename(tmp / "c.txt", tmp / "d.doc");
  fs::rename(tmp / "d.doc", tmp / "e.doc");
  ASSERT_TRUE(WaitFor(r, "REN " + tmp / "c.txt" + " " + tmp / "d.doc"));
  core.PumpFor(100);
  EXPECT_TRUE(r.Has("REN " + tmp / "a.doc" + " " + tmp / "b.txt"));
  EXPECT_EQ(r.Count("REN"), 2u);
}

TEST_F(DirWatcherTest, MovesAcrossTheTreeBoundaryAreAdditionsAndRemovals) {
  // Must lie on the same file system as the watched directory, since fs::rename fails across file
  // systems.
  CTempDir outside;
  CRecorder r;
  CTempDir::MakeDirs(tmp / "sub");
  CTempDir::Write(outside / "in");
  CTempDir::Write(tmp / "sub/out");
  ASSERT_EQ(watcher.Watch(tmp.Path(), kAll, &r, true), 0);
  // Only one end of this move and of the next lies in the watched tree, so there is no second path
  // to pair it with.
  fs::rename(outside / "in", tmp / "sub/in");
  fs::rename(tmp / "sub/out", outside / "out");
  fs::rename(tmp / "sub/in", tmp / "moved");  // within the tree: one rename
  ASSERT_TRUE(WaitFor(r, "ADD " + tmp / "sub/in"));
  ASSERT_TRUE(WaitFor(r, "DEL " + tmp / "sub/out"));
  ASSERT_TRUE(WaitFor(r, "REN " + tmp / "sub/in" + " " + tmp / "moved"));
}

TEST_F(DirWatcherTest, AFolderMovedInBringsEachOfItsFilesOnceAndOneMovedOutNone) {
  CTempDir outside;
  CRecorder r;
  std::set<std::string> expected{"ADD " + tmp / "photos"};
  for (const char* sub : {"", "/raw", "/raw/2026"}) {
    CTempDir::MakeDirs(outside / "photos" + sub);
    if (*sub) expected.insert("ADD " + tmp / "photos" + sub);
    for (int i = 0; i < 12; ++i) {
      const std::string name = std::string(sub) + "/p" + std::to_string(i) + ".jpg";
      CTempDir::Write(outside / "photos" + name);
      expected.insert("ADD " + tmp / "photos" + name);
    }
  }
  ASSERT_EQ(watcher.Watch(tmp.Path(), kAll, &r, true), 0);
  fs::rename(outside / "photos", tmp / "photos");
  CTempDir::Write(tmp / "photos/raw/2026/later.jpg");  // made in the moved folder afterwards
  expected.insert("ADD " + tmp / "photos/raw/2026/later.jpg");
  // Changes arrive in order: once the sentinel is there, all else is.
  CTempDir::Write(tmp / "sentinel1");
  ASSERT_TRUE(WaitFor(r, "ADD " + tmp / "sentinel1"));
  for (const std::string& e : expected) EXPECT_EQ(std::count(r.events.begin(), r.events.end(), e), 1) << e;
  EXPECT_EQ(r.Count("ADD "), expected.size() + 1);
  EXPECT_EQ(r.Count("REN"), 0u);

  fs::rename(tmp / "photos", outside / "back");
  ASSERT_TRUE(WaitFor(r, "DEL " + tmp / "photos"));
  CTempDir::Write(tmp / "sentinel2");
  ASSERT_TRUE(WaitFor(r, "ADD " + tmp / "sentinel2"));
  EXPECT_EQ(r.Count("DEL "), 1u);  // the folder, nothing for its files
}

TEST_F(DirWatcherTest, AFileRenamedInANewFolderArrivesOnceWhicheverWayItIsFound) {
  CRecorder r;
  ASSERT_EQ(watcher.Watch(tmp.Path(), kAll, &r, true), 0);
  // Written under a temporary name and renamed at once, as rsync does: the
  // scan of the new folder finds the temporary name (then the rename comes)
  // or the final one (then the rename is not reported again): the file
  // arrives once either way.
  for (int i = 0; i < 60; ++i) {
    const std::string dir = tmp / ("d" + std::to_string(i));
    CTempDir::MakeDirs(dir);
    CTempDir::Write(dir + "/.part");
    fs::rename(dir + "/.part", dir + "/final");
  }
  CTempDir::Write(tmp / "sentinel");
  ASSERT_TRUE(WaitFor(r, "ADD " + tmp / "sentinel"));
  for (int i = 0; i < 60; ++i) {
    const std::string dir = tmp / ("d" + std::to_string(i));
    const auto n = [&r](const std::string& e) { return std::count(r.events.begin(), r.events.end(), e); };
    const long viaRename = n("REN " + dir + "/.part " + dir + "/final"), added = n("ADD " + dir + "/final");
    EXPECT_EQ(viaRename + added, 1) << dir;
    // The temporary name is announced before its rename; found renamed
    // already, it may have been seen as created (its record queued behind
    // the folder's) but never twice.
    const long temp = n("ADD " + dir + "/.part");
    if (viaRename) EXPECT_EQ(temp, 1) << dir;
    else EXPECT_LE(temp, 1) << dir;
  }
}

TEST_F(DirWatcherTest, SubtreeFollowsNewAndRenamedDirectoriesWithoutLosingFiles) {
  CRecorder r;
  ASSERT_EQ(watcher.Watch(tmp.Path(), kAll, &r, true), 0);
  // Files are created at once inside each new directory, before its watch
  // can exist; the scan after adding the watch reports them.
  std::set<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string dir = tmp / ("d" + std::to_string(i) + "/e");
    CTempDir::MakeDirs(dir);
    for (int k = 0; k < 3; ++k) {
      CTempDir::Write(dir + "/f" + std::to_string(k));
      expected.insert("ADD " + dir + "/f" + std::to_string(k));
    }
  }
  ASSERT_TRUE(core.PumpUntil([&] {
    return std::all_of(expected.begin(), expected.end(), [&](const std::string& e) { return r.Has(e); });
  }));
  core.PumpFor(100);
  // A file can be seen both by the scan and as a change of its own, so arriving is not enough:
  // each must be reported exactly once.
  for (const std::string& e : expected) EXPECT_EQ(r.Count(e), 1u) << e;

  fs::rename(tmp / "d0", tmp / "renamed");
  ASSERT_TRUE(WaitFor(r, "REN " + tmp / "d0" + " " + tmp / "renamed"));
  // The file lies one level below the renamed folder, so the path kept for "e" must have changed
  // too, not only the one for d0.
  CTempDir::Write(tmp / "renamed/e/later");
  ASSERT_TRUE(WaitFor(r, "ADD " + tmp / "renamed/e/later"));

  fs::remove_all(tmp / "d1");
  ASSERT_TRUE(WaitFor(r, "DEL " + tmp / "d1"));
  // Uses the path of a removed folder again; anything still remembered for the old d1 must not
  // keep the new one from being watched.
  CTempDir::MakeDirs(tmp / "d1/e");
  CTempDir::Write(tmp / "d1/e/again");
  ASSERT_TRUE(WaitFor(r, "ADD " + tmp / "d1/e/again"));
}

TEST_F(DirWatcherTest, TwoWatchesOnOneDirectoryAreIndependent) {
  CRecorder a, b;
  ASSERT_EQ(watcher.Watch(tmp.Path(), kAll, &a, false), 0);
  ASSERT_EQ(watcher.Watch(tmp.Path(), FILE_NOTIFY_CHANGE_FILE_NAME, &b, true), 0);
  CTempDir::Write(tmp / "one");
  ASSERT_TRUE(WaitFor(a, "ADD " + tmp / "one"));
  ASSERT_TRUE(WaitFor(b, "ADD " + tmp / "one"));
  EXPECT_TRUE(watcher.UnwatchHandler(&b));
  EXPECT_TRUE(b.Has("STOP " + tmp.Path()));  // before the call returned
  CTempDir::Write(tmp / "two");
  // Ending b's watch must leave the directory watched for a, which shares it.
  ASSERT_TRUE(WaitFor(a, "ADD " + tmp / "two"));
  core.PumpFor(50);
  EXPECT_FALSE(b.Has("ADD " + tmp / "two"));
  EXPECT_EQ(b.WatchCount(), 0);
  EXPECT_EQ(a.WatchCount(), 1);
}

TEST_F(DirWatcherTest, UnwatchAllStopsEveryWatchAndTheWorker) {
  CRecorder a, b;
  CTempDir::MakeDirs(tmp / "x");
  ASSERT_EQ(watcher.Watch(tmp.Path(), kAll, &a, false), 0);
  ASSERT_EQ(watcher.Watch(tmp / "x", kAll, &a, false), 0);
  ASSERT_EQ(watcher.Watch(tmp / "x", kAll, &b, false), 0);
  EXPECT_EQ(a.WatchCount(), 2);
  CTempDir::Write(tmp / "x/pending");  // notices may still be queued
  EXPECT_TRUE(watcher.UnwatchAll());
  EXPECT_EQ(a.Count("STOP"), 2u);
  EXPECT_EQ(b.Count("STOP"), 1u);
  EXPECT_EQ(watcher.WatchCountForTests(), 0u);
  // Taken after UnwatchAll, so the STOP lines are already included and any growth would be a stale
  // notice.
  const size_t before = a.events.size();
  core.PumpFor(50);  // the queued notices are dropped, not delivered
  EXPECT_EQ(a.events.size(), before);
  EXPECT_FALSE(watcher.UnwatchAll());
  // And the watcher can start again.
  ASSERT_EQ(watcher.Watch(tmp.Path(), kAll, &b, false), 0);
  CTempDir::Write(tmp / "after");
  ASSERT_TRUE(WaitFor(b, "ADD " + tmp / "after"));
}

// A handler that, on the worker's own thread, watches and unwatches: the
// watch is refused and the unwatch returns at once (both would wait for the
// worker, which is the caller); the handler hears nothing more, and its
// watch is let go of by the next unwatch from the main thread.
TEST_F(DirWatcherTest, FromTheWorkersOwnThreadNothingWaitsForTheWorker) {
  struct CSelfStopping : CChangeHandler {
    explicit CSelfStopping(CDirWatcher& w, std::string other) : watcher(w), other(std::move(other)) {}
    ~CSelfStopping() override { DetachFromWatcher(); }
    bool TakeOnWatcherThread(int, const std::string&, const std::string&) override {
      if (++calls == 1) {
        watchResult = watcher.Watch(other, kAll, this, false);
        unwatched = watcher.UnwatchHandler(this);
      }
      return true;
    }
    CDirWatcher& watcher;
    const std::string other;
    std::atomic<int> calls{0};
    std::atomic<int> watchResult{-1};
    std::atomic<bool> unwatched{false};
  };
  CTempDir::MakeDirs(tmp / "other");
  CSelfStopping self(watcher, tmp / "other");
  CRecorder sentinel;
  ASSERT_EQ(watcher.Watch(tmp.Path(), kAll, &self, false), 0);
  ASSERT_EQ(watcher.Watch(tmp.Path(), kAll, &sentinel, false), 0);
  CTempDir::Write(tmp / "first");
  CTempDir::Write(tmp / "second");
  // The worker reports in order: once the sentinel has the later file, the
  // self-stopping handler has been passed by both.
  ASSERT_TRUE(WaitFor(sentinel, "ADD " + tmp / "second"));
  EXPECT_EQ(self.calls, 1);
  EXPECT_EQ(self.watchResult, EDEADLK);
  EXPECT_TRUE(self.unwatched);
  EXPECT_EQ(self.WatchCount(), 1);
  EXPECT_TRUE(watcher.UnwatchHandler(&self));
  EXPECT_EQ(self.WatchCount(), 0);
  EXPECT_EQ(watcher.WatchCountForTests(), 1u);
}

TEST_F(DirWatcherTest, LosingTheWatchedDirectoryIsAReadErrorAndEndsTheWatch) {
  CRecorder r, other;
  CTempDir::MakeDirs(tmp / "gone");
  CTempDir::MakeDirs(tmp / "stays");
  ASSERT_EQ(watcher.Watch(tmp / "gone", kAll, &r, true), 0);
  // Shows that losing one directory ends only the watch on it: of the two watches, one remains and
  // still delivers.
  ASSERT_EQ(watcher.Watch(tmp / "stays", kAll, &other, false), 0);
  fs::remove_all(tmp / "gone");
  ASSERT_TRUE(core.PumpUntil([&] { return r.Count("ERR") > 0; }));
  EXPECT_TRUE(r.Has("ERR " + std::to_string(ENOENT) + " " + tmp / "gone"));
  EXPECT_EQ(r.WatchCount(), 0);
  EXPECT_EQ(watcher.WatchCountForTests(), 1u);
  // A lost watch ends with the read error alone; STOP is kept for watches that were ended by a
  // call.
  EXPECT_FALSE(r.Has("STOP " + tmp / "gone"));
  CTempDir::Write(tmp / "stays/f");
  ASSERT_TRUE(WaitFor(other, "ADD " + tmp / "stays/f"));
  // A renamed root is lost the same way.
  fs::rename(tmp / "stays", tmp / "elsewhere");
  ASSERT_TRUE(core.PumpUntil([&] { return other.Count("ERR") > 0; }));
}

// Notices for a handler wait in the main thread's queue; the handler is
// destroyed before they are dispatched, and is not called.
TEST_F(DirWatcherTest, AHandlerDestroyedWithNoticesQueuedIsNotCalled) {
  // Writes down its calls where the test can still read them once it is gone.
  struct CNoting : CChangeHandler {
    explicit CNoting(std::vector<std::string>& calls) : m_calls(calls) {}
    ~CNoting() override { DetachFromWatcher(); }
    void FileAdded(const std::string& p) override { m_calls.push_back("ADD " + p); }
    void FileRemoved(const std::string& p) override { m_calls.push_back("DEL " + p); }
    void FileRenamed(const std::string& a, const std::string&) override { m_calls.push_back("REN " + a); }
    void FileModified(const std::string& p) override { m_calls.push_back("MOD " + p); }
    void ReadError(int, const std::string& d) override { m_calls.push_back("ERR " + d); }
    void WatchStarted(int e, const std::string& d) override { m_calls.push_back("START " + std::to_string(e) + " " + d); }
    void WatchStopped(const std::string& d) override { m_calls.push_back("STOP " + d); }
    std::vector<std::string>& m_calls;
  };
  std::vector<std::string> calls;
  auto r = std::make_unique<CNoting>(calls);
  CRecorder survivor;
  ASSERT_EQ(watcher.Watch(tmp.Path(), kAll, r.get(), false), 0);
  ASSERT_EQ(watcher.Watch(tmp.Path(), kAll, &survivor, false), 0);
  ASSERT_TRUE(core.PumpUntil([&] { return !calls.empty() && survivor.Has("START 0 " + tmp.Path()); }));
  const size_t posted = core.PostedCount();
  CTempDir::Write(tmp / "f");
  // The worker tells each watch of the one directory in turn: two notices
  // for the new file, neither dispatched yet.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (core.PostedCount() < posted + 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(core.PostedCount(), posted + 2) << "the worker never posted the new file's notices";
  r.reset();  // tells it its watch stopped, on the way out
  const std::vector<std::string> gone = calls;
  ASSERT_TRUE(WaitFor(survivor, "ADD " + tmp / "f"));
  EXPECT_EQ(calls, gone);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ADD " + tmp / "f"), 0);
}

// Takes its changes on the worker's thread and asks for a message there, as
// a folder rule's firing does. The change after the HoldAt count is held
// until released; each may take a while, as a start on a loaded machine does.
class CTaker : public CChangeHandler {
 public:
  static constexpr unsigned kMessage = WM_FOLDER_FIRED;
  explicit CTaker(CDirWatcher& watcher) : m_watcher(watcher) {}
  ~CTaker() override { DetachFromWatcher(); }
  bool TakeOnWatcherThread(int, const std::string&, const std::string&) override {
    if (taken.load() == m_nHoldAt) {
      std::unique_lock<std::mutex> g(m_lock);
      m_cv.wait(g, [this] { return m_bReleased; });
      m_bReleased = false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pauseUs.load()));
    ++taken;
    m_watcher.PostSoon(kMessage);
    return true;
  }
  // Holds the change that comes after the count-th.
  void HoldAt(int count) { m_nHoldAt = count; }
  void Release() {
    std::lock_guard<std::mutex> g(m_lock);
    m_bReleased = true;
    m_cv.notify_all();
  }
  std::atomic<int> taken{0};
  std::atomic<int> pauseUs{0};

 private:
  CDirWatcher& m_watcher;
  std::atomic<int> m_nHoldAt{-1};
  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_bReleased = false;
};

// Notes, as each of the taker's messages is posted, how many changes had
// been taken by then.
class CTakeCountingCore : public CTestCore {
 public:
  bool PostMessage(unsigned msg, uintptr_t w, intptr_t l, std::unique_ptr<CEventPayload> payload) override {
    if (msg == CTaker::kMessage && taker) {
      std::lock_guard<std::mutex> g(m_countLock);
      m_postedAt.push_back(taker->taken);
    }
    return CTestCore::PostMessage(msg, w, l, std::move(payload));
  }
  std::vector<int> PostedAt() {
    std::lock_guard<std::mutex> g(m_countLock);
    return m_postedAt;
  }
  CTaker* taker = nullptr;

 private:
  std::mutex m_countLock;
  std::vector<int> m_postedAt;
};

TEST(DirWatcherPostSoon, ChangesTakenOnTheWorkerAreAnnouncedTogetherThroughALongRunAndAtItsEnd) {
  CTempDir tmp;
  CTakeCountingCore core;
  CDirWatcher watcher(&core);
  CTaker t(watcher);
  core.taker = &t;
  auto writeFiles = [&tmp](const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) CTempDir::Write(tmp / (prefix + std::to_string(i)));
  };
  auto lastPostedAt = [&core] {
    const std::vector<int> at = core.PostedAt();
    return at.empty() ? -1 : at.back();
  };
  ASSERT_EQ(watcher.Watch(tmp.Path(), FILE_NOTIFY_CHANGE_FILE_NAME, &t, false), 0);

  // A hundred changes read at once (the first holds the worker while the
  // rest queue up): a few messages at most, the last after the last change.
  t.HoldAt(0);
  writeFiles("a", 100);
  t.Release();
  ASSERT_TRUE(core.PumpUntil([&] { return lastPostedAt() == 100; }));
  EXPECT_LT(core.PostedAt().size(), 10u);

  // Forty slow ones read at once: the main thread hears of them while the
  // run goes on, not only after it.
  const size_t before = core.PostedAt().size();
  t.HoldAt(100);
  writeFiles("b", 40);
  t.pauseUs = 1000;
  t.Release();
  ASSERT_TRUE(core.PumpUntil([&] { return lastPostedAt() == 140; }));
  const std::vector<int> all = core.PostedAt();
  const std::vector<int> run(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  EXPECT_GE(run.size(), 2u);
  EXPECT_LT(run.front(), 140);
  t.pauseUs = 0;

  // A change taken just before the watcher stops is still announced.
  CTempDir::Write(tmp / "last");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (t.taken < 141 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(t.taken, 141);
  ASSERT_TRUE(watcher.UnwatchAll());
  EXPECT_EQ(lastPostedAt(), 141);
}

bool LogHas(const std::string& path, const std::wstring& text) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Skips the first two bytes and reads the rest as UTF-16LE. The size check also covers a missing
  // or empty file, for which substr(2) would throw.
  return bytes.size() > 2 && Utf16leToWide(bytes.substr(2)).find(text) != std::wstring::npos;
}

// Every event name recorded more than once, or expected and missing.
std::vector<std::string> Mismatches(const CRecorder& r, const std::string& kind, const std::set<std::string>& want) {
  std::map<std::string, int> seen;
  for (const std::string& e : r.events)
    if (e.rfind(kind + " ", 0) == 0) ++seen[e.substr(kind.size() + 1)];
  // An empty result means a perfect match. A path seen twice is listed as "ADD /p x2"; one that
  // was not wanted is listed even if seen once, as x1.
  std::vector<std::string> bad;
  for (const auto& [path, n] : seen)
    if (n != 1 || !want.count(path)) bad.push_back(kind + " " + path + " x" + std::to_string(n));
  for (const std::string& path : want)
    if (!seen.count(path)) bad.push_back(kind + " " + path + " missing");
  return bad;
}

TEST_F(DirWatcherTest, AfterAnOverflowTheRescanReportsEachLostChangeOnce) {
  CActivityLog log;
  log.SetPath(Utf8ToWide(tmp / "Orvane.log"));
  CTempDir watched;
  CTempDir::MakeDirs(watched / "sub");
  std::set<std::string> added, removed;
  for (int i = 0; i < 3000; ++i) {
    const std::string path = watched / ((i % 2 ? "sub/old" : "old") + std::to_string(i));
    close(open(path.c_str(), O_CREAT | O_WRONLY, 0600));
    removed.insert(path);
  }
  CTempDir::Write(watched / "sub/kept");
  CRecorder r;
  ASSERT_EQ(watcher.Watch(watched.Path(), FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                              FILE_NOTIFY_CHANGE_LAST_WRITE, &r, true), 0);
  ASSERT_TRUE(WaitFor(r, "START 0 " + watched.Path()));
  // Hold the worker in its first post while the kernel queue overflows:
  // files appear at both levels and in a new subfolder, the old ones go.
  core.SetGate(false);
  CTempDir::Write(watched / "first");
  added.insert(watched / "first");
  ASSERT_TRUE(core.WaitUntilHeld()) << "the worker never posted the first change";
  CTempDir::MakeDirs(watched / "new");
  added.insert(watched / "new");
  for (int i = 0; i < 30000; ++i) {
    const char* dir = i % 3 == 0 ? "" : i % 3 == 1 ? "sub/" : "new/";
    const std::string path = watched / (dir + std::to_string(i));
    close(open(path.c_str(), O_CREAT | O_WRONLY, 0600));
    added.insert(path);
  }
  for (const std::string& path : removed) unlink(path.c_str());
  CTempDir::Write(watched / "sub/kept", "changed");
  core.SetGate(true);
  ASSERT_TRUE(core.PumpUntil([&] { return LogHas(tmp / "Orvane.log", L"The folder change queue overflowed"); }, 20000));
  ASSERT_TRUE(core.PumpUntil([&] { return LogHas(tmp / "Orvane.log", L"after the overflow found"); }, 20000));
  // Changes come in order: once a later one is there, nothing older is still on its way.
  CTempDir::Write(watched / "sentinel");
  ASSERT_TRUE(WaitFor(r, "ADD " + watched / "sentinel", 20000));
  added.insert(watched / "sentinel");
  EXPECT_EQ(Mismatches(r, "ADD", added), std::vector<std::string>{});
  EXPECT_EQ(Mismatches(r, "DEL", removed), std::vector<std::string>{});
  EXPECT_GE(r.Count("MOD " + watched / "sub/kept"), 1u);
  // The watch goes on, new subdirectories included.
  CTempDir::MakeDirs(watched / "later/deeper");
  CTempDir::Write(watched / "later/deeper/late");
  ASSERT_TRUE(WaitFor(r, "ADD " + watched / "later/deeper/late", 20000));
}

struct CHoldCase {
  const char* name;
  bool subtree;
};

class DirWatcherHold : public DirWatcherTest, public ::testing::WithParamInterface<CHoldCase> {};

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
  for (const std::string& e : expected) EXPECT_EQ(after.Exactly(e), 1u) << e << " in " << ::testing::PrintToString(after.events);
  for (const char* f : {"keep", "sub"}) {
    EXPECT_EQ(after.Exactly("ADD " + tmp / f), 0u) << f;
    EXPECT_EQ(after.Exactly("MOD " + tmp / f), 0u) << f;
  }
  EXPECT_EQ(after.events.size(), expected.size() + 1) << ::testing::PrintToString(after.events);

  // The hold is over: a change now comes as any change does.
  CTempDir::Write(tmp / "later");
  EXPECT_TRUE(core.PumpUntil([&] { return after.Exactly("ADD " + tmp / "later") == 1; }));
  EXPECT_EQ(after.Exactly("ADD " + tmp / "new"), 1u) << "reported again";
}

INSTANTIATE_TEST_SUITE_P(Folders, DirWatcherHold,
                         ::testing::Values(CHoldCase{"OneFolder", false}, CHoldCase{"Subtree", true}),
                         [](const ::testing::TestParamInfo<CHoldCase>& i) { return std::string(i.param.name); });

TEST_F(DirWatcherTest, HeldNamesNoWatchTookAreForgotten) {
  CRecorder first;
  ASSERT_EQ(watcher.Watch(tmp.Path(), kAll, &first, false), 0);
  watcher.Hold();
  ASSERT_TRUE(watcher.UnwatchAll());
  watcher.ForgetHeldNames();  // the rule on this folder was removed
  CTempDir::Write(tmp / "meanwhile");
  CRecorder second;  // and made again, later
  ASSERT_EQ(watcher.Watch(tmp.Path(), kAll, &second, false), 0);
  CTempDir::Write(tmp / "sentinel");
  ASSERT_TRUE(core.PumpUntil([&] { return second.Exactly("ADD " + tmp / "sentinel") == 1; }));
  EXPECT_EQ(second.Exactly("ADD " + tmp / "meanwhile"), 0u);
}

}  // namespace

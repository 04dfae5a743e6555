// Folder rules end to end: the real Orvane in a private XDG tree with rules
// in its settings file, real directories, and argv_recorder as the command.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "recorder.h"
#include "tests/folders/tempdir.h"
#include "tests/support/orvaneprocess.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads the monotonic clock, which does not jump when the wall clock is set. The result is
// compared with CRecordedStart::startNs, and that comparison has meaning only while both come from
// the same clock.
long long NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// One rule for WriteSettings. The tag is no setting of its own: it begins the name of the record
// file, so tag "w" and an ADD give the record "w-ADD".
struct FolderRuleRow {
  std::string folder, filter, tag;
  int option;
};

class FoldersEndToEnd : public ::testing::Test {
 protected:
  // Numbers the rules from 1 in the order given, then runs Orvane with -sign to its end, which
  // must succeed. Call it before StartAndWait, so that the settings are in place when the watching
  // process starts.
  void WriteSettings(const std::vector<FolderRuleRow>& rules) {
    fs::create_directories(tree.UserDir());
    std::ofstream ini(tree.UserDir() + "/Settings.ini");
    ini << "[GENERAL]\nFileVersion=2\n[FOLDER]\n";
    int n = 0;
    for (const FolderRuleRow& r : rules) {
      ++n;
      // The recorder's first argument is its output path with %TYPE% in it, so each rule and
      // change type has its own record. The placeholders stand unquoted.
      ini << "FolderName" << n << "=\"" << r.folder << "\"\n"
          << "Filter" << n << "=" << r.filter << "\n"
          << "ModCommand" << n << "=" << ARGV_RECORDER_PATH << " " << out.Path() << "/" << r.tag
          << "-%TYPE% %NAME% %FILE1% %FILE2%\n"
          << "unused" << n << "=0\n"
          << "Option" << n << "=" << r.option << "\n"
          << "TriggerCount" << n << "=1\n";
    }
    // Closing flushes the buffered text to disk before another process reads the file.
    ini.close();
    ASSERT_EQ(tree.RunToEnd({"-sign"}), 0);
  }
  // Returns only after the log says that events are awaited, since a change made earlier could be
  // missed. It uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns
  // a value.
  pid_t StartAndWait() {
    const pid_t pid = tree.Start();
    EXPECT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 10s, 1, pid));
    return pid;
  }
  // Names have the form tag-TYPE. The optional may be empty, so the tests assert it before they
  // dereference it.
  std::optional<CRecordedStart> Record(const std::string& name, std::chrono::milliseconds wait = 10s) {
    return WaitForRecordedStart(out / name, wait);
  }
  // Drops argv[0] and argv[1], the recorder and its output path, and leaves the expanded
  // placeholders: the rule's folder, then one or two file paths. The record must hold at least two
  // arguments, or begin() + 2 passes the end.
  std::vector<std::string> Args(const CRecordedStart& r) {
    return std::vector<std::string>(r.argv.begin() + 2, r.argv.end());
  }

  COrvaneTree tree;
  // Watched folders lie under dirs and records under out, so writing a record is not itself a
  // change in a watched folder.
  CTempDir dirs, out;
};

TEST_F(FoldersEndToEnd, RulesFireWithTheirPlaceholders) {
  const std::string w = dirs / "w", meta = dirs / "meta", tree3 = dirs / "tree", two = dirs / "two",
                    lock = dirs / "lock", poll = dirs / "poll";
  for (const auto& d : {w, meta, tree3, two, lock, poll}) fs::create_directories(d);
  CTempDir::Write(w + "/m.txt");
  CTempDir::Write(w + "/d.txt");
  CTempDir::Write(w + "/r.txt");
  CTempDir::Write(meta + "/f");
  CTempDir::Write(poll + "/old.txt");
  WriteSettings({{w, "", "w", 0x00F},
                 {meta, "", "meta", 0x018},
                 {tree3, "*.txt", "tree", 0x021},
                 {two, "*.txt; *.ini", "two", 0x001},
                 {lock, "", "lock", 0x041},
                 {poll, "", "poll", 0x105}});
  const pid_t pid = StartAndWait();
  for (const auto& d : {w, meta, tree3, two, lock})
    EXPECT_EQ(tree.CountLog("Successfully added a watch on folder " + d, pid), 1) << d;

  CTempDir::Write(w + "/a b.txt", "");  // made empty: an addition and no first write to report
  CTempDir::Write(w + "/m.txt");
  fs::remove(w + "/d.txt");
  fs::rename(w + "/r.txt", w + "/r2.txt");
  auto add = Record("w-ADD"), mod = Record("w-MODIFY"), del = Record("w-DELETE"), ren = Record("w-RENAME");
  ASSERT_TRUE(add && mod && del && ren);
  EXPECT_EQ(Args(*add), (std::vector<std::string>{w, w + "/a b.txt", ""}));
  EXPECT_EQ(Args(*mod), (std::vector<std::string>{w, w + "/m.txt", ""}));
  EXPECT_EQ(Args(*del), (std::vector<std::string>{w, w + "/d.txt", ""}));
  EXPECT_EQ(Args(*ren), (std::vector<std::string>{w, w + "/r.txt", w + "/r2.txt"}));  // old, then new
  EXPECT_TRUE(tree.WaitForLog("The file " + w + "/r.txt in " + w + " was RENAME", 5s));

  chmod((meta + "/f").c_str(), 0400);  // metadata arrives as a modification
  auto metaMod = Record("meta-MODIFY");
  ASSERT_TRUE(metaMod);
  EXPECT_EQ(Args(*metaMod), (std::vector<std::string>{meta, meta + "/f", ""}));

  fs::create_directories(tree3 + "/one/two");
  CTempDir::Write(tree3 + "/one/two/A.TXT");
  auto deep = Record("tree-ADD");
  ASSERT_TRUE(deep);
  EXPECT_EQ(Args(*deep), (std::vector<std::string>{tree3, tree3 + "/one/two/A.TXT", ""}));

  // The blank after ";" makes the second pattern " *.ini": x.ini passes
  // neither pattern.
  CTempDir::Write(two + "/x.ini");
  CTempDir::Write(two + "/y.txt");
  auto y = Record("two-ADD");
  ASSERT_TRUE(y);
  EXPECT_EQ(Args(*y), (std::vector<std::string>{two, two + "/y.txt", ""}));
  // x.ini came first in the folder's stream: its line would be in by now.
  EXPECT_TRUE(tree.WaitForLog("The file " + two + "/y.txt in " + two + " was ADD", 5s, 1, pid));
  EXPECT_EQ(tree.CountLog("The file " + two + "/x.ini", pid), 0);

  // Another process creates the file and keeps it open for 2 s.
  const std::string locked = lock + "/held.txt";
  const long long before = NowNs();
  pid_t holder = -1;
  const char* sh[] = {"/bin/sh", "-c", "exec 3>\"$0\"; sleep 2", locked.c_str(), nullptr};
  ASSERT_EQ(posix_spawn(&holder, "/bin/sh", nullptr, nullptr, const_cast<char**>(sh), environ), 0);
  waitpid(holder, nullptr, 0);
  const long long closed = NowNs();
  auto held = Record("lock-ADD");
  ASSERT_TRUE(held);
  EXPECT_GT(held->startNs, closed);
  EXPECT_GT(closed - before, 1500000000LL);
  EXPECT_EQ(Args(*held), (std::vector<std::string>{lock, locked, ""}));

  // Polled: the new path first.
  fs::rename(poll + "/old.txt", poll + "/new.txt");
  auto polled = Record("poll-RENAME");
  ASSERT_TRUE(polled);
  EXPECT_EQ(Args(*polled), (std::vector<std::string>{poll, poll + "/new.txt", poll + "/old.txt"}));

  // Writing the per-user signature reloads (the watches are set up again)
  // and runs no command. A command starts before its firing is logged, so
  // the count waits for the last firing's line.
  ASSERT_TRUE(tree.WaitForLog("Executing: " + std::string(ARGV_RECORDER_PATH) + " " + out.Path() + "/poll-RENAME", 5s));
  const int executed = tree.CountLog("Executing: ", pid);
  ASSERT_EQ(tree.RunToEnd({"-sign"}), 0);
  EXPECT_TRUE(tree.WaitForLog("Successfully added a watch on folder " + w, 10s, 2, pid));
  // The rules work after the reload; and the new file's two firings (its
  // creation, then its write once closed), after the watches were set up
  // again, are the only ones since.
  CTempDir::Write(w + "/after.txt");
  EXPECT_TRUE(tree.WaitForLog("The file " + w + "/after.txt in " + w + " was ADD", 10s, 1, pid));
  EXPECT_TRUE(tree.WaitForLog("The file " + w + "/after.txt in " + w + " was MODIFY", 10s, 1, pid));
  EXPECT_TRUE(tree.WaitForLog("Executing: ", 5s, executed + 2, pid));
  EXPECT_EQ(tree.CountLog("Executing: ", pid), executed + 2) << [&] {
    std::string lines;
    for (const std::string& l : tree.LogLines())
      if (l.find("Executing: ") != std::string::npos || l.find(" was ") != std::string::npos) lines += l + "\n";
    return lines;
  }();
  EXPECT_EQ(tree.CountLog("ERROR", pid), 0);
}

// One folder is absent at the start, the other is deleted and made again while watched. Both must
// end up watched and run their commands without a restart.
TEST_F(FoldersEndToEnd, MissingAndRecreatedFoldersAreWatchedAgain) {
  const std::string missing = dirs / "later", gone = dirs / "gone";
  fs::create_directories(gone);
  WriteSettings({{missing, "", "later", 0x001}, {gone, "", "gone", 0x001}});
  const pid_t pid = StartAndWait();
  const std::string error = "ERROR\t";
  EXPECT_EQ(tree.CountLog("Failed to open folder " + missing +
                              " Please verify that the folder exists and that you have enough permissions to watch it",
                          pid),
            1);
  fs::create_directories(missing);  // before the first retry, at the 5-second tick
  fs::remove_all(gone);
  // The loss must be logged before the folder is made again, or the folder could be back before
  // its absence was noticed.
  EXPECT_TRUE(tree.WaitForLog("Lost connection to the folder " + gone, 5s, 1, pid));
  fs::create_directories(gone);
  EXPECT_TRUE(tree.WaitForLog("Successfully added a watch on folder " + missing, 12s, 1, pid));
  // Two lines are needed here, one from the start and one from the recovery. The other folder
  // needs only one, as its first attempt failed. The 12 s leave room for two of the 5-second
  // ticks.
  EXPECT_TRUE(tree.WaitForLog("Successfully added a watch on folder " + gone, 12s, 2, pid));
  CTempDir::Write(missing + "/x");
  CTempDir::Write(gone + "/y");
  EXPECT_TRUE(Record("later-ADD"));
  EXPECT_TRUE(Record("gone-ADD"));
  // The one error is the failed open at the start; losing the other folder must not add a second.
  EXPECT_EQ(tree.CountLog(error, pid), 1);
}

}  // namespace

// Faults of the file systems under a running instance, in a private mount
// namespace of the test's own (root; skipped otherwise): the disk that holds
// the log full, and the watched folder's file system unmounted. Orvane keeps
// working: lines that do not fit are dropped, the lost folder is reported
// once and watched again when it is back. Run beside a journald of its own
// (tests/support/run-journald): the journal, on another disk, tells when a
// firing's lines have been written or dropped.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "log/activitylog.h"
#include "tests/support/journalread.h"
#include "tests/support/orvaneprocess.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool g_haveNamespace = false;

class MountFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_haveNamespace) GTEST_SKIP() << "needs root for a private mount namespace";
    watched = tree.Root() + "/watched";
    out = tree.Root() + "/out";
    fs::create_directories(watched);
    fs::create_directories(out);
  }
  void TearDown() override {
    for (const std::string& m : mounts) umount2(m.c_str(), MNT_DETACH);
  }
  void Mount(const std::string& dir, const char* options) {
    fs::create_directories(dir);
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, options), 0) << dir;
    mounts.push_back(dir);
  }
  void WriteRule() {
    fs::create_directories(tree.UserDir());
    std::ofstream ini(tree.UserDir() + "/Settings.ini");
    ini << "[GENERAL]\nFileVersion=2\n[FOLDER]\nFolderName1=\"" << watched
        << "\"\nFilter1=*.mark\nModCommand1=/usr/bin/touch " << out << "/%TYPE%\nOption1=1\nTriggerCount1=1\n";
    ini.close();
    ASSERT_EQ(tree.RunToEnd({"-sign"}), 0);
  }
  COrvaneTree tree;
  std::string watched, out;
  std::vector<std::string> mounts;
};

TEST_F(MountFaults, AFullDiskDropsLogLinesAndNothingElse) {
  Mount(tree.UserDir(), "size=512k,mode=0700");
  WriteRule();
  const pid_t pid = tree.Start({"--journal"});
  ASSERT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 20s, 1, pid));
  {
    // Every block of the settings disk taken.
    std::ofstream filler(tree.UserDir() + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }
  std::ofstream(tree.UserDir() + "/filler2") << std::string(4096, 'f');
  const size_t logSize = fs::file_size(tree.LogPath());
  std::ofstream(watched + "/a.mark") << "x";
  EXPECT_TRUE(WaitForFile(out + "/ADD", 10s)) << "the rule did not run on a full disk";
  // A later firing's lines are written after this one's: once its journal
  // entry is there, every line of the first has been written or dropped.
  std::ofstream(watched + "/z.mark") << "x";
  EXPECT_TRUE(WaitUntil(
      [&] { return WithMessageId(ReadJournalEntries("_PID=" + std::to_string(pid)), kJournalFiringId).size() >= 2; },
      10s))
      << "the second firing never reached the journal";
  EXPECT_LE(fs::file_size(tree.LogPath()), logSize + 4096);
  EXPECT_TRUE(tree.IsRunning(pid));
  // Space again: the lines come back.
  fs::remove(tree.UserDir() + "/filler");
  fs::remove(out + "/ADD");
  std::ofstream(watched + "/b.mark") << "x";
  EXPECT_TRUE(WaitForFile(out + "/ADD", 10s));
  EXPECT_TRUE(tree.WaitForLog("The file " + watched + "/b.mark", 10s, 1, pid));
  EXPECT_EQ(tree.RunToEnd({"-closeall"}), 0);
  EXPECT_TRUE(tree.WaitExit(pid, 10s));
}

TEST_F(MountFaults, AnUnmountedFolderIsReportedAndWatchedAgain) {
  Mount(watched, "size=1m");
  WriteRule();
  const pid_t pid = tree.Start();
  ASSERT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 20s, 1, pid));
  std::ofstream(watched + "/a.mark") << "x";
  ASSERT_TRUE(WaitForFile(out + "/ADD", 10s));
  fs::remove(out + "/ADD");

  ASSERT_EQ(umount2(watched.c_str(), MNT_DETACH), 0);
  mounts.clear();
  const std::string lost = "Lost connection to the folder " + watched;
  EXPECT_TRUE(tree.WaitForLog(lost, 10s, 1, pid)) << "the lost folder was not reported";
  EXPECT_TRUE(tree.IsRunning(pid));
  // The folder (the bare mount point now) is watched again at a later tick.
  EXPECT_TRUE(tree.WaitForLog("Successfully added a watch on folder " + watched, 30s, 2, pid));
  std::ofstream(watched + "/b.mark") << "x";
  EXPECT_TRUE(WaitForFile(out + "/ADD", 10s));
  EXPECT_EQ(tree.CountLog(lost, pid), 1) << "reported once";
  // Mounted again over it: the folder is that file system's now.
  Mount(watched, "size=1m");
  EXPECT_TRUE(tree.WaitForLog(lost, 10s, 2, pid));
  EXPECT_TRUE(tree.WaitForLog("Successfully added a watch on folder " + watched, 30s, 3, pid));
  fs::remove(out + "/ADD");
  std::ofstream(watched + "/c.mark") << "x";
  EXPECT_TRUE(WaitForFile(out + "/ADD", 10s)) << "the new file system is not watched";
  EXPECT_EQ(tree.RunToEnd({"-closeall"}), 0);
  EXPECT_TRUE(tree.WaitExit(pid, 10s));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The whole test runs in a mount namespace of its own, so the file systems
  // it mounts and unmounts are seen by the instances it starts and by no one
  // else.
  g_haveNamespace = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return RUN_ALL_TESTS();
}

// The folder watching's platform calls: inotify record parsing on made-up
// and truncated batches, and the lock probe against real descriptors held by
// this process and by a child.
#include "platform/fileinfo.h"
#include "platform/inotify.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// Builds one record in the kernel's layout: a 16-byte header, then the name filled with NULs up to
// padTo bytes. The header's len is padTo, not the name's own length, so the parser has to drop the
// padding; a padTo of 0 means no name follows.
std::string Record(int wd, uint32_t mask, uint32_t cookie, const std::string& name, size_t padTo) {
  struct inotify_event ev{};
  ev.wd = wd;
  ev.mask = mask;
  ev.cookie = cookie;
  ev.len = static_cast<uint32_t>(padTo);
  std::string out(reinterpret_cast<const char*>(&ev), sizeof ev);
  std::string n = name;
  n.resize(padTo, '\0');
  return out + n;
}

TEST(InotifyRecords, ParsesNamesAndStopsAtATruncatedRecord) {
  // The records take 32, 16 and 48 bytes, 96 in all. The middle one has no name, so the third is
  // found only if a len of 0 advances by the header alone.
  const std::string batch = Record(1, IN_CREATE, 0, "a.txt", 16) + Record(2, IN_MOVED_FROM, 7, "", 0) +
                            Record(3, IN_MOVED_TO, 7, "name with\nnewline", 32);
  std::vector<CInotifyRecord> out;
  ParseInotifyRecords(batch.data(), batch.size(), out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].name, "a.txt");
  EXPECT_EQ(out[1].name, "");
  EXPECT_EQ(out[1].cookie, 7u);
  EXPECT_EQ(out[2].name, "name with\nnewline");
  // Cuts the batch at each length from 0 to 95, inside headers as well as names; no cut may yield
  // more records than the whole batch holds.
  for (size_t cut = 0; cut < batch.size(); ++cut) {
    out.clear();
    ParseInotifyRecords(batch.data(), cut, out);
    EXPECT_LE(out.size(), 3u);
  }
  // A length that runs past the buffer ends the parse.
  std::string bad = Record(1, IN_CREATE, 0, "x", 8);
  // Byte 12 is the first of len, after three 4-byte fields. On a little-endian machine len goes
  // from 8 to 127, with just 8 bytes left behind the header.
  bad[12] = '\x7f';
  out.clear();
  ParseInotifyRecords(bad.data(), bad.size(), out);
  EXPECT_TRUE(out.empty());
}

class LockProbe : public ::testing::Test {
 protected:
  LockProbe() {
    // The pid keeps test processes running side by side out of each other's directory, which the
    // destructor removes whole.
    dir = std::filesystem::temp_directory_path() / ("orvane-lock-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    file = (dir / "f").string();
    std::ofstream(file) << "x";
  }
  ~LockProbe() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::string file;
};

TEST_F(LockProbe, OpenDescriptorsLockTheFile) {
  EXPECT_EQ(ProbeFileLock(file), FileLock::Unlocked);
  EXPECT_EQ(ProbeFileLock(file + ".missing"), FileLock::Missing);
  // A read-only descriptor of this very process is enough to count as a lock.
  const int fd = open(file.c_str(), O_RDONLY);
  EXPECT_EQ(ProbeFileLock(file), FileLock::Locked);
  close(fd);
  EXPECT_EQ(ProbeFileLock(file), FileLock::Unlocked);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    // The parent has closed its own descriptor before the fork, so this one is the only one left.
    // It is opened before the byte is written, so the parent's probe can't come too early.
    const int held = open(file.c_str(), O_WRONLY);
    (void)!write(ready[1], "r", 1);
    pause();
    _exit(held >= 0 ? 0 : 1);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(ProbeFileLock(file), FileLock::Locked);
  EXPECT_TRUE(OtherProcessHasOpen(file));
  kill(child, SIGKILL);
  // Reaping the child first guarantees that its descriptor is closed when the probe runs again.
  waitpid(child, nullptr, 0);
  EXPECT_EQ(ProbeFileLock(file), FileLock::Unlocked);
  EXPECT_FALSE(OtherProcessHasOpen(file));
  close(ready[0]);
  close(ready[1]);
}

}  // namespace

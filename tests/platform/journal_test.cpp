// Whether systemd runs us, as a unit's process sees it: JOURNAL_STREAM names
// our standard error (device:inode), or INVOCATION_ID is set while standard
// error is no terminal. Standard error is pointed at files and a pty here.
#include "platform/journal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Standard error on `fd` while it lives; the environment's two names unset.
class CStderrOn {
 public:
  explicit CStderrOn(int fd) : m_saved(dup(STDERR_FILENO)) {
    dup2(fd, STDERR_FILENO);
    unsetenv("JOURNAL_STREAM");
    unsetenv("INVOCATION_ID");
  }
  ~CStderrOn() {
    dup2(m_saved, STDERR_FILENO);
    close(m_saved);
    unsetenv("JOURNAL_STREAM");
    unsetenv("INVOCATION_ID");
  }
  CStderrOn(const CStderrOn&) = delete;
  CStderrOn& operator=(const CStderrOn&) = delete;

 private:
  int m_saved;
};

std::string StreamOf(int fd) {
  struct stat st {};
  fstat(fd, &st);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(RunningUnderSystemd, TheStreamOrTheInvocationTell) {
  char path[] = "/tmp/orvane-stderr-XXXXXX", other[] = "/tmp/orvane-other-XXXXXX";
  const int file = mkstemp(path), elsewhere = mkstemp(other);
  ASSERT_GE(file, 0);
  ASSERT_GE(elsewhere, 0);
  {
    CStderrOn on(file);
    EXPECT_FALSE(RunningUnderSystemd()) << "neither name set";
    setenv("JOURNAL_STREAM", StreamOf(file).c_str(), 1);
    EXPECT_TRUE(RunningUnderSystemd()) << "standard error is the stream";
    setenv("JOURNAL_STREAM", StreamOf(elsewhere).c_str(), 1);
    EXPECT_FALSE(RunningUnderSystemd()) << "a stream inherited, standard error moved elsewhere";
    setenv("JOURNAL_STREAM", "garbage", 1);
    EXPECT_FALSE(RunningUnderSystemd());
    setenv("INVOCATION_ID", "", 1);
    EXPECT_FALSE(RunningUnderSystemd()) << "an empty INVOCATION_ID";
    setenv("INVOCATION_ID", "8b1e2d3c4f5a46b7a8c9d0e1f2a3b4c5", 1);
    EXPECT_TRUE(RunningUnderSystemd()) << "a unit's process, standard error a file";
  }
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
    CStderrOn on(slave);
    setenv("INVOCATION_ID", "8b1e2d3c4f5a46b7a8c9d0e1f2a3b4c5", 1);
    EXPECT_FALSE(RunningUnderSystemd()) << "started by hand at a terminal inside a unit";
    close(master);
    close(slave);
  }
  close(file);
  close(elsewhere);
  unlink(path);
  unlink(other);
}

}  // namespace

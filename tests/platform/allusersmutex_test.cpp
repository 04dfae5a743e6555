// The all-users mutex between real processes: busy while another holds it,
// abandoned once when its owner died, then ours.
#include "platform/allusersmutex.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// Forks a real process that takes the lock, then drives a second CAllUsersMutex against it from
// the test process. The two share a directory, so both reach the same lock, and a pipe, whose
// single byte tells the test that the child has made its attempt. Killing and reaping the child
// comes before the next TryAcquire, so that call meets an owner already dead.
std::string UniqueDir() { return "/tmp/orvane-mutex-test-" + std::to_string(getpid()) + "-" + std::to_string(rand()); }

// A child that takes the mutex, reports, and waits to be killed.
pid_t StartOwner(const std::string& dir, int readyFd) {
  const pid_t pid = fork();
  if (pid == 0) {
    CAllUsersMutex m;
    // The parent holds the pipe's write end open too, so a silent child would leave its read
    // waiting; failure is therefore sent as '0'.
    char ok = (m.Create(dir, false) && m.TryAcquire() == CAllUsersMutex::Result::Acquired) ? '1' : '0';
    [[maybe_unused]] ssize_t n = write(readyFd, &ok, 1);
    // Keeps m alive, and the lock held, until SIGKILL ends the process without running its
    // destructor.
    pause();
    _exit(0);
  }
  return pid;
}

TEST(AllUsersMutex, BusyAbandonedThenAcquired) {
  const std::string dir = UniqueDir();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t owner = StartOwner(dir, fds[1]);
  char ok = 0;
  ASSERT_EQ(read(fds[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');

  CAllUsersMutex mine;
  ASSERT_TRUE(mine.Create(dir, false));
  EXPECT_EQ(mine.TryAcquire(), CAllUsersMutex::Result::Busy);
  EXPECT_EQ(mine.TryAcquire(), CAllUsersMutex::Result::Busy);

  kill(owner, SIGKILL);
  // Once this returns the owner is gone; without it TryAcquire could still see Busy.
  waitpid(owner, nullptr, 0);
  EXPECT_EQ(mine.TryAcquire(), CAllUsersMutex::Result::Abandoned);
  EXPECT_EQ(mine.TryAcquire(), CAllUsersMutex::Result::Acquired);
  EXPECT_EQ(mine.TryAcquire(), CAllUsersMutex::Result::Acquired);
  unlink(mine.Path().c_str());
  close(fds[0]);
  close(fds[1]);
}

TEST(AllUsersMutex, OwnerGoneBeforeWeOpenedIsAFreshMutex) {
  const std::string dir = UniqueDir();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t owner = StartOwner(dir, fds[1]);
  char ok = 0;
  ASSERT_EQ(read(fds[0], &ok, 1), 1);
  kill(owner, SIGKILL);
  waitpid(owner, nullptr, 0);

  // Unlike mine above, this instance did not exist when the owner died, so it expects Acquired at
  // once.
  CAllUsersMutex later;
  ASSERT_TRUE(later.Create(dir, false));
  EXPECT_EQ(later.TryAcquire(), CAllUsersMutex::Result::Acquired);
  unlink(later.Path().c_str());
  close(fds[0]);
  close(fds[1]);
}

TEST(AllUsersMutex, SeparateSettingsTreesDoNotShareALock) {
  EXPECT_NE(CAllUsersMutex::LockFileName("/etc/xdg/Orvane"), CAllUsersMutex::LockFileName("/tmp/x/Orvane"));
  EXPECT_EQ(CAllUsersMutex::LockFileName("/etc/xdg/Orvane"), CAllUsersMutex::LockFileName("/etc/xdg/Orvane"));
}

}  // namespace

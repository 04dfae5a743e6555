// The roles of instances between users, with the real program run as
// ordinary users of the test's own: one instance per user handles that
// user's rules, and the all-users role can be neither taken from root nor
// blocked by another user.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/allusersmutex.h"
#include "tests/support/orvaneprocess.h"
#include "tests/support/tempuser.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kReady = "Initiation done. Waiting for events.";
constexpr const char* kMine = "No other instance found. This instance is handling AllUsers triggers.";
constexpr const char* kAnother = "Another instance is handling AllUsers triggers.";

// A tree whose instances run as `user`, with a signed per-user folder rule
// on <root>/watched and the machine key made by root.
void PrepareUserTree(COrvaneTree& tree, const CTempUser& user) {
  ASSERT_EQ(tree.RunToEnd({"-sign"}), 0);  // root makes the machine key
  std::filesystem::create_directories(tree.Root() + "/watched");
  std::filesystem::create_directories(tree.UserDir());
  {
    std::ofstream ini(tree.UserDir() + "/Settings.ini");
    ini << "[GENERAL]\nFileVersion=2\n[FOLDER]\nFolderName1=\"" << tree.Root() + "/watched"
        << "\"\nFilter1=\nModCommand1=true\nunused1=0\nOption1=1\nTriggerCount1=1\n";
  }
  tree.RunAs(user.Uid(), user.Gid());
  ASSERT_EQ(tree.RunToEnd({"-sign"}), 0);
}

std::string WatchLine(const COrvaneTree& tree) { return "Successfully added a watch on folder " + tree.Root() + "/watched"; }

TEST(Roles, OneInstancePerUserAndTheWaitingOneTakesOver) {
  CTempUser user;
  if (!user.Ok()) GTEST_SKIP() << "needs root and useradd";
  COrvaneTree tree;
  PrepareUserTree(tree, user);

  const pid_t first = tree.Start();
  ASSERT_TRUE(tree.WaitForLog(kReady, 10s, 1, first));
  EXPECT_EQ(tree.CountLog(WatchLine(tree), first), 1);

  // A plain second start says why and ends without handling anything.
  const pid_t plain = tree.Start();
  ASSERT_TRUE(tree.WaitExit(plain, 10s));
  EXPECT_EQ(tree.CountLog("Another instance of Orvane is running for this user.", plain), 1);
  EXPECT_EQ(tree.CountLog(kReady, plain), 0);
  EXPECT_EQ(tree.CountLog(WatchLine(tree), plain), 0);

  // "-wait" stays, without the user's rules, until the first one ends.
  const pid_t waiting = tree.Start({"-wait"});
  ASSERT_TRUE(tree.WaitForLog(kReady, 10s, 1, waiting));
  EXPECT_EQ(tree.CountLog("Waiting for it to end before handling this user's triggers.", waiting), 1);
  EXPECT_EQ(tree.CountLog(WatchLine(tree), waiting), 0);

  kill(first, SIGTERM);
  ASSERT_TRUE(tree.WaitExit(first, 5s));
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(tree.WaitForLog(WatchLine(tree), 5s, 1, waiting));
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 5s);
  EXPECT_EQ(tree.CountLog("This instance is handling this user's triggers.", waiting), 1);

  EXPECT_EQ(tree.RunToEnd({"-closeall"}), 0);
  EXPECT_TRUE(tree.WaitExit(waiting, 5s));
  EXPECT_FALSE(std::filesystem::exists(tree.UserDir() + "/Orvane.lock"));
}

class AllUsersRole : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!m_victim.Ok() || !m_squatter.Ok()) GTEST_SKIP() << "needs root and useradd";
    PrepareUserTree(m_tree, m_victim);
    m_userLock = "/run/lock/" + CAllUsersMutex::LockFileName(m_tree.AllUsersDir());
    m_rootLock = CAllUsersMutex::RootLockPath(m_tree.AllUsersDir());
  }
  void TearDown() override {
    if (m_holder > 0) {
      kill(-m_holder, SIGKILL);
      waitpid(m_holder, nullptr, 0);
    }
    unlink(m_userLock.c_str());
  }
  // A root instance that shares the victim's all-users settings, as the
  // service host's does.
  pid_t StartRoot() { return m_rootTree.Start({}, {"XDG_CONFIG_DIRS=" + m_tree.Root() + "/etc"}); }
  // The squatter holds an flock on the users' lock until the test ends.
  void SquatterHolds() {
    m_holder = fork();
    if (m_holder == 0) {
      setpgid(0, 0);
      const std::string uid = std::to_string(m_squatter.Uid()), gid = std::to_string(m_squatter.Gid());
      execl("/usr/bin/setpriv", "setpriv", ("--reuid=" + uid).c_str(), ("--regid=" + gid).c_str(), "--clear-groups",
            "--", "/usr/bin/flock", m_userLock.c_str(), "sleep", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500 && !IsFileFlocked(m_userLock); ++i) usleep(10000);
    ASSERT_TRUE(IsFileFlocked(m_userLock));
  }

  CTempUser m_victim, m_squatter;
  COrvaneTree m_tree, m_rootTree;
  std::string m_userLock, m_rootLock;
  pid_t m_holder = -1;
};

// Another user made the lock first, closed to others: the victim's
// instance reports it and still runs its own rules.
TEST_F(AllUsersRole, ASquattedLockIsReportedAndTheUsersRulesRun) {
  const std::string make = "umask 077; : > '" + m_userLock + "'";
  ASSERT_EQ(m_squatter.RunAs({"/bin/sh", "-c", make}), 0);
  const pid_t pid = m_tree.Start();
  ASSERT_TRUE(m_tree.WaitForLog(kReady, 10s, 1, pid)) << "the squatted lock stopped the start";
  EXPECT_EQ(m_tree.CountLog("The all-users lock cannot be used: " + m_userLock, pid), 1);
  EXPECT_EQ(m_tree.CountLog("Could not get MUTEX", pid), 0);
  EXPECT_EQ(m_tree.CountLog(WatchLine(m_tree), pid), 1);
  kill(pid, SIGTERM);
  ASSERT_TRUE(m_tree.WaitExit(pid, 5s));
}

// An ordinary user who holds the users' lock cannot keep root's instance
// from the role.
TEST_F(AllUsersRole, AUserHoldingTheLockDoesNotBlockRoot) {
  SquatterHolds();
  const pid_t root = StartRoot();
  ASSERT_TRUE(m_rootTree.WaitForLog(kReady, 10s, 1, root));
  EXPECT_EQ(m_rootTree.CountLog(kMine, root), 1);
  EXPECT_EQ(m_rootTree.CountLog(kAnother, root), 0);
  kill(root, SIGTERM);
  ASSERT_TRUE(m_rootTree.WaitExit(root, 5s));
  EXPECT_FALSE(std::filesystem::exists(m_rootLock)) << "the lock file was left behind";
}

// An ordinary user's instance that had the role gives it up to root's,
// so root's all-users rules never run with that user's rights.
TEST_F(AllUsersRole, AUsersInstanceGivesTheRoleToRoot) {
  const pid_t user = m_tree.Start();
  ASSERT_TRUE(m_tree.WaitForLog(kReady, 10s, 1, user));
  ASSERT_EQ(m_tree.CountLog(kMine, user), 1);
  const pid_t root = StartRoot();
  ASSERT_TRUE(m_rootTree.WaitForLog(kReady, 10s, 1, root));
  EXPECT_EQ(m_rootTree.CountLog(kMine, root), 1);
  // The next 5-second attempt hands it over.
  EXPECT_TRUE(m_tree.WaitForLog(kAnother, 8s, 1, user));
  kill(user, SIGTERM);
  kill(root, SIGTERM);
  ASSERT_TRUE(m_tree.WaitExit(user, 5s));
  ASSERT_TRUE(m_rootTree.WaitExit(root, 5s));
  EXPECT_FALSE(std::filesystem::exists(m_userLock));
  EXPECT_FALSE(std::filesystem::exists(m_rootLock));
}

// Without XDG_RUNTIME_DIR the socket folder is /tmp/Orvane-<uid>; one made
// first by another user is refused and said to be, not used.
TEST_F(AllUsersRole, ASocketFolderOfAnotherUserIsRefusedAndSaidToBe) {
  const std::string folder = "/tmp/Orvane-" + std::to_string(m_victim.Uid());
  ASSERT_EQ(m_squatter.RunAs({"/bin/mkdir", "-m", "0777", folder}), 0);
  const pid_t pid = m_tree.Start({}, {"XDG_RUNTIME_DIR="});
  ASSERT_TRUE(m_tree.WaitForLog(kReady, 10s, 1, pid));
  EXPECT_EQ(m_tree.CountLog("The folder " + folder + " belongs to another user or is open to others", pid), 1);
  struct stat st{};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, m_squatter.Uid());
  const pid_t closer = m_tree.Start({"-closeall"}, {"XDG_RUNTIME_DIR="});
  EXPECT_TRUE(m_tree.WaitExit(closer, 5s));
  EXPECT_TRUE(m_tree.IsRunning(pid));
  kill(pid, SIGTERM);
  EXPECT_TRUE(m_tree.WaitExit(pid, 5s));
  rmdir(folder.c_str());
}

}  // namespace

// What the settings files may be, against the real program: a link to a
// device or a FIFO in place of Settings.ini gives a clear result at once,
// the settings folder Orvane makes is the user's alone, and -check warns
// about a settings file others may read or write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "tests/support/orvaneprocess.h"
#include "tests/support/testfiles.h"

using namespace std::chrono_literals;

namespace {

struct CCheckRun {
  int status = -1;
  std::string out;
};

// "-check" with standard output and error in one file, killed after 20 s.
CCheckRun Check(const COrvaneTree& tree) {
  const std::string outPath = tree.Root() + "/check.out";
  std::vector<std::string> args = {"/usr/bin/timeout", "20", COrvaneTree::Program(), "-check"};
  std::vector<std::string> env = tree.Environment();
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFileBytes(outPath)};
}

TEST(SettingsFiles, ADeviceOrAFifoInPlaceOfTheSettingsIsRefusedAtOnce) {
  struct Case {
    const char* what;
    void (*make)(const std::string& path);
  };
  const Case cases[] = {
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    COrvaneTree tree;
    std::filesystem::create_directories(tree.UserDir());
    const std::string ini = tree.UserDir() + "/Settings.ini";
    c.make(ini);
    const auto start = std::chrono::steady_clock::now();
    const CCheckRun check = Check(tree);
    EXPECT_NE(check.status, 0);
    EXPECT_NE(check.status, 124) << "-check did not end";
    EXPECT_NE(check.out.find(ini + ": cannot be read: not a regular file"), std::string::npos) << check.out;
    // A start refuses it as unsigned and ends, headless, with the warning.
    EXPECT_EQ(tree.RunToEnd({}, 20s), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_EQ(tree.CountLog("is not correctly signed"), 1);
  }
}

TEST(SettingsFiles, TheSettingsFolderIsTheUsersAloneAndCheckWarnsAboutOpenFiles) {
  COrvaneTree tree;
  const mode_t old = umask(022);
  EXPECT_EQ(tree.RunToEnd({"-sign"}), 0);
  umask(old);
  struct stat st{};
  ASSERT_EQ(stat(tree.UserDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  WriteFileBytes(tree.UserDir() + "/Settings.ini", "[GENERAL]\nFileVersion=2\n");
  ASSERT_EQ(tree.RunToEnd({"-sign"}), 0);
  for (mode_t mode : {0644, 0606, 0600}) {
    chmod((tree.UserDir() + "/Settings.ini").c_str(), mode);
    const CCheckRun check = Check(tree);
    const bool warned = check.out.find("can be read or changed by other users") != std::string::npos;
    EXPECT_EQ(warned, mode != 0600) << std::oct << mode << "\n" << check.out;
  }
}

}  // namespace

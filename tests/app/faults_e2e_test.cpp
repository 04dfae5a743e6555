// Faults that must end well, with the real program: a flood of connections
// on the instance socket, signals at any moment, commands that never end,
// close their output or fork a thousand children, the settings directory
// removed under a running instance, and the inotify watch limit reached.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/orvaneprocess.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Children of pid by state, from /proc.
std::vector<int> ChildrenOf(pid_t parent, char onlyState = 0) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2 || ppid != parent) continue;
    if (!onlyState || state == onlyState) out.push_back(std::stoi(name));
  }
  return out;
}

// Whether sig is ignored or caught by pid (its /proc status masks).
bool WaitUntilIgnoring(pid_t pid, int sig) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    unsigned long long ignored = 0, caught = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
      if (line.rfind("SigCgt:", 0) == 0) caught = std::stoull(line.substr(7), nullptr, 16);
    }
    if ((ignored | caught) & (1ULL << (sig - 1))) return true;
    std::this_thread::sleep_for(100us);
  }
  return false;
}

class Faults : public ::testing::Test {
 protected:
  // Folder rules on watched, each for files matching its filter.
  void WriteRules(const std::vector<std::pair<std::string, std::string>>& filterAndCommand) {
    fs::create_directories(tree.UserDir());
    std::ofstream ini(tree.UserDir() + "/Settings.ini");
    ini << "[GENERAL]\nFileVersion=2\n[FOLDER]\n";
    int n = 0;
    for (const auto& [filter, command] : filterAndCommand) {
      ++n;
      ini << "FolderName" << n << "=\"" << watched << "\"\nFilter" << n << "=" << filter << "\nModCommand" << n
          << "=" << command << "\nOption" << n << "=1\nTriggerCount" << n << "=1\n";
    }
    ini.close();
    ASSERT_EQ(tree.RunToEnd({"-sign"}), 0);
  }
  pid_t StartAndWait() {
    const pid_t pid = tree.Start();
    EXPECT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 20s, 1, pid));
    return pid;
  }
  void SetUp() override {
    watched = tree.Root() + "/watched";
    fs::create_directories(watched);
  }
  COrvaneTree tree;
  std::string watched;
};

TEST_F(Faults, TenThousandConnectionsDoNotKeepCloseAllOut) {
  const pid_t pid = StartAndWait();
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 20000);
  setrlimit(RLIMIT_NOFILE, &lim);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = tree.SocketDir() + "/OrvaneMainWnd." + std::to_string(pid);
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  std::vector<int> flood;
  for (int i = 0; i < 10000; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    // A full backlog refuses at once (EAGAIN); the rest stay connected and idle.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS) flood.push_back(fd);
    else close(fd);
  }
  EXPECT_GT(flood.size(), 0u);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(tree.RunToEnd({"-closeall"}, 30s), 0);
  EXPECT_TRUE(tree.WaitExit(pid, 10s)) << "the instance is still running";
  std::cout << "closed among " << flood.size() << " idle connections in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count()
            << " ms\n";
  for (int fd : flood) close(fd);
}

TEST_F(Faults, SignalsAtAnyMomentEndWell) {
  WriteRules({{"*.mark", "/usr/bin/touch %FILE1%.seen"}});
  // SIGHUP and SIGPIPE during start-up, at many moments from the program's
  // first instruction on (before it, while the loader maps the libraries,
  // no program can handle a signal): the instance comes up.
  for (int delayMs : {0, 1, 3, 7, 15, 30, 60}) {
    const pid_t pid = tree.Start();
    ASSERT_TRUE(WaitUntilIgnoring(pid, SIGHUP));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    kill(pid, SIGHUP);
    kill(pid, SIGPIPE);
    EXPECT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 20s, 1, pid)) << "after " << delayMs << " ms";
    EXPECT_TRUE(tree.IsRunning(pid));
    EXPECT_EQ(tree.RunToEnd({"-closeall"}), 0);
    EXPECT_TRUE(tree.WaitExit(pid, 10s));
  }

  const pid_t pid = StartAndWait();
  // A hang-up reloads the settings, as for a daemon: the watches are made anew.
  const std::string watchLine = "Successfully added a watch on folder " + watched;
  const int watches = tree.CountLog(watchLine, pid);
  kill(pid, SIGHUP);
  EXPECT_TRUE(tree.WaitForLog(watchLine, 10s, watches + 1, pid));
  kill(pid, SIGPIPE);
  // Stopped while a change happens, then continued: the change still fires.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  // Every thread stopped before the change: none of them can act on it.
  auto allStopped = [pid] {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream in(task.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || (stat[close + 2] != 'T' && stat[close + 2] != 't'))
        return false;
    }
    return !ec;
  };
  for (int i = 0; i < 5000 && !allStopped(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(allStopped()) << "the instance did not stop";
  std::ofstream(watched + "/while-stopped.mark") << "x";
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  EXPECT_TRUE(WaitForFile(watched + "/while-stopped.mark.seen", 10s));
  EXPECT_TRUE(tree.IsRunning(pid));
  EXPECT_EQ(tree.CountLog("ERROR", pid), 0);
}

TEST_F(Faults, CommandsThatHangCloseTheirOutputOrForkDoNotBlockEvents) {
  WriteRules({{"forever*", "/bin/sleep 1000"},
              {"closer*", "/bin/sh -c 'exec >&- 2>&- <&-; sleep 1'"},
              {"forker*", "/bin/sh -c 'i=0; while [ $i -lt 1000 ]; do /bin/sleep 1 & i=$((i+1)); done'"},
              {"*.mark", "/usr/bin/touch %FILE1%.seen"}});
  const pid_t pid = StartAndWait();
  for (const char* name : {"forever", "closer", "forker"}) std::ofstream(watched + "/" + name) << "x";
  // The event path is free while those run.
  std::ofstream(watched + "/next.mark") << "x";
  EXPECT_TRUE(WaitForFile(watched + "/next.mark.seen", 10s));
  EXPECT_TRUE(tree.WaitForLog("Executing: /bin/sh -c 'i=0", 10s, 1, pid));
  // Once the short ones are over, none of Orvane's children is left a zombie.
  const auto end = std::chrono::steady_clock::now() + 20s;
  std::vector<int> zombies;
  do {
    std::this_thread::sleep_for(200ms);
    zombies = ChildrenOf(pid, 'Z');
  } while (!zombies.empty() && std::chrono::steady_clock::now() < end);
  EXPECT_TRUE(zombies.empty()) << zombies.size() << " zombies";
  std::ofstream(watched + "/again.mark") << "x";
  EXPECT_TRUE(WaitForFile(watched + "/again.mark.seen", 10s));
  for (int child : ChildrenOf(pid)) kill(child, SIGKILL);  // the sleep 1000
}

TEST_F(Faults, TheSettingsDirectoryRemovedUnderARunningInstance) {
  const std::string out = tree.Root() + "/out";
  fs::create_directories(out);
  WriteRules({{"*.mark", "/usr/bin/touch " + out + "/seen"}});
  const pid_t pid = StartAndWait();
  fs::remove_all(tree.UserDir());
  // The log is gone with it: lines are dropped, rules keep working.
  std::ofstream(watched + "/a.mark") << "x";
  EXPECT_TRUE(WaitForFile(out + "/seen", 10s));
  EXPECT_TRUE(tree.IsRunning(pid));
  // Made again: the log starts anew and the instance still answers.
  fs::create_directories(tree.UserDir());
  fs::remove(out + "/seen");
  std::ofstream(watched + "/b.mark") << "x";
  EXPECT_TRUE(WaitForFile(out + "/seen", 10s));
  EXPECT_TRUE(tree.WaitForLog("Executing: /usr/bin/touch", 10s, 1, pid));
  EXPECT_EQ(tree.RunToEnd({"-closeall"}), 0);
  EXPECT_TRUE(tree.WaitExit(pid, 10s));
}

TEST_F(Faults, TheWatchLimitIsNamedWithWhatWasNotWatched) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a user namespace of its own";
  for (int i = 0; i < 40; ++i) fs::create_directories(watched + "/d" + std::to_string(i));
  fs::create_directories(tree.UserDir());
  {
    std::ofstream ini(tree.UserDir() + "/Settings.ini");
    ini << "[GENERAL]\nFileVersion=2\n[FOLDER]\nFolderName1=\"" << watched
        << "\"\nModCommand1=/bin/true\nOption1=33\nTriggerCount1=1\n";
  }
  ASSERT_EQ(tree.RunToEnd({"-sign"}), 0);
  // A user namespace has a watch limit of its own: 20 watches for this instance.
  std::vector<std::string> env = tree.Environment();
  std::vector<std::string> args{"/usr/bin/unshare", "--user", "--map-root-user", "/bin/sh", "-c",
                                "echo 20 > /proc/sys/user/max_inotify_watches && exec \"$0\"",
                                COrvaneTree::Program()};
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> a, e;
    for (auto& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  EXPECT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 20s));
  EXPECT_TRUE(tree.WaitForLog("limit of 20 folder watches", 10s)) << "the limit is not named";
  EXPECT_TRUE(tree.WaitForLog("subfolders are not watched, the first " + watched + "/d", 1s));
  EXPECT_EQ(tree.RunToEnd({"-closeall"}), 0);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

// A forced overflow of the kernel's change queue with the real program: it is
// stopped (SIGSTOP) while 50,000 files appear and 5,000 go, then resumed.
// Every created file fires ADD once, every deleted one DELETE once, nothing
// twice: in one folder, and spread over subfolders (new ones included).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "tests/folders/tempdir.h"
#include "tests/support/orvaneprocess.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kCreated = 50000;
constexpr int kDeleted = 5000;

void Touch(const std::string& path) { close(open(path.c_str(), O_CREAT | O_WRONLY, 0600)); }

class OverflowEndToEnd : public ::testing::Test {
 protected:
  // One rule on dir for additions and deletions; no command, so the firings
  // are counted from the log alone (a command per file would only slow the
  // test).
  void WriteRule(const std::string& dir, int option) {
    fs::create_directories(tree.UserDir());
    std::ofstream ini(tree.UserDir() + "/Settings.ini");
    ini << "[GENERAL]\nFileVersion=2\n[FOLDER]\nFolderName1=\"" << dir << "\"\nFilter1=\nModCommand1=\n"
        << "unused1=count\nOption1=" << option << "\nTriggerCount1=1\n";
    ini.close();
    ASSERT_EQ(tree.RunToEnd({"-sign"}), 0);
  }

  // path -> how often "The file <path> in ... was <what>" is in the log.
  std::map<std::string, int> Fired(const std::string& what) const {
    std::map<std::string, int> fired;
    const std::string head = "The file ", tail = " was " + what;
    for (const std::string& line : tree.LogLines()) {
      const size_t at = line.find(head);
      if (at == std::string::npos || line.size() < tail.size() ||
          line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        continue;
      const std::string rest = line.substr(at + head.size());
      ++fired[rest.substr(0, rest.find(" in "))];
    }
    return fired;
  }

  bool WaitForCount(const std::string& what, size_t count, std::chrono::seconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Fired(what).size() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(200ms);
    }
    return true;
  }

  // Stops the instance, makes the changes, resumes it; then checks that
  // every change fired exactly once.
  void OverflowAndCheck(const std::string& root, const std::vector<std::string>& dirs) {
    std::set<std::string> created, deleted;
    for (int i = 0; i < kDeleted; ++i) {
      const std::string path = dirs[static_cast<size_t>(i) % dirs.size()] + "/old" + std::to_string(i);
      Touch(path);
      deleted.insert(path);
    }
    const pid_t pid = tree.Start();
    ASSERT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 20s, 1, pid));

    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    std::vector<std::string> targets = dirs;
    if (dirs.size() > 1) {
      // A subfolder made while the instance cannot see it.
      fs::create_directories(root + "/made-while-stopped/deeper");
      targets.push_back(root + "/made-while-stopped/deeper");
      created.insert(root + "/made-while-stopped");
      created.insert(root + "/made-while-stopped/deeper");
    }
    for (int i = 0; i < kCreated; ++i) {
      const std::string path = targets[static_cast<size_t>(i) % targets.size()] + "/new" + std::to_string(i);
      Touch(path);
      created.insert(path);
    }
    for (const std::string& path : deleted) unlink(path.c_str());
    ASSERT_EQ(kill(pid, SIGCONT), 0);

    ASSERT_TRUE(tree.WaitForLog("The folder change queue overflowed", 60s, 1, pid));
    ASSERT_TRUE(WaitForCount("ADD", created.size(), 120s)) << Fired("ADD").size() << " of " << created.size();
    ASSERT_TRUE(WaitForCount("DELETE", deleted.size(), 60s));
    // Firings come in order: once a later one is logged, nothing older is on its way.
    Touch(root + "/sentinel");
    created.insert(root + "/sentinel");
    ASSERT_TRUE(tree.WaitForLog("The file " + root + "/sentinel in", 20s, 1, pid));

    for (const auto& [what, want] : {std::pair{"ADD", &created}, std::pair{"DELETE", &deleted}}) {
      const std::map<std::string, int> fired = Fired(what);
      std::vector<std::string> wrong;
      for (const auto& [path, n] : fired)
        if (n != 1 || !want->count(path)) wrong.push_back(path + " x" + std::to_string(n));
      for (const std::string& path : *want)
        if (!fired.count(path)) wrong.push_back(path + " never");
      EXPECT_TRUE(wrong.empty()) << what << ": " << wrong.size() << " wrong, first " << wrong.front();
    }
    EXPECT_EQ(tree.CountLog("after the overflow found", pid), tree.CountLog("The folder change queue overflowed", pid));
  }

  COrvaneTree tree;
  CTempDir dirs;
};

TEST_F(OverflowEndToEnd, EveryChangeOfOneFolderFiresOnce) {
  const std::string w = dirs / "w";
  fs::create_directories(w);
  WriteRule(w, 0x003);
  OverflowAndCheck(w, {w});
}

TEST_F(OverflowEndToEnd, EveryChangeInSubfoldersFiresOnce) {
  const std::string w = dirs / "tree";
  for (const char* sub : {"", "/a", "/a/b", "/c"}) fs::create_directories(w + sub);
  WriteRule(w, 0x023);
  OverflowAndCheck(w, {w, w + "/a", w + "/a/b", w + "/c"});
}

}  // namespace

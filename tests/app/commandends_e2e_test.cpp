// A started command's end, through the real program: a command that exits
// with a status other than 0, or is ended by a signal, leaves one ERROR line
// naming its rule, process, status and run time; one that ends well leaves
// none, unless GENERAL LogCommandEnds=1 asks for it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/orvaneprocess.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class CommandEnds : public testing::Test {
 protected:
  // Folder rules on one folder, each firing on a new file.
  void WriteRules(const std::vector<std::string>& commands, bool logEnds) {
    fs::create_directories(m_tree.UserDir());
    fs::create_directories(Watched());
    std::ofstream ini(m_tree.UserDir() + "/Settings.ini");
    ini << "[GENERAL]\nFileVersion=2\nShowTrayIcon=0\n" << (logEnds ? "LogCommandEnds=1\n" : "") << "[FOLDER]\n";
    for (size_t i = 0; i < commands.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      ini << "FolderName" << n << "=\"" << Watched() << "\"\nFilter" << n << "=*\nModCommand" << n << "="
          << commands[i] << "\nunused" << n << "=0\nOption" << n << "=1\nTriggerCount" << n << "=1\n";
    }
    ini.close();
    ASSERT_EQ(m_tree.RunToEnd({"-sign"}), 0);
  }
  std::string Watched() const { return m_tree.Root() + "/watched"; }
  pid_t StartAndFire() {
    const pid_t pid = m_tree.Start();
    EXPECT_TRUE(m_tree.WaitForLog("Initiation done. Waiting for events.", 10s, 1, pid));
    std::ofstream(Watched() + "/new.txt") << "x";
    return pid;
  }

  COrvaneTree m_tree;
};

TEST_F(CommandEnds, AFailingCommandIsLoggedAndAGoodOneIsNot) {
  const std::string pidFile = m_tree.Root() + "/good-pid";
  WriteRules({"/bin/sh -c \"exit 3\"", "/bin/sh -c \"kill -TERM $$\"", "/bin/sh -c \"echo $$ > " + pidFile + "\"",
              // Ends once the good one has been reaped (its /proc entry
              // lasts until then), so a line for the good one would come
              // before this one's.
              "/bin/sh -c \"while [ ! -s " + pidFile + " ]; do sleep 0.01; done; p=$(cat " + pidFile +
                  "); while [ -e /proc/$p ]; do sleep 0.01; done; exit 9\""},
             false);
  const pid_t orvane = StartAndFire();
  EXPECT_TRUE(m_tree.WaitForLog("The command of rule [FOLDER] 1 (process ", 20s, 1, orvane));
  EXPECT_TRUE(m_tree.WaitForLog("The command of rule [FOLDER] 2 (process ", 20s, 1, orvane));
  ASSERT_TRUE(m_tree.WaitForLog("The command of rule [FOLDER] 4 (process ", 20s, 1, orvane));
  bool one = false, two = false;
  for (const std::string& line : m_tree.LogLines()) {
    if (line.find("[FOLDER] 1 (process ") != std::string::npos) {
      one = true;
      EXPECT_EQ(line.rfind("ERROR\t", 0), 0u) << line;
      EXPECT_NE(line.find(") ended with exit status 3 after "), std::string::npos) << line;
    }
    if (line.find("[FOLDER] 2 (process ") != std::string::npos) {
      two = true;
      EXPECT_NE(line.find(") was ended by signal 15 (SIGTERM) after "), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(one && two);
  EXPECT_EQ(m_tree.CountLog("[FOLDER] 3 (process ", orvane), 0);
}

TEST_F(CommandEnds, AGoodEndIsLoggedWhenAskedFor) {
  WriteRules({"/bin/true"}, true);
  const pid_t orvane = StartAndFire();
  ASSERT_TRUE(m_tree.WaitForLog("The command of rule [FOLDER] 1 (process ", 20s, 1, orvane));
  for (const std::string& line : m_tree.LogLines())
    if (line.find("[FOLDER] 1 (process ") != std::string::npos) {
      EXPECT_EQ(line.rfind("INFO\t", 0), 0u) << line;
      EXPECT_NE(line.find(") ended with exit status 0 after "), std::string::npos) << line;
    }
}

}  // namespace

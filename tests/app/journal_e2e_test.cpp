// Firings and command ends as journal entries, through the real program and
// a journald of the test's own (run under tests/support/run-journald): with
// --journal, or under systemd (INVOCATION_ID), a folder firing and its
// failing command make exactly one entry each with their fields, the file
// name's bytes as they are; with neither, a sentinel the test writes after
// the program has ended arrives while none of the program's entries did. An
// EVENTLOG rule on every entry of Orvane's fires on an entry the test
// writes, never on the program's own entries.
#include <gtest/gtest.h>

#include <systemd/sd-journal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log/activitylog.h"
#include "tests/support/journalread.h"
#include "tests/support/orvaneprocess.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using CFields = CJournalFieldMap;

struct JournalCase {
  const char* name;
  std::vector<std::string> args, env;
  bool journaled;
};
void PrintTo(const JournalCase& c, std::ostream* os) { *os << c.name; }

class JournalEntries : public testing::TestWithParam<JournalCase> {};

TEST_P(JournalEntries, AFiringAndAFailingCommandEachMakeOneEntryOrNone) {
  const JournalCase& c = GetParam();
  // Under systemd means a standard error that is no terminal.
  if (c.name == std::string("invocation") && isatty(STDERR_FILENO)) GTEST_SKIP() << "standard error is a terminal";
  COrvaneTree tree;
  const std::string watched = tree.Root() + "/watched";
  fs::create_directories(watched);
  fs::create_directories(tree.UserDir());
  {
    std::ofstream ini(tree.UserDir() + "/Settings.ini");
    ini << "[GENERAL]\nFileVersion=2\nShowTrayIcon=0\n[FOLDER]\nFolderName1=\"" << watched
        << "\"\nFilter1=*\nModCommand1=/bin/sh -c \"exit 3\" %FILE1%\nunused1=0\nOption1=1\nTriggerCount1=1\n"
        // Every entry of ours in the journal: were the program's own entries
        // events, each firing would fire this rule again.
        << "[EVENTLOG]\nLogFile1=\"Application\"\nEventSource1=\"Orvane\"\nEventType1=\"\"\nDescription1=\"\"\n"
        << "EventID1=\"\"\nCommand1=/bin/true\nOption1=32768\nTriggerCount1=1\n";
  }
  ASSERT_EQ(tree.RunToEnd({"-sign"}), 0);
  std::vector<std::string> env = {"INVOCATION_ID=", "JOURNAL_STREAM="};
  env.insert(env.end(), c.env.begin(), c.env.end());
  const pid_t orvane = tree.Start(c.args, env);
  ASSERT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 20s, 1, orvane));
  // A newline and a byte that is no UTF-8: the log escapes them, the journal keeps them.
  const std::string file = watched + "/a b\n\xff.txt";
  std::ofstream(file) << "x";
  ASSERT_TRUE(tree.WaitForLog("The command of rule [FOLDER] 1 (process ", 20s, 1, orvane));
  // The firing's entry, sent before its Executing line, is in the journal
  // before this marker: the EVENTLOG rule fires on the marker alone.
  ASSERT_TRUE(tree.WaitForLog("Executing: /bin/sh", 20s, 1, orvane));
  const std::string marker = "orvane-journal-marker-" + std::to_string(getpid()) + "-" + c.name;
  ASSERT_EQ(sd_journal_send("MESSAGE=%s", marker.c_str(), "SYSLOG_IDENTIFIER=Orvane", nullptr), 0);
  ASSERT_TRUE(tree.WaitForLog("Executing: /bin/true", 20s, 1, orvane));
  ASSERT_EQ(tree.RunToEnd({"-closeall"}), 0);
  ASSERT_TRUE(tree.WaitExit(orvane, 20s));

  // The program has ended: what it sent is in the socket's queue before this.
  const std::string sentinel = "orvane-journal-sentinel-" + std::to_string(getpid()) + "-" + c.name;
  ASSERT_TRUE(JournalSentinelArrives(sentinel, 20s)) << "the sentinel never arrived";
  const std::vector<CFields> mine = ReadJournalEntries("_PID=" + std::to_string(orvane));
  const std::vector<CFields> firings = WithMessageId(mine, kJournalFiringId),
                             ends = WithMessageId(mine, kJournalCommandEndId);
  if (!c.journaled) {
    EXPECT_TRUE(firings.empty() && ends.empty() && WithMessageId(mine, kJournalErrorId).empty()) << mine.size();
    return;
  }
  EXPECT_EQ(tree.CountLog("A matching EventLog entry was written", orvane), 1);
  ASSERT_EQ(firings.size(), 2u);
  ASSERT_EQ(ends.size(), 1u);
  const CFields& f = firings[0];
  const CFields& onMarker = firings[1];
  EXPECT_EQ(onMarker.at("ORVANE_RULE"), "[EVENTLOG] 1");
  EXPECT_EQ(onMarker.at("ORVANE_MESSAGE"), marker);
  EXPECT_EQ(onMarker.at("ORVANE_SOURCENAME"), "Orvane");
  EXPECT_EQ(f.at("MESSAGE"), "The file " + watched + "/a b\\x0a\\xff.txt in " + watched + " was ADD");
  EXPECT_EQ(f.at("PRIORITY"), "6");
  EXPECT_EQ(f.at("SYSLOG_IDENTIFIER"), "Orvane");
  EXPECT_EQ(f.at("ORVANE_KIND"), "FOLDER");
  EXPECT_EQ(f.at("ORVANE_RULE"), "[FOLDER] 1");
  EXPECT_EQ(f.at("ORVANE_COMMAND"), "/bin/sh -c \"exit 3\" " + file);
  EXPECT_EQ(f.at("ORVANE_NAME"), watched);
  EXPECT_EQ(f.at("ORVANE_FILE1"), file);
  EXPECT_EQ(f.at("ORVANE_TYPE"), "ADD");
  ASSERT_TRUE(f.count("ORVANE_COMMAND_PID"));

  const CFields& e = ends[0];
  EXPECT_EQ(e.at("MESSAGE").rfind("The command of rule [FOLDER] 1 (process " + f.at("ORVANE_COMMAND_PID") +
                                      ") ended with exit status 3 after ",
                                  0),
            0u)
      << e.at("MESSAGE");
  EXPECT_EQ(e.at("PRIORITY"), "3");
  EXPECT_EQ(e.at("ORVANE_KIND"), "FOLDER");
  EXPECT_EQ(e.at("ORVANE_RULE"), "[FOLDER] 1");
  EXPECT_EQ(e.at("ORVANE_COMMAND_PID"), f.at("ORVANE_COMMAND_PID"));
  EXPECT_EQ(e.at("ORVANE_EXIT_STATUS"), "3");
  EXPECT_TRUE(e.count("ORVANE_RUN_MS"));
  EXPECT_FALSE(e.count("ORVANE_SIGNAL"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalEntries,
    testing::Values(JournalCase{"option", {"--journal"}, {}, true},
                    JournalCase{"invocation", {}, {"INVOCATION_ID=8b1e2d3c4f5a46b7a8c9d0e1f2a3b4c5"}, true},
                    JournalCase{"neither", {}, {}, false}),
    [](const testing::TestParamInfo<JournalCase>& info) { return std::string(info.param.name); });

}  // namespace

// The log's journal entries against a journald of the test's own (run under
// tests/support/run-journald): a CJournalNextLine's entry goes with the next
// line of its own thread only, an ERROR line without one becomes an error
// entry and one with one is not sent twice, other lines and every line with
// the journal off make none; and the entries the engine builds for a firing
// and a command's end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "engine/command.h"
#include "engine/journalentry.h"
#include "engine/triggerrule.h"
#include "log/activitylog.h"
#include "platform/childreaper.h"
#include "platform/textconv.h"
#include "tests/support/journalread.h"

namespace {

using namespace std::chrono_literals;

CJournalRecord Tagged(const char* id, const std::string& tag) {
  CJournalRecord r;
  r.messageId = id;
  r.priority = 6;
  r.fields = {"ORVANE_TEST_TAG=" + tag, std::string("ORVANE_BYTES=") + std::string("a\nb\xff", 4)};
  return r;
}

TEST(LogJournal, EntriesGoWithTheirLinesOnly) {
  char dir[] = "/tmp/orvane-logjournal-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  CActivityLog log;
  log.SetPath(Utf8ToWide(std::string(dir) + "/Orvane.log"));
  const std::string tag = "logjournal-" + std::to_string(getpid());

  LogError(L"off: no entry");
  log.SetJournal(true);
  {
    CJournalNextLine next(Tagged(kJournalFiringId, tag));
    // Another thread's line, while it waits, is not the one.
    std::thread([] { LogInfo(L"another thread"); }).join();
    ASSERT_NE(CJournalNextLine::Pending(), nullptr);
    LogInfo(L"first line");
    EXPECT_EQ(CJournalNextLine::Pending(), nullptr);
    LogInfo(L"second line: no entry");
  }
  {
    CJournalRecord failed = Tagged(kJournalCommandEndId, tag);
    failed.priority = 3;
    CJournalNextLine next(std::move(failed));
    LogError(L"an error with an entry of its own");
  }
  LogError(L"a plain error\nwith a break");
  LogInfo(L"a plain line: no entry");

  ASSERT_TRUE(JournalSentinelArrives(tag, 20s));
  const auto mine = ReadJournalEntries("_PID=" + std::to_string(getpid()));
  std::vector<std::string> messages;
  for (const auto& e : mine)
    if (e.count("MESSAGE_ID")) messages.push_back(e.at("MESSAGE_ID") + " " + e.at("MESSAGE"));
  EXPECT_EQ(messages, (std::vector<std::string>{std::string(kJournalFiringId) + " first line",
                                                std::string(kJournalCommandEndId) + " an error with an entry of its own",
                                                std::string(kJournalErrorId) + " a plain error\\x0awith a break"}));
  const auto tagged = ReadJournalEntries("ORVANE_TEST_TAG=" + tag);
  ASSERT_EQ(tagged.size(), 2u);
  EXPECT_EQ(tagged[0].at("ORVANE_BYTES"), std::string("a\nb\xff", 4));
  EXPECT_EQ(tagged[0].at("PRIORITY"), "6");
  EXPECT_EQ(tagged[0].at("SYSLOG_IDENTIFIER"), "Orvane");
  EXPECT_EQ(tagged[1].at("PRIORITY"), "3");
  std::system((std::string("rm -rf ") + dir).c_str());
}

TEST(LogJournal, FiringAndEndEntriesHoldTheirFields) {
  CTriggerRule rule;
  rule.m_nKind = KIND_FOLDER;
  const wchar_t* const placeholders[] = {L"%NAME%", L"%FILE1%", L"%FILE2%", L"%ParentPID%"};
  const CEventValues values = {std::wstring(L"/w"), std::nullopt, std::wstring(), std::wstring(L"7")};
  CExpandedCommand command;
  command.m_strLine = L"run /w";
  command.m_strRule = "[FOLDER] 4";
  const CJournalRecord firing = FiringJournalEntry(rule, placeholders, values, command, 321);
  EXPECT_STREQ(firing.messageId, kJournalFiringId);
  EXPECT_EQ(firing.fields, (std::vector<std::string>{"ORVANE_KIND=FOLDER", "ORVANE_RULE=[FOLDER] 4",
                                                     "ORVANE_COMMAND=run /w", "ORVANE_COMMAND_PID=321",
                                                     "ORVANE_NAME=/w", "ORVANE_FILE2=", "ORVANE_PARENTPID=7"}));
  // Nothing started (a task, a refused command): no pid.
  EXPECT_EQ(FiringJournalEntry(rule, placeholders, values, command, 0).fields.size(), 6u);

  CChildEnd end;
  end.pid = 55;
  end.signalled = true;
  end.status = 9;
  end.runMs = 150;
  end.label = "[PROCESS] 2";
  const CJournalRecord ended = CommandEndJournalEntry(end, true);
  EXPECT_STREQ(ended.messageId, kJournalCommandEndId);
  EXPECT_EQ(ended.priority, 3);
  EXPECT_EQ(ended.fields, (std::vector<std::string>{"ORVANE_KIND=PROCESS", "ORVANE_RULE=[PROCESS] 2",
                                                    "ORVANE_COMMAND_PID=55", "ORVANE_SIGNAL=9", "ORVANE_RUN_MS=150"}));
  end.signalled = false;
  end.status = 0;
  EXPECT_EQ(CommandEndJournalEntry(end, false).priority, 6);
  EXPECT_EQ(CommandEndJournalEntry(end, false).fields[3], "ORVANE_EXIT_STATUS=0");
}

}  // namespace

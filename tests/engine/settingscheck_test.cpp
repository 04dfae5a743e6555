// The settings check on small files: which rules load, and each way a rule
// is dropped or never matches, reported at the right line; a clean file and
// files written by older versions report no problem.
#include "engine/settingscheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/triggerrule.h"
#include "tests/engine/settingscheckcases.h"

namespace {

class SettingsCheck : public ::testing::TestWithParam<CCheckCase> {};

TEST_P(SettingsCheck, ReportsTheProblemAtItsLine) {
  const CCheckCase& c = GetParam();
  const CSettingsCheck check = CheckSettingsText(c.file, FolderExists);
  // Compared for failing files too: a problem in one rule must not cost the rules before it, nor
  // let through those that the check drops.
  EXPECT_EQ(check.rules.size(), c.rulesLoaded);
  if (c.line == 0) {
    EXPECT_FALSE(check.HasProblems());
    // A clean file may still carry notes, so the list need not be empty. The loop repeats the
    // verdict finding by finding to print the line and text of whichever one breaks it.
    for (const CCheckFinding& f : check.findings)
      EXPECT_NE(f.level, CCheckFinding::Level::Problem) << f.line << ": " << f.text;
    return;
  }
  // One file can yield several findings, so the expected one is searched for, not taken by
  // position. Level, line and text must agree on the same finding; a right text at a wrong line
  // does not count.
  bool found = false;
  for (const CCheckFinding& f : check.findings)
    found = found || (f.level == CCheckFinding::Level::Problem && f.line == c.line &&
                      f.text.find(c.text) != std::string::npos);
  EXPECT_TRUE(found) << "no problem at line " << c.line << " with \"" << c.text << "\"";
  EXPECT_TRUE(check.HasProblems());
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsCheck, ::testing::ValuesIn(kSettingsCheckCases), CheckCaseName);

TEST(SettingsCheckDetails, ListsLoadedRulesWithLinesAndDuplicatesAsNotes) {
  const CSettingsCheck check = CheckSettingsText(
      "; comment\n[PROCESS]\nName1=\"gedit\"\nEnterCommand1=/bin/true\nName1=other\n[FOLDER]\nName1=/exists\n"
      "EnterCommand1=/bin/echo\n",
      FolderExists);
  ASSERT_EQ(check.rules.size(), 2u);
  EXPECT_EQ(check.rules[0].kind, KIND_PROCESS);
  EXPECT_EQ(check.rules[0].line, 3u);
  EXPECT_EQ(check.rules[0].match, "gedit");
  EXPECT_EQ(check.rules[0].command, "/bin/true");
  EXPECT_EQ(check.rules[1].kind, KIND_FOLDER);
  EXPECT_FALSE(check.HasProblems());
  bool duplicateNoted = false;
  // The level is not looked at here. That the finding is no problem follows from HasProblems being
  // false above.
  for (const CCheckFinding& f : check.findings) duplicateNoted = duplicateNoted || (f.line == 5);
  EXPECT_TRUE(duplicateNoted);
}

TEST(SettingsCheckDetails, OldFolderKeysInANewFileAreANoteNotAProblem) {
  // Converting a file leaves its old folder keys behind; they are harmless.
  const CSettingsCheck check = CheckSettingsText(
      "[GENERAL]\nFileVersion=2\n[FOLDER]\nFolderName1=/exists\nModCommand1=x\nName1=/exists\nEnterCommand1=x\n",
      FolderExists);
  // With FileVersion=2 the rule comes from FolderName1 and ModCommand1. Reading the old pair as
  // well would give two rules for one folder.
  EXPECT_EQ(check.rules.size(), 1u);
  EXPECT_FALSE(check.HasProblems());
  EXPECT_FALSE(check.findings.empty());
}

// An all-users rule whose program an event's value names lets whoever
// causes the event choose what runs: a warning there, nothing in a user's
// own file, and never a problem (the rule works as written).
TEST(SettingsCheckDetails, AllUsersRuleWhoseProgramAValueNamesIsAWarning) {
  const char* file =
      "[GENERAL]\nFileVersion=2\n[FOLDER]\nFolderName1=/exists\nModCommand1=%FILE1%\n"
      "FolderName2=/exists\nModCommand2=/bin/echo %FILE1%\nFolderName3=/exists\nModCommand3=\"%file2%\" -x\n"
      "[PROCESS]\nName1=a\nEnterCommand1=%PATH%\nName2=b\nEnterCommand2=/usr/bin/logger 100%\n";
  auto warnings = [](const CSettingsCheck& check) {
    std::vector<size_t> lines;
    for (const CCheckFinding& f : check.findings)
      if (f.level == CCheckFinding::Level::Warning) {
        EXPECT_NE(f.text.find("an event's value names"), std::string::npos) << f.text;
        lines.push_back(f.line);
      }
    return lines;
  };
  const CSettingsCheck all = CheckSettingsText(file, FolderExists, true);
  EXPECT_EQ(all.rules.size(), 5u);
  EXPECT_FALSE(all.HasProblems());
  EXPECT_EQ(warnings(all), (std::vector<size_t>{4, 8, 11}));
  EXPECT_TRUE(warnings(CheckSettingsText(file, FolderExists, false)).empty());
}

// The check reads through the loader, so it reports what start-up keeps:
// a value cut at the length a setting can hold, a folder section read by
// the keys of the file's version.
TEST(SettingsCheckDetails, RulesAreWhatTheLoaderKeeps) {
  const std::string longName(1100, 'a');
  const CSettingsCheck check = CheckSettingsText(
      "[PROCESS]\nName1=" + longName + "\nEnterCommand1=x\n[GENERAL]\nFileVersion= 1\n[FOLDER]\nName1=/exists\n"
      "EnterCommand1=y\nFolderName2=/exists\nModCommand2=z\n",
      FolderExists);
  ASSERT_EQ(check.rules.size(), 2u);
  EXPECT_EQ(check.rules[0].match, longName.substr(0, 1023));
  EXPECT_EQ(check.rules[1].kind, KIND_FOLDER);
  EXPECT_EQ(check.rules[1].command, "y");
  EXPECT_FALSE(check.HasProblems());
}

TEST(SettingsCheckDetails, AnyBytesGiveAResult) {
  // The length is passed because the text holds zero bytes; built from the literal alone, the
  // string would end after its second byte.
  const std::string binary("\xff\xfe\x00[\x01PROCESS]\nName1\x00=\xc3\n=\n[\n", 24);
  const CSettingsCheck check = CheckSettingsText(binary, FolderExists);
  EXPECT_TRUE(check.rules.empty());
}

}  // namespace

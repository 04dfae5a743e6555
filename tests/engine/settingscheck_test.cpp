// The settings check on small files: which rules load, and each way a rule
// is dropped or never matches, reported at the right line; a clean file and
// files written by older versions report no problem.
#include "engine/settingscheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/triggerrule.h"

namespace {

bool FolderExists(const std::string& path) { return path == "/exists"; }

struct CCheckCase {
  const char* name;
  const char* file;
  size_t line;         // line of the expected finding; 0: no problem at all
  const char* text;    // part of its text
  size_t rulesLoaded;  // over every kind
};

class SettingsCheck : public ::testing::TestWithParam<CCheckCase> {};

TEST_P(SettingsCheck, ReportsTheProblemAtItsLine) {
  const CCheckCase& c = GetParam();
  const CSettingsCheck check = CheckSettingsText(c.file, FolderExists);
  EXPECT_EQ(check.rules.size(), c.rulesLoaded);
  if (c.line == 0) {
    EXPECT_FALSE(check.HasProblems());
    for (const CCheckFinding& f : check.findings)
      EXPECT_NE(f.level, CCheckFinding::Level::Problem) << f.line << ": " << f.text;
    return;
  }
  bool found = false;
  for (const CCheckFinding& f : check.findings)
    found = found || (f.level == CCheckFinding::Level::Problem && f.line == c.line &&
                      f.text.find(c.text) != std::string::npos);
  EXPECT_TRUE(found) << "no problem at line " << c.line << " with \"" << c.text << "\"";
  EXPECT_TRUE(check.HasProblems());
}

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsCheck,
    ::testing::Values(
        CCheckCase{"Clean",
                   "[GENERAL]\nFileVersion=2\n[PROCESS]\nName1=\"a\"\nEnterCommand1=/bin/true\n"
                   "Option1=0\nType1=0\nTriggerCount1=1\nunused1=x\n[EVENTLOG]\nCommand1=/bin/true\n",
                   0, "", 2},
        CCheckCase{"MissingCommandEndsSection",
                   "[SERVICE]\nName1=a\nEnterCommand1=x\nName2=b\nName3=c\nEnterCommand3=x\n", 4,
                   "rule 2 has no EnterCommand, so it ends the section: 2 rules are not read", 1},
        CCheckCase{"MissingMatchStringEndsSection", "[WLAN]\nEnterCommand1=x\nName2=b\nEnterCommand2=y\n", 2,
                   "rule 1 has no Name", 0},
        CCheckCase{"KeysAfterAGap", "[PROCESS]\nName1=a\nEnterCommand1=x\n\nName3=c\nEnterCommand3=x\n", 5,
                   "keys after a gap: there is no rule 2", 1},
        CCheckCase{"RegexThatDoesNotCompile", "[USBDEVICE]\nName1=[abc\nEnterCommand1=x\nOption1=4096\n", 2,
                   "does not compile (code 4", 1},
        CCheckCase{"EventLogDescriptionRegex",
                   "[EVENTLOG]\nDescription1=(a\nCommand1=x\nOption1=32768\n", 2, "of Description1", 1},
        CCheckCase{"FolderThatDoesNotExist",
                   "[GENERAL]\nFileVersion=2\n[FOLDER]\nFolderName1=/missing\nModCommand1=x\n", 4,
                   "the folder \"/missing\" does not exist", 1},
        CCheckCase{"UnknownKeyName", "[PROCESS]\nName1=a\nEnterCommnd1=x\nunused1=k\n", 3,
                   "unknown key name EnterCommnd1", 1},
        CCheckCase{"LeadingZeroIsNoRuleNumber", "[PROCESS]\nName1=a\nEnterCommand1=x\nName01=b\n", 4,
                   "unknown key name Name01", 1},
        CCheckCase{"UnknownGeneralKey", "[GENERAL]\nShowBaloons=2\n", 2, "ShowBaloons", 0},
        CCheckCase{"UnknownSection", "[PROCES]\nName1=a\nEnterCommand1=x\n", 2, "unknown section [PROCES]", 0},
        // A file of the older layout reads its folder rules from Name, ExitCommand, EnterCommand.
        CCheckCase{"OlderFolderKeys", "[FOLDER]\nName1=/exists\nEnterCommand1=x\n", 0, "", 1},
        CCheckCase{"CaseOfNamesDoesNotMatter", "[process]\nNAME1=a\nentercommand1=x\n", 0, "", 1}),
    [](const ::testing::TestParamInfo<CCheckCase>& i) { return std::string(i.param.name); });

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
  for (const CCheckFinding& f : check.findings) duplicateNoted = duplicateNoted || (f.line == 5);
  EXPECT_TRUE(duplicateNoted);
}

TEST(SettingsCheckDetails, OldFolderKeysInANewFileAreANoteNotAProblem) {
  // Converting a file leaves its old folder keys behind; they are harmless.
  const CSettingsCheck check = CheckSettingsText(
      "[GENERAL]\nFileVersion=2\n[FOLDER]\nFolderName1=/exists\nModCommand1=x\nName1=/exists\nEnterCommand1=x\n",
      FolderExists);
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

TEST(SettingsCheckDetails, AnyBytesGiveAResult) {
  const std::string binary("\xff\xfe\x00[\x01PROCESS]\nName1\x00=\xc3\n=\n[\n", 24);
  const CSettingsCheck check = CheckSettingsText(binary, FolderExists);
  EXPECT_TRUE(check.rules.empty());
}

}  // namespace

// The table of small settings files that the settings check is tried on:
// each way a rule is dropped or never matches, with the line and text of
// the problem reported, and clean files that report none. The check itself
// and its JSON report are both tested on it.
#pragma once

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

inline bool FolderExists(const std::string& path) { return path == "/exists"; }

struct CCheckCase {
  const char* name;
  const char* file;
  size_t line;         // line of the expected finding; 0: no problem at all
  const char* text;    // part of its text
  size_t rulesLoaded;  // over every kind
};

inline const CCheckCase kSettingsCheckCases[] = {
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
    CCheckCase{"EveryGeneralKeyIsKnown",
               "[GENERAL]\nShowTrayIcon=1\nShowBalloons=1\nFileVersion=2\nLogCommandEnds=1\n", 0, "", 0},
    CCheckCase{"UnknownSection", "[PROCES]\nName1=a\nEnterCommand1=x\n", 2, "unknown section [PROCES]", 0},
    // A file of the older layout reads its folder rules from Name, ExitCommand, EnterCommand.
    CCheckCase{"OlderFolderKeys", "[FOLDER]\nName1=/exists\nEnterCommand1=x\n", 0, "", 1},
    CCheckCase{"CaseOfNamesDoesNotMatter", "[process]\nNAME1=a\nentercommand1=x\n", 0, "", 1},
};

inline std::string CheckCaseName(const ::testing::TestParamInfo<CCheckCase>& i) { return i.param.name; }

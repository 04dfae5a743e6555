// The rule sections: reading (key lists, completeness test, defaults) and
// writing (removal pass, renumbering, scopes, counts) of every kind, as
// tables of small settings files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/orvanecore.h"
#include "engine/rulesectionmgr.h"
#include "engine/triggermgr.h"
#include "settings/inidocument.h"
#include "settings/inifile.h"

namespace {

// A settings file made of text: written to a temporary path so the real
// CIniFile reads it, read back after a flush.
class IniFixture {
 public:
  // An empty text leaves the directory without a settings file, so Path() names a file that does
  // not exist. The missing_file case and the saves that start from nothing depend on this.
  explicit IniFixture(const std::string& text) {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/orvane-rules-XXXXXX";
    m_dir = mkdtemp(tmpl);
    m_path = m_dir + "/Settings.ini";
    if (!text.empty()) {
      FILE* f = fopen(m_path.c_str(), "wb");
      fwrite(text.data(), 1, text.size(), f);
      fclose(f);
    }
  }
  // Removes the directory with everything in it. The tests declare their CIniFile after the
  // fixture, so it is destroyed first and the directory is still there while it closes.
  ~IniFixture() { std::system(("rm -rf '" + m_dir + "'").c_str()); }
  const std::string& Path() const { return m_path; }
  // A file that cannot be opened reads as an empty string, so a save that writes nothing can be
  // compared with "" whether or not it created the file.
  std::string Text() const {
    std::string out;
    if (FILE* f = fopen(m_path.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      fclose(f);
    }
    return out;
  }

 private:
  std::string m_dir, m_path;
};

// Flattens a rule into one line so that a failed comparison shows the whole rule at once. The two
// digits after "a" are m_bAllUsers and m_bLoadedAllUsers, in that order. m_bDeleted and m_bBuiltIn
// are left out, so tests that depend on them must check their effect in another way.
std::string Describe(const CTriggerRule& r) {
  std::string s = "#" + std::to_string(r.m_nNumber) + " k" + std::to_string(r.m_nKind) + " a" +
                  std::to_string(r.m_bAllUsers) + std::to_string(r.m_bLoadedAllUsers) + " [";
  // The bar goes before each field but the first, so five fields give four bars even when they are
  // empty: a folder rule with two match strings reads [/srv/in|*.txt|||].
  for (int i = 0; i < 5; ++i) s += (i ? "|" : "") + r.m_strField[size_t(i)];
  s += "] cmd=" + r.m_strCommand + " spare=" + r.m_strSpare + " opt=" + std::to_string(r.m_nOption) +
       " type=" + std::to_string(r.m_nType) + " tc=" + std::to_string(r.m_nTriggerCount);
  return s;
}

// Keeps the order of m_rules, so comparing the result also checks the order in which rules were
// loaded.
std::vector<std::string> DescribeAll(const COrvaneCore& core) {
  std::vector<std::string> out;
  for (const auto& r : core.m_rules) out.push_back(Describe(*r));
  return out;
}

// ---- reading -------------------------------------------------------------

struct LoadCase {
  const char* name;
  int kind;
  // Handed to LoadRules as the scope; a loaded rule shows it in both flags, as a11 or a00.
  int allUsers;
  // Content of the settings file; an empty string means that no file is created.
  std::string file;
  // Expected rules in Describe form and in list order. The size of this list is also the expected
  // rule count of the kind.
  std::vector<std::string> rules;
};

class LoadSection : public testing::TestWithParam<LoadCase> {};

// LoadRules has to return true even when it finds no rule or no file, because the cases with an
// empty rule list pass through the same check.
TEST_P(LoadSection, ReadsTheRulesOfTheSection) {
  const LoadCase& c = GetParam();
  IniFixture file(c.file);
  COrvaneCore core;
  CRuleSectionMgr mgr(&core);
  CIniFile ini(file.Path());
  EXPECT_TRUE(mgr.LoadRules(ini, c.allUsers, c.kind));
  EXPECT_EQ(DescribeAll(core), c.rules);
  EXPECT_EQ(core.m_nRuleCount[size_t(c.kind)], int(c.rules.size()));
  // The counters of the other kinds must stay at zero; a rule counted under the wrong kind would
  // otherwise go unnoticed.
  for (int k = 0; k < kKindCount; ++k) {
    if (k != c.kind) {
      EXPECT_EQ(core.m_nRuleCount[size_t(k)], 0);
    }
  }
}

// Longer than the 1023 characters that long_command_cut expects to survive, so the last 477 are
// cut off.
const std::string kLong(1500, 'c');

// A rule is complete with a name plus a command or an unused text; an event log rule needs no
// match string, but a log file alone is not enough. Reading ends at the first incomplete number:
// with rules 1, 2 and 4, rule 4 is not loaded, and an empty Name1 hides a valid Name2. A missing
// TriggerCount gives 1, while one that is present but empty gives 0. Integers take their leading
// digits, so "2junk" is 2 and "abc" is 0.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadSection,
    testing::Values(
        LoadCase{"only_name_and_command", KIND_PROCESS, 0, "[PROCESS]\nName1=\"gedit\"\nEnterCommand1=/bin/true\n",
                 {"#1 k1 a00 [gedit||||] cmd=/bin/true spare= opt=0 type=0 tc=1"}},
        LoadCase{"full_rule_all_users", KIND_SERVICE, 1,
                 "[SERVICE]\nName1=\"cron\"\nEnterCommand1=x %NAME%\nunused1=\nOption1=4096\nType1=1\n"
                 "TriggerCount1=3\n",
                 {"#1 k5 a11 [cron||||] cmd=x %NAME% spare= opt=4096 type=1 tc=3"}},
        LoadCase{"empty_name_service", KIND_SERVICE, 0, "[SERVICE]\nName1=\nEnterCommand1=x\nName2=b\nEnterCommand2=y\n",
                 {}},
        LoadCase{"empty_quoted_name_usb", KIND_USBDEVICE, 0, "[USBDEVICE]\nName1=\"\"\nEnterCommand1=x\n", {}},
        LoadCase{"missing_name_wlan", KIND_WLAN, 0, "[WLAN]\nEnterCommand1=x\n", {}},
        LoadCase{"eventlog_all_match_strings_empty", KIND_EVENTLOG, 0, "[EVENTLOG]\nCommand1=/bin/log\n",
                 {"#1 k4 a00 [||||] cmd=/bin/log spare= opt=0 type=0 tc=1"}},
        LoadCase{"eventlog_full", KIND_EVENTLOG, 0,
                 "[EVENTLOG]\nLogFile1=\"System\"\nEventSource1=\"sshd\"\nEventType1=\"Error\"\n"
                 "Description1=\"fail.*\"\nEventID1=\"27\"\nCommand1=c\nOption1=32768\nTriggerCount1=2\n",
                 {"#1 k4 a00 [System|sshd|Error|fail.*|27] cmd=c spare= opt=32768 type=0 tc=2"}},
        LoadCase{"eventlog_unused_is_spare_and_type", KIND_EVENTLOG, 0, "[EVENTLOG]\nunused1=3\n",
                 {"#1 k4 a00 [||||] cmd= spare=3 opt=0 type=3 tc=1"}},
        LoadCase{"eventlog_nothing", KIND_EVENTLOG, 0, "[EVENTLOG]\nLogFile1=\"System\"\n", {}},
        LoadCase{"only_unused_text", KIND_PROCESS, 0, "[PROCESS]\nName1=\"a\"\nunused1=note\n",
                 {"#1 k1 a00 [a||||] cmd= spare=note opt=0 type=0 tc=1"}},
        LoadCase{"rules_1_2_and_4", KIND_PROCESS, 0,
                 "[PROCESS]\nName1=a\nEnterCommand1=1\nName2=b\nEnterCommand2=2\nName4=d\nEnterCommand4=4\n",
                 {"#1 k1 a00 [a||||] cmd=1 spare= opt=0 type=0 tc=1",
                  "#2 k1 a00 [b||||] cmd=2 spare= opt=0 type=0 tc=1"}},
        LoadCase{"folder_version1_names", KIND_FOLDER, 0,
                 "[FOLDER]\nName1=\"/srv/in\"\nExitCommand1=\"*.txt\"\nEnterCommand1=mv %FILE1%\nunused1=0\n"
                 "Option1=9\nTriggerCount1=1\n",
                 {"#1 k3 a00 [/srv/in|*.txt|||] cmd=mv %FILE1% spare=0 opt=9 type=0 tc=1"}},
        LoadCase{"folder_version1_explicit", KIND_FOLDER, 0,
                 "[GENERAL]\nFileVersion=1\n[FOLDER]\nName1=\"/a\"\nEnterCommand1=x\n",
                 {"#1 k3 a00 [/a||||] cmd=x spare= opt=0 type=0 tc=1"}},
        LoadCase{"folder_version2_ignores_old_names", KIND_FOLDER, 0,
                 "[GENERAL]\nFileVersion=2\n[FOLDER]\nName1=\"/a\"\nEnterCommand1=x\n", {}},
        LoadCase{"folder_version2_names", KIND_FOLDER, 0,
                 "[GENERAL]\nFileVersion=2\n[FOLDER]\nFolderName1=\"/a\"\nFilter1=\"*.log\"\nModCommand1=x\n"
                 "unused1=0\nOption1=40\n",
                 {"#1 k3 a00 [/a|*.log|||] cmd=x spare=0 opt=40 type=0 tc=1"}},
        LoadCase{"folder_spare_alone_completes", KIND_FOLDER, 0,
                 "[GENERAL]\nFileVersion=2\n[FOLDER]\nFolderName1=\"/a\"\nunused1=0\n",
                 {"#1 k3 a00 [/a||||] cmd= spare=0 opt=0 type=0 tc=1"}},
        LoadCase{"trigger_count_zero_option_abc", KIND_PROCESS, 0,
                 "[PROCESS]\nName1=a\nEnterCommand1=x\nOption1=abc\nTriggerCount1=0\nType1=2junk\n",
                 {"#1 k1 a00 [a||||] cmd=x spare= opt=0 type=2 tc=0"}},
        LoadCase{"empty_integers_read_zero", KIND_PROCESS, 0, "[PROCESS]\nName1=a\nEnterCommand1=x\nTriggerCount1=\n",
                 {"#1 k1 a00 [a||||] cmd=x spare= opt=0 type=0 tc=0"}},
        LoadCase{"leading_blanks_kept_in_quotes", KIND_PROCESS, 0, "[PROCESS]\nName1=\"  a b  \"\nEnterCommand1=x\n",
                 {"#1 k1 a00 [  a b  ||||] cmd=x spare= opt=0 type=0 tc=1"}},
        LoadCase{"key_names_any_case", KIND_PROCESS, 0, "[process]\nNAME1=a\nentercommand1=x\n",
                 {"#1 k1 a00 [a||||] cmd=x spare= opt=0 type=0 tc=1"}},
        LoadCase{"long_command_cut", KIND_PROCESS, 0, "[PROCESS]\nName1=a\nEnterCommand1=" + kLong + "\n",
                 {"#1 k1 a00 [a||||] cmd=" + kLong.substr(0, 1023) + " spare= opt=0 type=0 tc=1"}},
        LoadCase{"other_sections_ignored", KIND_PROCESS, 0, "[SERVICE]\nName1=a\nEnterCommand1=x\n", {}},
        LoadCase{"missing_file", KIND_PROCESS, 0, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Loads one file twice under different scopes. The second load must add its rule behind the first
// and leave the scope of the first untouched.
TEST(LoadSection, AppendsAfterRulesAlreadyInTheList) {
  IniFixture file("[PROCESS]\nName1=a\nEnterCommand1=x\n");
  COrvaneCore core;
  CRuleSectionMgr mgr(&core);
  CIniFile ini(file.Path());
  mgr.LoadRules(ini, 1, KIND_PROCESS);
  mgr.LoadRules(ini, 0, KIND_PROCESS);
  ASSERT_EQ(core.m_rules.size(), 2u);
  EXPECT_EQ(core.m_rules[0]->m_bAllUsers, 1);
  EXPECT_EQ(core.m_rules[1]->m_bAllUsers, 0);
  EXPECT_EQ(core.m_nRuleCount[KIND_PROCESS], 2);
}

// ---- writing -------------------------------------------------------------

std::unique_ptr<CTriggerRule> Rule(int kind, int allUsers, const std::string& match, const std::string& command,
                                   int number = 0) {
  // Number 0 stands for a rule that has not been saved or loaded yet. Passing another number
  // matters only to the removal pass, which goes by the numbers the rules carry before they are
  // renumbered.
  auto r = std::make_unique<CTriggerRule>();
  r->m_nKind = kind;
  // Both flags get the same value because a load sets both from its scope; the round trips compare
  // them through Describe and would fail if they differed here.
  r->m_bAllUsers = r->m_bLoadedAllUsers = allUsers;
  r->m_strField[0] = match;
  r->m_strCommand = command;
  r->m_nNumber = number;
  return r;
}

// Saves one scope and kind into a fresh file holding the given text, and returns the file's new
// content. The core is changed on the way: SaveRules assigns numbers and raises counts, and these
// carry over into the next call on the same core.
std::string SaveSection(COrvaneCore& core, const std::string& before, int allUsers, int kind) {
  IniFixture file(before);
  CRuleSectionMgr mgr(&core);
  CIniFile ini(file.Path());
  // EXPECT is used because ASSERT returns without a value and so does not compile in a function
  // that returns a string.
  EXPECT_TRUE(mgr.SaveRules(ini, allUsers, kind));
  // The text is read back while ini is still alive, so the changes must be flushed to disk first.
  EXPECT_TRUE(ini.Flush());
  return file.Text();
}

TEST(SaveSection, WritesTheKeyListOfEachKind) {
  COrvaneCore core;
  core.m_rules.push_back(Rule(KIND_PROCESS, 0, " gedit", "/bin/log %PID%"));
  core.m_rules.back()->m_nOption = 4096;
  core.m_rules.back()->m_nType = 1;
  // The largest unsigned count is written as a signed number, which gives TriggerCount1=-1 below.
  core.m_rules.back()->m_nTriggerCount = 0xFFFFFFFFu;
  core.m_rules.push_back(Rule(KIND_EVENTLOG, 0, "System", "c"));
  core.m_rules.back()->m_strField[3] = "fail.*";
  // An event log section has neither an unused key nor a Type key, so this text and the type 7
  // below must not appear in the output.
  core.m_rules.back()->m_strSpare = "not written";
  core.m_rules.back()->m_nType = 7;
  core.m_rules.push_back(Rule(KIND_FOLDER, 0, "/srv", "mv"));
  core.m_rules.back()->m_strField[1] = "*.txt";
  core.m_rules.back()->m_strSpare = "spare";
  // The core holds rules of three kinds, yet each save may write only the section it was asked
  // for. Match strings are written in quotes, which keeps the leading blank of " gedit".
  EXPECT_EQ(SaveSection(core, "", 0, KIND_PROCESS),
            "[PROCESS]\nName1=\" gedit\"\nEnterCommand1=/bin/log %PID%\nunused1=\nOption1=4096\nType1=1\n"
            "TriggerCount1=-1\n");
  EXPECT_EQ(SaveSection(core, "", 0, KIND_EVENTLOG),
            "[EVENTLOG]\nLogFile1=\"System\"\nEventSource1=\"\"\nEventType1=\"\"\nDescription1=\"fail.*\"\n"
            "EventID1=\"\"\nCommand1=c\nOption1=0\nTriggerCount1=1\n");
  // The spare text and the type share "unused": the type, written second, stays.
  EXPECT_EQ(SaveSection(core, "", 0, KIND_FOLDER),
            "[FOLDER]\nFolderName1=\"/srv\"\nFilter1=\"*.txt\"\nModCommand1=mv\nunused1=0\nOption1=0\n"
            "TriggerCount1=1\n");
  // Numbering starts again at 1 in each section, whatever the position of the rule in the shared
  // list.
  for (const auto& r : core.m_rules) EXPECT_EQ(r->m_nNumber, 1);
  EXPECT_EQ(core.m_nRuleCount[KIND_PROCESS], 1);
  EXPECT_EQ(core.m_nRuleCount[KIND_EVENTLOG], 1);
  EXPECT_EQ(core.m_nRuleCount[KIND_FOLDER], 1);
}

// Loading, saving and checking each open the file anew. There is no explicit flush: the end of the
// inner block destroys ini, and the next CIniFile must find the changes on disk.
TEST(SaveSection, DeletingTheSecondOfThree) {
  const std::string file =
      "[PROCESS]\nName1=\"a\"\nEnterCommand1=1\nName2=\"b\"\nEnterCommand2=2\nName3=\"c\"\nEnterCommand3=3\n";
  COrvaneCore core;
  CRuleSectionMgr mgr(&core);
  IniFixture fixture(file);
  {
    CIniFile ini(fixture.Path());
    mgr.LoadRules(ini, 0, KIND_PROCESS);
  }
  ASSERT_EQ(core.m_rules.size(), 3u);
  // The save skips this rule and numbers the others without a gap: a stays 1 and c moves from 3 to
  // 2. The old keys of number 3 must go as well, or the next load would read c twice.
  core.m_rules[1]->m_bDeleted = 1;
  {
    CIniFile ini(fixture.Path());
    mgr.SaveRules(ini, 0, KIND_PROCESS);
  }
  CIniFile after(fixture.Path());
  EXPECT_EQ(after.GetString("Name1", "PROCESS"), "a");
  EXPECT_EQ(after.GetString("Name2", "PROCESS"), "c");
  EXPECT_EQ(after.GetString("EnterCommand2", "PROCESS"), "3");
  // The third argument is returned when the key is missing, which tells a removed key from one
  // that is present but empty.
  EXPECT_EQ(after.GetString("Name3", "PROCESS", "<none>"), "<none>");
  EXPECT_EQ(after.GetString("EnterCommand3", "PROCESS", "<none>"), "<none>");
  // The deleted rule stays in the list after the save, so c is still at index 2 although its
  // number is now 2.
  EXPECT_EQ(core.m_rules[2]->m_nNumber, 2);
  EXPECT_EQ(core.m_nRuleCount[KIND_PROCESS], 3 + 2);  // 3 loaded, 2 written
}

TEST(SaveSection, ScopesNeverCrossAndBuiltInsAreNeverWritten) {
  COrvaneCore core;
  core.m_rules.push_back(Rule(KIND_SERVICE, 1, "all", "x"));
  core.m_rules.push_back(Rule(KIND_SERVICE, 0, "mine", "y"));
  core.m_rules.push_back(Rule(KIND_FOLDER, 0, "/home/u/.config/Orvane", ""));
  // Kind and scope of this rule match the folder save below, so only this flag keeps it out. The
  // file must then stay empty, without even a section header, and the rule keeps number 0.
  core.m_rules.back()->m_bBuiltIn = 1;
  core.m_rules.back()->m_strField[1] = "settings.ini.sig";
  const std::string user = SaveSection(core, "", 0, KIND_SERVICE);
  const std::string all = SaveSection(core, "", 1, KIND_SERVICE);
  EXPECT_NE(user.find("Name1=\"mine\""), std::string::npos);
  // Searching for the bare word works because no section or key name written here contains "all"
  // or "mine".
  EXPECT_EQ(user.find("all"), std::string::npos);
  EXPECT_NE(all.find("Name1=\"all\""), std::string::npos);
  EXPECT_EQ(all.find("mine"), std::string::npos);
  EXPECT_EQ(SaveSection(core, "", 0, KIND_FOLDER), "");
  EXPECT_EQ(core.m_rules[2]->m_nNumber, 0);
}

TEST(SaveSection, RemovalPassTakesEveryNumberAnyRuleCarries) {
  // Stale keys go where some rule (of any kind) carries their number;
  // keys of other numbers and other keys of the section stay.
  const std::string before =
      "[PROCESS]\nComment=mine\nName1=\"old1\"\nEnterCommand1=o\nName2=\"old2\"\nEnterCommand2=o\n"
      "Name5=\"stale5\"\nEnterCommand5=s\nName7=\"stale7\"\nEnterCommand7=s\n";
  COrvaneCore core;
  // The rules carry 2, 5 and 1, so the keys with these numbers are removed from PROCESS, even
  // though 5 belongs to a service rule. No rule carries 7, so Name7 survives. Only then is "new"
  // written, as number 1.
  core.m_rules.push_back(Rule(KIND_PROCESS, 0, "new", "n", 2));
  core.m_rules.push_back(Rule(KIND_SERVICE, 0, "svc", "s", 5));
  core.m_rules.push_back(Rule(KIND_PROCESS, 0, "gone", "g", 1));
  // A deleted rule is not written, but its number still takes part in the removal pass.
  core.m_rules.back()->m_bDeleted = 1;
  const std::string after = SaveSection(core, before, 0, KIND_PROCESS);
  CIniDocument doc(after);
  EXPECT_EQ(doc.Find("PROCESS", "Comment").value_or("<none>"), "mine");
  EXPECT_EQ(doc.Find("PROCESS", "Name1").value_or("<none>"), "new");
  EXPECT_EQ(doc.Find("PROCESS", "Name2").value_or("<none>"), "<none>");
  EXPECT_EQ(doc.Find("PROCESS", "Name5").value_or("<none>"), "<none>");
  EXPECT_EQ(doc.Find("PROCESS", "Name7").value_or("<none>"), "stale7");
  // The key exists with an empty value: a rule without spare text still writes its unused key.
  EXPECT_EQ(doc.Find("PROCESS", "unused1").value_or("<none>"), "");
}

TEST(SaveSection, LineBreakInATextBecomesABlank) {
  COrvaneCore core;
  // Written as it is, the line break would start a new line and the rest would be read as the
  // Name2 key. Each break character turns into one blank, so "\r\n" leaves two blanks in "run  x".
  core.m_rules.push_back(Rule(KIND_PROCESS, 0, "a\nName2=\"evil\"", "run\r\nx"));
  core.m_rules.push_back(Rule(KIND_PROCESS, 0, "b", "y"));
  const std::string after = SaveSection(core, "", 0, KIND_PROCESS);
  COrvaneCore back;
  CRuleSectionMgr mgr(&back);
  IniFixture file(after);
  CIniFile ini(file.Path());
  mgr.LoadRules(ini, 0, KIND_PROCESS);
  EXPECT_EQ(DescribeAll(back), (std::vector<std::string>{
                                   "#1 k1 a00 [a Name2=\"evil\"||||] cmd=run  x spare= opt=0 type=0 tc=1",
                                   "#2 k1 a00 [b||||] cmd=y spare= opt=0 type=0 tc=1"}));
}

// Whatever a kind's rules hold (bar line breaks), a save and a load give
// them back unchanged: leading and trailing blanks, quotes, "=" and ";".
TEST(SaveSection, RoundTripOfEveryKind) {
  const std::vector<std::string> texts = {"  lead", "trail  ", "\"quoted\"", "'single'", "a=b;c", "[x]", "Grüße"};
  for (int kind = 0; kind < kKindCount; ++kind) {
    COrvaneCore core;
    // Number of match strings the kind has keys for. Fields beyond it must stay empty, since
    // nothing would store them and the comparison would fail.
    const int matchCount = kind == KIND_EVENTLOG ? 5 : kind == KIND_FOLDER ? 2 : 1;
    for (size_t i = 0; i < texts.size(); ++i) {
      auto r = Rule(kind, 0, "", "cmd " + std::to_string(i));
      // Shifts the texts by one per position, so each match string of the kind meets each text
      // once: in rule 6, position 1 wraps round to the first text.
      for (int pos = 0; pos < matchCount; ++pos) r->m_strField[size_t(pos)] = texts[(i + size_t(pos)) % texts.size()];
      r->m_nOption = int(i) * 0x1000;
      // Event log sections have no type key, and folder rules share theirs with the spare text, so
      // both keep type 0.
      if (kind != KIND_EVENTLOG && kind != KIND_FOLDER) r->m_nType = int(i % 4);
      // Rule 0 gets a count of 0, which must come back as 0 and not as the default of 1.
      r->m_nTriggerCount = unsigned(i);
      if (kind == KIND_FOLDER) r->m_strSpare = "0";  // what the shared "unused" key reads back as
      core.m_rules.push_back(std::move(r));
    }
    // The version line is needed for folder rules: they are saved under FolderName, Filter and
    // ModCommand, and the loader looks for these names only in a version 2 file. SaveRules does
    // not add the line itself.
    const std::string text = SaveSection(core, "[GENERAL]\nFileVersion=2\n", 0, kind);
    COrvaneCore back;
    CRuleSectionMgr mgr(&back);
    IniFixture file(text);
    CIniFile ini(file.Path());
    mgr.LoadRules(ini, 0, kind);
    std::vector<std::string> expected;
    // Built after the save, because only then do the rules carry the numbers 1 to 7 that the load
    // gives back.
    for (const auto& r : core.m_rules) expected.push_back(Describe(*r));
    EXPECT_EQ(DescribeAll(back), expected) << KindSectionName[kind];
  }
}

// Every text key of every kind keeps what it holds across a save and a
// load, whatever quotes or blanks the text begins or ends with.
TEST(SaveSection, EveryTextKeyKeepsItsQuotesAndBlanks) {
  // Mostly texts that a reader could mistake for its own quoting or trim at the ends. Written
  // bare, "x" with its quotes would come back without them, so the writer has to protect such
  // values.
  const std::vector<std::string> values = {
      "\"/opt/my app/run\" \"%NAME%\"", "\"x\"", "'x'", "\"\"", "''", "\"", "\"\"\"", "'\"x\"'", "\"x'",
      " lead", "trail ", "\tboth\t", " \"x\" ", "\" \"", "a \"mid\" b", "plain"};
  for (int kind = 0; kind < kKindCount; ++kind) {
    const int matchCount = kind == KIND_EVENTLOG ? 5 : kind == KIND_FOLDER ? 2 : 1;
    // The match strings, the command, and the free text where the kind
    // writes one of its own.
    const bool spare = kind != KIND_EVENTLOG && kind != KIND_FOLDER;
    // One pass per text key: three for a folder rule (two match strings and the command), six for
    // an event log rule, and three for the other kinds, whose free text has a key of its own.
    const int slots = matchCount + 1 + (spare ? 1 : 0);
    for (int slot = 0; slot < slots; ++slot) {
      COrvaneCore core;
      for (const std::string& v : values) {
        // The remaining texts get plain fillers, so the rule stays complete and a failure points
        // to the one slot under test.
        auto r = Rule(kind, 0, "m", "c");
        for (int pos = 1; pos < matchCount; ++pos) r->m_strField[size_t(pos)] = "m";
        // A reference to the member chosen by the slot: match strings come first, then the
        // command, then the free text.
        std::string& text = slot < matchCount ? r->m_strField[size_t(slot)]
                            : slot == matchCount ? r->m_strCommand
                                                 : r->m_strSpare;
        text = v;
        if (kind == KIND_FOLDER) r->m_strSpare = "0";  // the shared "unused" key holds the type
        core.m_rules.push_back(std::move(r));
      }
      const std::string saved = SaveSection(core, "[GENERAL]\nFileVersion=2\n", 0, kind);
      COrvaneCore back;
      CRuleSectionMgr mgr(&back);
      IniFixture file(saved);
      {
        CIniFile ini(file.Path());
        mgr.LoadRules(ini, 0, kind);
      }
      std::vector<std::string> expected;
      for (const auto& r : core.m_rules) expected.push_back(Describe(*r));
      EXPECT_EQ(DescribeAll(back), expected) << KindSectionName[kind] << " slot " << slot << "\n" << saved;
      // Saving what was loaded changes no byte.
      EXPECT_EQ(SaveSection(back, saved, 0, kind), saved) << KindSectionName[kind] << " slot " << slot;
    }
  }
}

// A hand-written value loses one pair of quotes when it is read: a command
// that begins and ends with a quote needs one more pair around it.
TEST(LoadSection, AHandWrittenCommandLosesOnePairOfQuotes) {
  IniFixture file(
      "[PROCESS]\nName1=a\nEnterCommand1=\"/opt/my app/run\" \"%NAME%\"\n"
      "Name2=b\nEnterCommand2=\"\"/opt/my app/run\" \"%NAME%\"\"\n");
  COrvaneCore core;
  CRuleSectionMgr mgr(&core);
  CIniFile ini(file.Path());
  mgr.LoadRules(ini, 0, KIND_PROCESS);
  ASSERT_EQ(core.m_rules.size(), 2u);
  // Only the first and the last quote are taken off, although they belong to different arguments;
  // the inner quotes stay and the command is left unbalanced.
  EXPECT_EQ(core.m_rules[0]->m_strCommand, "/opt/my app/run\" \"%NAME%");
  // With the ends doubled, the outer pair is lost and the command keeps both quoted arguments.
  EXPECT_EQ(core.m_rules[1]->m_strCommand, "\"/opt/my app/run\" \"%NAME%\"");
}

}  // namespace

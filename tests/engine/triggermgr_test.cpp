// The matching engine: which rules an event meets (scope, type, plain and
// regular-expression match strings, the USB id position), counting towards
// the trigger count, and the firing's report on the kind's manager: the
// lines a firing line writes (its arguments, its words by type or code and
// the word for any other), and none without a firing line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/command.h"
#include "engine/orvanecore.h"
#include "engine/triggermgr.h"
#include "platform/textconv.h"
#include "tests/support/firings.h"

namespace {

// Position i in the array names value i of the event: a rule's %NAME% is replaced by the first
// value and %DEVICEID% by the second. The order has to agree with the values handed to Fire.
const wchar_t* const kNamePlaceholders[] = {L"%NAME%", L"%DEVICEID%"};
// Follows the order of the event log values: log, source, type, message, identifier. The same
// positions index m_strField when a rule is matched.
const wchar_t* const kEventLogPlaceholders[] = {L"%LOGFILE%", L"%SOURCENAME%", L"%TYPE%", L"%MESSAGE%",
                                                L"%EVENTIDENTIFIER%"};

// The rule pointer refers to an object owned by the core's rule list, so it may be followed only
// while that rule is still in the list.
struct CFiring {
  const CTriggerRule* rule;
  int eventCode;
  std::wstring line;
  std::vector<std::string> argv;
};

class CRecordingMgr : public CTriggerMgr {
 public:
  CRecordingMgr(COrvaneCore* app, std::vector<CFiring>* log) : CTriggerMgr(app), m_log(log) {}
  bool StartListening() override { return true; }
  bool ChangeHandler(int, CEventPayload*) override { return false; }
  // Takes the place of the base report and keeps the expanded command, so a test can check what
  // placeholders became without reading a log file.
  bool ReportFiring(const CTriggerRule& rule, int eventCode, const CEventValues&,
                    const CExpandedCommand& command) override {
    m_log->push_back({&rule, eventCode, command.m_strLine, command.m_argv});
    return true;
  }

 private:
  std::vector<CFiring>* m_log;
};

class TriggerMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each kind gets its own manager, but all write to the one log, so the order of m_firings is
    // the order of firing across kinds.
    for (int k = 0; k < kKindCount; ++k)
      m_core.m_managers[size_t(k)] = std::make_unique<CRecordingMgr>(&m_core, &m_firings);
  }

  // The returned reference stays valid when later calls grow the list, because the vector moves
  // only the owning pointers and not the rules. Tests rely on this when they hold several rules at
  // once.
  CTriggerRule& AddRule(int kind, std::string name, int type = 0, std::string command = {}) {
    auto rule = std::make_unique<CTriggerRule>();
    rule->m_nKind = kind;
    rule->m_nType = type;
    rule->m_strField[0] = std::move(name);
    rule->m_strCommand = std::move(command);
    m_core.m_rules.push_back(std::move(rule));
    return *m_core.m_rules.back();
  }

  // Returns whether any rule fired, not whether one matched: a match that only raises the count
  // gives false. By default just the first value is compared; the others still serve the
  // placeholders.
  bool Fire(int kind, int code, CEventValues values, int matchCount = 1) {
    const wchar_t* const* placeholders = kind == KIND_EVENTLOG ? kEventLogPlaceholders : kNamePlaceholders;
    return m_core.Manager(kind)->MatchAndFire(code, kind, placeholders, values, matchCount);
  }

  COrvaneCore m_core;
  std::vector<CFiring> m_firings;
};

// An empty optional stands for a null value in the event, which is not the same input as an empty
// string.
struct PlainCase {
  const char* label;
  std::string field;
  std::optional<std::wstring> value;
  bool matches;
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

class PlainMatchTest : public TriggerMgrTest, public ::testing::WithParamInterface<PlainCase> {};

TEST_P(PlainMatchTest, ComparesWithoutCaseOver260Characters) {
  const PlainCase& c = GetParam();
  CTriggerRule& rule = AddRule(KIND_PROCESS, c.field);
  EXPECT_EQ(Fire(KIND_PROCESS, 0, {c.value}), c.matches);
  EXPECT_EQ(m_firings.size(), c.matches ? 1u : 0u);
  // Zero in both outcomes: a miss does not count, and a match with the default trigger count fires
  // at once and sets the count back.
  EXPECT_EQ(rule.m_nHits, 0u);
}

// Characters 1 to 260 are 'a' and the 40 after them 'b', so the cases can differ just before and
// just after the limit of the comparison.
const std::string k300 = Repeat('a', 260) + Repeat('b', 40);

// Only the first 260 characters take part: "zzz" after them is ignored, while a 'b' as the 260th
// character is a difference. An empty field accepts any value, even null, but a null value against
// a filled field compares as empty and fails. Without the pattern bit, "note*" matches only its
// own text. The bytes C3 84 are a capital A umlaut in UTF-8 and match the small one.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainMatchTest,
    ::testing::Values(
        PlainCase{"UpperAgainstLower", "NOTEPAD.EXE", L"notepad.exe", true},
        PlainCase{"LongerValue", "NOTEPAD.EXE", L"notepad.exe2", false},
        PlainCase{"ShorterValue", "NOTEPAD.EXE", L"notepad.ex", false},
        PlainCase{"NonAsciiCase", "\xC3\x84PFEL.EXE", L"\u00e4pfel.exe", true},
        PlainCase{"300CharsAgainstFirst260", k300, Utf8ToWide(Repeat('A', 260)), true},
        PlainCase{"300CharsDifferAfter260", k300, Utf8ToWide(Repeat('a', 260) + "zzz"), true},
        PlainCase{"300CharsDifferAt260", k300, Utf8ToWide(Repeat('a', 259) + "b"), false},
        PlainCase{"EmptyFieldMatchesAnything", "", L"whatever", true},
        PlainCase{"EmptyFieldMatchesNull", "", std::nullopt, true},
        PlainCase{"NullComparesAsEmpty", "notepad.exe", std::nullopt, false},
        PlainCase{"PatternWithoutBitIsLiteral", "note*", L"notepad.exe", false},
        PlainCase{"PatternWithoutBitMatchesItsText", "note*", L"NOTE*", true},
        PlainCase{"InvalidUtf8Field", "a\xFF", Utf8ToWide("A\xFF"), true}),
    [](const auto& info) { return std::string(info.param.label); });

// A trigger count of N fires on every Nth matching event; 0 behaves like 1.
struct CountCase {
  unsigned triggerCount;
  std::vector<int> firesAt;  // 1-based numbers of the matching events that fire
};

class TriggerCountTest : public TriggerMgrTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(TriggerCountTest, FiresOnEveryNthMatch) {
  CTriggerRule& rule = AddRule(KIND_SERVICE, "cron");
  rule.m_nTriggerCount = GetParam().triggerCount;
  std::vector<int> fired;
  // Nine matches, each followed by an event that must not count. With a count of 3 the hits run 1,
  // 2, fire, three times over, so the rule fires at 3, 6 and 9; counting the "other" events as
  // well would shift those numbers.
  for (int n = 1; n <= 9; ++n) {
    if (Fire(KIND_SERVICE, 0, {L"cron"})) fired.push_back(n);
    Fire(KIND_SERVICE, 0, {L"other"});  // does not match: does not count
  }
  EXPECT_EQ(fired, GetParam().firesAt);
  EXPECT_EQ(m_firings.size(), GetParam().firesAt.size());
}

INSTANTIATE_TEST_SUITE_P(Counts, TriggerCountTest,
                         ::testing::Values(CountCase{0, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
                                           CountCase{1, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
                                           CountCase{3, {3, 6, 9}}),
                         [](const auto& info) { return "Count" + std::to_string(info.param.triggerCount); });

TEST_F(TriggerMgrTest, EmptyListAndOtherKindsFireNothing) {
  EXPECT_FALSE(Fire(KIND_SERVICE, 0, {L"cron"}));
  // The same name under another kind: the kind is compared before the text can matter, and the
  // rule's count stays at 0.
  CTriggerRule& rule = AddRule(KIND_PROCESS, "cron");
  EXPECT_FALSE(Fire(KIND_SERVICE, 0, {L"cron"}));
  EXPECT_EQ(rule.m_nHits, 0u);
  EXPECT_TRUE(m_firings.empty());
}

TEST_F(TriggerMgrTest, OtherTypeNeitherMatchesNorCounts) {
  CTriggerRule& rule = AddRule(KIND_SERVICE, "cron", 1);
  // With a count of 2 a single match shows as one hit without firing, so a match and a miss can be
  // told apart by m_nHits.
  rule.m_nTriggerCount = 2;
  EXPECT_FALSE(Fire(KIND_SERVICE, 0, {L"cron"}));
  EXPECT_EQ(rule.m_nHits, 0u);
  EXPECT_FALSE(Fire(KIND_SERVICE, 1, {L"cron"}));
  EXPECT_EQ(rule.m_nHits, 1u);
}

TEST_F(TriggerMgrTest, DeletedRuleNeitherCountsNorFires) {
  CTriggerRule& rule = AddRule(KIND_SERVICE, "cron");
  // Two events would be enough to fire this rule if it counted, so the silence after the second
  // one comes from the deleted mark.
  rule.m_nTriggerCount = 2;
  rule.m_bDeleted = 1;
  EXPECT_FALSE(Fire(KIND_SERVICE, 0, {L"cron"}));
  EXPECT_FALSE(Fire(KIND_SERVICE, 0, {L"cron"}));
  EXPECT_EQ(rule.m_nHits, 0u);
  EXPECT_TRUE(m_firings.empty());
}

TEST_F(TriggerMgrTest, ScopeGateKeepsCountsStill) {
  CTriggerRule& shared = AddRule(KIND_SERVICE, "cron");
  shared.m_bAllUsers = 1;
  // A count of 5 is out of reach for the two events here, so the hits stay readable instead of
  // being set back by a firing.
  shared.m_nTriggerCount = 5;
  CTriggerRule& own = AddRule(KIND_SERVICE, "cron");
  own.m_nTriggerCount = 5;

  // One flag admits all-users rules, the other per-user rules. With only the second set, the
  // shared rule is passed over before its count is touched.
  m_core.m_bAllUsersHandler = false;
  m_core.m_bPerUserRules = true;
  Fire(KIND_SERVICE, 0, {L"cron"});
  EXPECT_EQ(shared.m_nHits, 0u);
  EXPECT_EQ(own.m_nHits, 1u);

  // Both flags swapped: now the shared rule counts its first hit and the own rule stays at the 1
  // it had.
  m_core.m_bAllUsersHandler = true;
  m_core.m_bPerUserRules = false;
  Fire(KIND_SERVICE, 0, {L"cron"});
  EXPECT_EQ(shared.m_nHits, 1u);
  EXPECT_EQ(own.m_nHits, 1u);
}

TEST_F(TriggerMgrTest, RulesFireInListOrderAndAllCount) {
  m_core.m_bAllUsersHandler = true;
  CTriggerRule& first = AddRule(KIND_SERVICE, "cron", 0, "first %NAME%");
  first.m_bAllUsers = 1;
  // Rule text and placeholder both differ in case from the event and the placeholder table, and
  // both still have to be recognised: the line becomes "second cron".
  CTriggerRule& second = AddRule(KIND_SERVICE, "CRON", 0, "second %name%");
  CTriggerRule& other = AddRule(KIND_SERVICE, "sshd", 0, "third");
  EXPECT_TRUE(Fire(KIND_SERVICE, 0, {L"cron"}));
  ASSERT_EQ(m_firings.size(), 2u);
  EXPECT_EQ(m_firings[0].rule, &first);
  EXPECT_EQ(m_firings[0].line, L"first cron");
  EXPECT_EQ(m_firings[1].rule, &second);
  EXPECT_EQ(m_firings[1].line, L"second cron");
  EXPECT_EQ(other.m_nHits, 0u);
}

TEST_F(TriggerMgrTest, ReportGoesToTheManagerOfTheKind) {
  std::vector<CFiring> usbLog;
  // Replaces the fixture's USB manager with one that has a separate log, so that the receiver of
  // the report can be told from the manager that did the matching.
  m_core.m_managers[KIND_USBDEVICE] = std::make_unique<CRecordingMgr>(&m_core, &usbLog);
  AddRule(KIND_USBDEVICE, "stick");
  // Fed through another kind's manager, reported on the USB one.
  EXPECT_TRUE(m_core.Manager(KIND_SERVICE)->MatchAndFire(0, KIND_USBDEVICE, kNamePlaceholders,
                                                          {L"stick", L"USB\\VID_1"}, 1));
  EXPECT_EQ(usbLog.size(), 1u);
  EXPECT_TRUE(m_firings.empty());
}

TEST_F(TriggerMgrTest, UsbByIdComparesTheDeviceId) {
  CTriggerRule& byId = AddRule(KIND_USBDEVICE, "usb\\vid_0781&pid_5567\\1234");
  // With this option the rule's first field is compared with the second event value, the device
  // id, instead of the name. Case is still ignored.
  byId.m_nOption = OPT_USB_BY_ID;
  // The asterisk is no wildcard here: a USB rule by id without the pattern bit is compared as
  // plain text, so the rule must not count.
  CTriggerRule& pattern = AddRule(KIND_USBDEVICE, "USB\\VID_0781*");
  pattern.m_nOption = OPT_USB_BY_ID;
  // The same text as the first rule but without the option, so it is compared with the name
  // "Cruzer" and fails.
  CTriggerRule& byName = AddRule(KIND_USBDEVICE, "usb\\vid_0781&pid_5567\\1234");
  EXPECT_TRUE(Fire(KIND_USBDEVICE, 0, {L"Cruzer", L"USB\\VID_0781&PID_5567\\1234"}));
  ASSERT_EQ(m_firings.size(), 1u);
  EXPECT_EQ(m_firings[0].rule, &byId);
  EXPECT_EQ(pattern.m_nHits, 0u);
  EXPECT_EQ(byName.m_nHits, 0u);
  // Without a device id (null) the position compares as empty.
  EXPECT_FALSE(Fire(KIND_USBDEVICE, 0, {L"Cruzer", std::nullopt}));
}

TEST_F(TriggerMgrTest, EveryMatchPositionMustAgree) {
  CTriggerRule& rule = AddRule(KIND_EVENTLOG, "System");
  // Fields 2 and 3 are left empty like field 4, so with a match count of 5 only the log and the
  // source decide.
  rule.m_strField[1] = "sshd";
  rule.m_strField[4] = "";  // any identifier
  const CEventValues hit = {L"system", L"SSHD", L"Information", L"accepted", L"1"};
  CEventValues miss = hit;
  // One differing position is enough to refuse the event, although the log name still agrees.
  miss[1] = L"cron";
  EXPECT_TRUE(Fire(KIND_EVENTLOG, 0, hit, 5));
  EXPECT_FALSE(Fire(KIND_EVENTLOG, 0, miss, 5));
  // Positions past the match count are not compared.
  rule.m_strField[0] = "";
  rule.m_strField[1] = "";
  rule.m_strField[3] = "never";
  // A match count of 3 covers positions 0 to 2, all empty now, so the "never" in position 3 has no
  // say.
  EXPECT_TRUE(Fire(KIND_EVENTLOG, 0, hit, 3));
}

struct RegexCase {
  const char* label;
  std::string pattern;
  std::optional<std::wstring> value;
  bool matches;
};

class RegexMatchTest : public TriggerMgrTest, public ::testing::WithParamInterface<RegexCase> {};

TEST_P(RegexMatchTest, MatchesAnywhereWithoutCase) {
  const RegexCase& c = GetParam();
  CTriggerRule& rule = AddRule(KIND_PROCESS, c.pattern);
  // This bit marks position 0 as a regular expression; the bits for later positions are the same
  // one shifted left by the position.
  rule.m_nOption = OPT_REGEX_BASE;
  EXPECT_EQ(Fire(KIND_PROCESS, 0, {c.value}), c.matches);
  // Compiled once, the same answer the second time.
  EXPECT_EQ(Fire(KIND_PROCESS, 0, {c.value}), c.matches);
}

// The pattern is searched for within the value, so "pad" finds "notepad.exe" unless an anchor
// forbids it. An invalid pattern does not fall back to plain text: "(x" fails against the very
// value "(x". A null value is searched as an empty string, which "^$" matches.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegexMatchTest,
    ::testing::Values(RegexCase{"Anywhere", "pad", L"notepad.exe", true},
                      RegexCase{"Anchored", "^NOTE", L"notepad.exe", true},
                      RegexCase{"AnchoredMiss", "^pad", L"notepad.exe", false},
                      RegexCase{"EndAnchor", "\\.exe$", L"NOTEPAD.EXE", true},
                      RegexCase{"EndAnchorMiss", "\\.exe$", L"notepad.exe2", false},
                      RegexCase{"NonAsciiValueAsUtf8", "^caf\xC3\xA9", L"caf\u00e9 bar", true},
                      RegexCase{"InvalidNeverMatches", "(x", L"(x", false},
                      RegexCase{"InvalidEmptyClass", "[]", L"[]", false},
                      RegexCase{"NullIsEmpty", "^$", std::nullopt, true},
                      RegexCase{"NullIsEmptyMiss", "x", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(TriggerMgrTest, EditedPatternIsCompiledAgain) {
  CTriggerRule& rule = AddRule(KIND_PROCESS, "^note");
  rule.m_nOption = OPT_REGEX_BASE;
  EXPECT_TRUE(Fire(KIND_PROCESS, 0, {L"notepad"}));
  // The text changes in place on the same rule object after its pattern has been used once, so a
  // compiled pattern may be reused only while it still belongs to the current text.
  rule.m_strField[0] = "^word";
  EXPECT_FALSE(Fire(KIND_PROCESS, 0, {L"notepad"}));
  EXPECT_TRUE(Fire(KIND_PROCESS, 0, {L"wordpad"}));
  // Without the bit the same text is plain.
  rule.m_nOption = 0;
  EXPECT_FALSE(Fire(KIND_PROCESS, 0, {L"wordpad"}));
  // As plain text the caret is an ordinary character, and the comparison covers the whole value
  // without regard to case.
  EXPECT_TRUE(Fire(KIND_PROCESS, 0, {L"^WORD"}));
}

TEST_F(TriggerMgrTest, PatternsFollowTheirRulesWhenTheListChanges) {
  AddRule(KIND_PROCESS, "^note").m_nOption = OPT_REGEX_BASE;
  AddRule(KIND_PROCESS, "^word").m_nOption = OPT_REGEX_BASE;
  EXPECT_TRUE(Fire(KIND_PROCESS, 0, {L"notepad"}));
  ASSERT_EQ(m_firings.size(), 1u);
  EXPECT_EQ(m_firings[0].rule->m_strField[0], "^note");
  // The swap puts "^note" last so that pop_back removes it and "^word" moves to index 0. A
  // compiled pattern remembered by list position would now be the wrong one.
  std::swap(m_core.m_rules[0], m_core.m_rules[1]);
  m_core.m_rules.pop_back();  // "^note" leaves; "^word" is first now
  // The recorded pointer refers to the rule just destroyed, so the log is emptied before anything
  // reads it again.
  m_firings.clear();
  EXPECT_FALSE(Fire(KIND_PROCESS, 0, {L"notepad"}));
  EXPECT_TRUE(Fire(KIND_PROCESS, 0, {L"wordpad"}));
  ASSERT_EQ(m_firings.size(), 1u);
  EXPECT_EQ(m_firings[0].rule->m_strField[0], "^word");
  // MatchRule on its own gives the same answers.
  EXPECT_TRUE(m_core.Manager(KIND_PROCESS)->MatchRule(*m_core.m_rules[0], 0, {L"WORDPAD"}, 1));
  EXPECT_FALSE(m_core.Manager(KIND_PROCESS)->MatchRule(*m_core.m_rules[0], 0, {L"notepad"}, 1));
}

TEST_F(TriggerMgrTest, EventLogDescriptionPatternAlone) {
  CTriggerRule& rule = AddRule(KIND_EVENTLOG, "");
  rule.m_strField[3] = "fail((ed)|(ure))";
  // Shifted by 3, the bit applies to the message. "failed" and "FAILURE" both satisfy the
  // alternation there, while the empty fields accept whatever the other positions hold.
  rule.m_nOption = OPT_REGEX_BASE << 3;
  EXPECT_TRUE(Fire(KIND_EVENTLOG, 0, {L"Security", L"sshd", L"Failure audit", L"auth failed for x", L"1"}, 5));
  EXPECT_TRUE(Fire(KIND_EVENTLOG, 0, {L"System", L"kernel", L"Error", L"disk FAILURE", L"2"}, 5));
  EXPECT_FALSE(Fire(KIND_EVENTLOG, 0, {L"System", L"kernel", L"Error", L"all fine", L"3"}, 5));
  // The bit of another position leaves this one plain.
  rule.m_nOption = OPT_REGEX_BASE << 2;
  // The message is now compared with the literal text "fail((ed)|(ure))", which "disk failure"
  // does not equal.
  EXPECT_FALSE(Fire(KIND_EVENTLOG, 0, {L"System", L"kernel", L"Error", L"disk failure", L"2"}, 5));
}

TEST_F(TriggerMgrTest, ProgramThatCannotStartIsCountedAndReported) {
  AddRule(KIND_PROCESS, "x", 0, "/nonexistent/orvane-no-such-program %NAME%");
  // An empty command fires as well and is reported with an empty line and no arguments.
  AddRule(KIND_PROCESS, "x", 0, "");
  // True although neither command can run: the result tells that rules fired, not that a program
  // started.
  EXPECT_TRUE(Fire(KIND_PROCESS, 0, {L"x"}));
  ASSERT_EQ(m_firings.size(), 2u);
  EXPECT_EQ(m_firings[0].line, L"/nonexistent/orvane-no-such-program x");
  EXPECT_EQ(m_firings[1].line, L"");
  EXPECT_TRUE(m_firings[1].argv.empty());
}

// Supplies only the two overrides it needs to be created and keeps the base ReportFiring, which is
// what the next test examines.
class CLineMgr : public CTriggerMgr {
 public:
  using CTriggerMgr::CTriggerMgr;
  bool StartListening() override { return true; }
  bool ChangeHandler(int, CEventPayload*) override { return false; }
};

TEST(ReportFiring, TheFiringLineSaysWhatHappened) {
  // The process id in the name keeps test processes that run side by side out of each other's log
  // directory.
  const std::string dir = testing::TempDir() + "/reportfiring_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  CActivityLog log;
  CFiringLog firings(log, dir + "/Orvane.log");
  log.SetJournal(false);
  COrvaneCore core;
  // The first two arguments are positions in the event's values; the third asks for a word.
  // Without wordByType the event code picks it: 0 gives "in", 1 gives "out", and anything else,
  // such as 2 or -1, gives otherWord.
  const CFiringLine byCode = {.text = L"%s/%s was %s.",
                              .args = {0, 1, CFiringLine::kEventWord},
                              .words = {L"in", L"out"},
                              .otherWord = L"other",
                              .timeOfDay = true};
  // A copy that picks the word by the rule's type instead of the event code and takes value 2 as
  // its second argument; kNone leaves the third place unused.
  CFiringLine byType = byCode;
  byType.text = L"[%s] %s";
  byType.args = {CFiringLine::kEventWord, 2, CFiringLine::kNone};
  byType.wordByType = true;
  byType.timeOfDay = false;
  // Type and code differ in several cases so that using the wrong one shows: type 5 with code 1
  // must say "out" by code, and type 1 with code 0 must say "out" by type. A null value or one
  // past the end of the list prints as nothing, as in "/ was in." and "[other] ".
  const struct {
    const CFiringLine* line;
    int type, code;
    CEventValues values;
    std::wstring text;
  } cases[] = {
      {&byCode, 0, 0, {L"a", L"b"}, L"a/b was in."},
      {&byCode, 5, 1, {L"a", L"b"}, L"a/b was out."},
      {&byCode, 1, 2, {L"a", L"b"}, L"a/b was other."},  // past the words
      {&byCode, 1, -1, {std::nullopt, L"%s"}, L"/%s was other."},  // a value is never a format
      {&byCode, 0, 0, {}, L"/ was in."},
      {&byType, 1, 0, {L"x", L"y", L"z"}, L"[out] z"},
      {&byType, 3, 0, {L"x"}, L"[other] "},
  };
  CExpandedCommand command;
  command.m_strLine = L"run it";
  for (const auto& c : cases) {
    CLineMgr mgr(&core, c.line);
    CTriggerRule rule;
    rule.m_nType = c.type;
    EXPECT_TRUE(mgr.ReportFiring(rule, c.code, c.values, command));
    // The log grows over all the cases, so the lines are counted from the end: each report adds
    // the event's text and, after it, the line with the command.
    const std::vector<std::wstring> lines = firings.Lines();
    ASSERT_GE(lines.size(), 2u);
    // The process id between tabs comes right before the text, so finding both joined also checks
    // that the text begins where it should.
    const std::wstring pid = L"\t" + std::to_wstring(getpid()) + L"\t";
    EXPECT_NE(lines[lines.size() - 2].find(pid + c.text), std::wstring::npos) << WideToUtf8(lines[lines.size() - 2]);
    EXPECT_NE(lines.back().find(pid + L"Executing: run it"), std::wstring::npos);
    const std::wstring note = log.NotifyText();
    // The notification ends with one blank and the event's text, not with the command line. The
    // next check then goes by its length: "INFO 12:34:56 " is 14 characters, and a full stamp
    // makes the prefix longer.
    EXPECT_EQ(note.substr(note.size() - c.text.size() - 1), L" " + c.text);
    // The time of day alone, or the whole stamp (which has a blank in it).
    EXPECT_EQ(note.size() == std::wstring(L"INFO 12:34:56 ").size() + c.text.size(), c.line->timeOfDay)
        << WideToUtf8(note);
  }
  // Without a firing line: nothing.
  const size_t before = firings.Lines().size();
  CLineMgr bare(&core);
  // The false result tells the caller that nothing was reported, and the unchanged number of lines
  // confirms that even the command line was left out.
  EXPECT_FALSE(bare.ReportFiring(CTriggerRule(), 0, {L"a"}, command));
  EXPECT_EQ(firings.Lines().size(), before);
  std::filesystem::remove_all(dir);
}

}  // namespace

// Match patterns: the dialect's edge cases as (pattern, text, matches?) and
// (pattern, result code) tables, the compiled programs as canonical dumps,
// positions and groups, the machine's limits (stack, step budget), and a
// small exhaustive test against a set-based reference matcher.
#include "engine/matchpattern.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// The result of Parse is not looked at, so a pattern that fails to compile counts as no match. The
// search is unanchored unless the pattern itself starts with "^".
bool Matches(std::string_view pattern, std::string_view text, bool caseSensitive = false) {
  CMatchPattern p;
  p.Parse(pattern, caseSensitive);
  CMatchContext ctx(256);
  return p.Match(text, ctx);
}

// ---------------------------------------------------------------------------
// (pattern, text, matches?)

struct MatchCase {
  std::string pattern;
  std::string text;
  bool matches;
};

// The text is printed along with the pattern because many rows share a pattern and differ only in
// the text.
void PrintTo(const MatchCase& c, std::ostream* os) {
  *os << "/" << c.pattern << "/ on \"" << c.text << "\"";
}

class MatchTable : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchTable, MatchesAsTheDialectSays) {
  const MatchCase& c = GetParam();
  // The third argument is left at its default, so every row runs without case sensitivity.
  EXPECT_EQ(Matches(c.pattern, c.text), c.matches);
}

// Some rows worth tracing: "ab|cd" reads as a, then b or c, then d, so "abd" matches and "ab" does
// not. In "a**" the second star is a literal, so the text needs a real "*". "b?$" misses "abc"
// because starts 0, 1 and 2 all fail to reach the end, and offset 3 is not tried as a start. In
// "{a}?b\\0" the group is never set, and the back reference to it then matches the empty text.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, MatchTable,
    testing::Values(
        // "|" takes single elements.
        MatchCase{"ab|cd", "abd", true}, MatchCase{"ab|cd", "acd", true}, MatchCase{"ab|cd", "ab", false},
        MatchCase{"ab|cd", "cd", false}, MatchCase{"(ab)|(cd)", "xxabyy", true},
        MatchCase{"(ab)|(cd)", "--cd", true}, MatchCase{"(ab)|(cd)", "acbd", false},
        MatchCase{"a|b|c", "xc", true}, MatchCase{"a|b|c", "xyz", false},
        // Case folding of pattern and text.
        MatchCase{"NOTE", "notepad.exe", true}, MatchCase{"[A-C]x", "bX", true},
        MatchCase{"[A-C]x", "dx", false},
        // Anchors.
        MatchCase{"^note", "Notepad", true}, MatchCase{"^note", "my notepad", false},
        MatchCase{"pad$", "notepad", true}, MatchCase{"pad$", "pads", false}, MatchCase{"x*", "", true},
        MatchCase{"x*", "abc", true}, MatchCase{"$", "", true}, MatchCase{"$", "a", false},
        MatchCase{"b?$", "abc", false}, MatchCase{"a$b", "a$b", true}, MatchCase{"^", "anything", true},
        MatchCase{"", "", true}, MatchCase{"", "abc", true},
        // Abbreviations.
        MatchCase{"\\d+", "abc123", true}, MatchCase{"\\d", "abc", false}, MatchCase{"\\w", "a1", true},
        MatchCase{"\\w", "12", false}, MatchCase{"\\a", "-1-", true}, MatchCase{"\\b", "a\tb", true},
        MatchCase{"\\b", "ab", false}, MatchCase{"\\c", "1a", true}, MatchCase{"\\h", "xyzF", true},
        MatchCase{"\\h", "xyz", false}, MatchCase{"^\\z$", "123", true}, MatchCase{"^\\z$", "12a", false},
        MatchCase{"a\\nb", "a\rb", true}, MatchCase{"a\\nb", "a\r\nb", true}, MatchCase{"a\\nb", "a\nb", true},
        MatchCase{"a\\nb", "a b", false}, MatchCase{"\\q", "say \"hi\" now", true},
        MatchCase{"\\q", "say 'hi' now", false}, MatchCase{"\\q", "one \" only", false},
        MatchCase{"\\d\\d?x", "1x", true},
        // "\t" is a t outside a class and a tab inside one.
        MatchCase{"\\t", "t", true}, MatchCase{"\\t", "\t", false}, MatchCase{"[\\t]", "\t", true},
        MatchCase{"[\\t]", "t", false},
        // Escapes.
        MatchCase{"a\\.b", "a.b", true}, MatchCase{"a\\.b", "axb", false}, MatchCase{"\\\\", "x\\y", true},
        // Back references and match groups.
        MatchCase{"{a}\\0", "aa", true}, MatchCase{"{a}\\0", "ab", false}, MatchCase{"{a}\\0", "aA", true},
        MatchCase{"{\\w}-\\0", "cat-CAT", true}, MatchCase{"{\\w}-\\0", "cat-dog", false},
        MatchCase{"{a}?b\\0", "b", true},
        // Negation consumes nothing.
        MatchCase{"a!b", "ac", true}, MatchCase{"a!b", "a", true}, MatchCase{"a!b", "ab", false},
        MatchCase{"!a", "a", false}, MatchCase{"^!ab", "bb", true}, MatchCase{"!$", "x", true},
        // A top-level ")" ends the pattern; a "|" with nothing after it drops its alternation.
        MatchCase{"ab)cd", "xaby", true}, MatchCase{"ab}cd", "xaby", true}, MatchCase{"ab|", "a", true},
        MatchCase{"ab|", "b", false}, MatchCase{"(a|)b", "b", true}, MatchCase{"(a|)b", "a", false},
        // Repetitions.
        MatchCase{"(a*)?", "bbb", true}, MatchCase{"^a+b", "aaab", true}, MatchCase{"^a+b", "b", false},
        MatchCase{"^a*?b$", "aab", true}, MatchCase{"^b*?aa", "abaa", false},
        MatchCase{"^x??ab", "axab", false}, MatchCase{"^x??ab", "xab", true}, MatchCase{"^a+?b$", "b", false}, MatchCase{"^a??b", "ab", true},
        MatchCase{"^(ab)+$", "ababab", true}, MatchCase{"^(ab)+$", "ababa", false},
        MatchCase{"^{a|b}*$", "abba", true}, MatchCase{"^(!a.)*$", "bcd", true},
        MatchCase{"^(!a.)*$", "bad", false}, MatchCase{"a**", "a*", true}, MatchCase{"a**", "a", false},
        // Operators where no operator is expected are literals.
        MatchCase{"*a", "*a", true}, MatchCase{"*a", "a", false}, MatchCase{"|", "|", true},
        MatchCase{"+?", "+", true}, MatchCase{"a^", "a^", true},
        // A lone "\" or "!" at the end stands for itself.
        MatchCase{"a\\", "a\\", true}, MatchCase{"a\\", "a", false}, MatchCase{"hi!", "hi!", true},
        MatchCase{"hi!", "hi", false}, MatchCase{"(!)", "!", true},
        // Classes over all byte values.
        MatchCase{"[\xe9]", "caf\xe9", true}, MatchCase{"[\x80-\xff]", "a\xc3", true},
        MatchCase{"[^\xe9]", "\xe9", false}, MatchCase{"[^\xe9]", "\xe9x", true},
        MatchCase{"[-a]", "-", true}, MatchCase{"[a-z-]", "-", true}, MatchCase{"[\\]]", "]", true},
        MatchCase{"[\\-]", "-", true}, MatchCase{"[ab]", "c", false},
        // "." takes line breaks but not the end.
        MatchCase{"a.b", "a\nb", true}, MatchCase{"a.", "a", false},
        // Start positions are the text's characters, never its end.
        MatchCase{"!a", "", true}, MatchCase{"!a", "a", false}, MatchCase{"a?$", "b", false}));

// ---------------------------------------------------------------------------
// (pattern, result code)

struct CodeCase {
  std::string pattern;
  int code;
};

// Only the pattern is printed; the expected and actual codes already appear in the output of
// EXPECT_EQ.
void PrintTo(const CodeCase& c, std::ostream* os) { *os << "/" << c.pattern << "/"; }

class CodeTable : public testing::TestWithParam<CodeCase> {};

TEST_P(CodeTable, ParseReturnsTheCode) {
  const CodeCase& c = GetParam();
  CMatchPattern p;
  EXPECT_EQ(p.Parse(c.pattern, false), c.code);
  EXPECT_EQ(p.LastError(), c.code);
  if (c.code != MATCH_OK) {
    // A failed program never matches.
    CMatchContext ctx;
    // These checks keep a failed Parse from leaving a runnable program behind. A rejected pattern
    // has to miss even on a text that equals it byte for byte.
    EXPECT_FALSE(p.Match(c.pattern, ctx));
    EXPECT_FALSE(p.Match("", ctx));
  }
}

// The empty-loop rows show where the line is drawn: "(a*)*" is rejected because its operand can be
// empty, while "(a*)?" runs at most once and compiles. "(a+)+" compiles but "(a+?)*" is rejected,
// so the lazy plus is treated as possibly empty. "(!a)*" and "$*" compile, which leaves their
// empty iterations to the check at run time.
INSTANTIATE_TEST_SUITE_P(
    Codes, CodeTable,
    testing::Values(CodeCase{"abc", MATCH_OK}, CodeCase{"", MATCH_OK}, CodeCase{"{a", MATCH_ERR_MATCHGROUP},
                    CodeCase{"{a)", MATCH_ERR_MATCHGROUP}, CodeCase{"(ab", MATCH_ERR_GROUP},
                    CodeCase{"(a}", MATCH_ERR_GROUP}, CodeCase{"((a)", MATCH_ERR_GROUP},
                    CodeCase{"[abc", MATCH_ERR_CLASS}, CodeCase{"[a-", MATCH_ERR_CLASS},
                    CodeCase{"[a-]", MATCH_ERR_CLASS}, CodeCase{"[ab-]", MATCH_ERR_CLASS},
                    CodeCase{"[\\", MATCH_ERR_CLASS}, CodeCase{"[^", MATCH_ERR_CLASS},
                    CodeCase{"[", MATCH_ERR_CLASS}, CodeCase{"[]", MATCH_ERR_EMPTYCLASS},
                    CodeCase{"[^]", MATCH_ERR_EMPTYCLASS}, CodeCase{"[]a]", MATCH_ERR_EMPTYCLASS},
                    CodeCase{"\\0{a}", MATCH_ERR_BACKREF}, CodeCase{"{a}\\1", MATCH_ERR_BACKREF},
                    CodeCase{"{a}\\99999999999999999999999", MATCH_ERR_BACKREF},
                    CodeCase{"{a\\0}", MATCH_OK}, CodeCase{"{a}\\0", MATCH_OK}, CodeCase{"{a}\\00", MATCH_OK},
                    CodeCase{"[z-a]", MATCH_ERR_RANGE}, CodeCase{"[Z-a]", MATCH_ERR_RANGE},
                    CodeCase{"(a*)*", MATCH_ERR_EMPTYLOOP}, CodeCase{"(b?)+", MATCH_ERR_EMPTYLOOP},
                    CodeCase{"(a*)*?", MATCH_ERR_EMPTYLOOP}, CodeCase{"(a?)+?", MATCH_ERR_EMPTYLOOP},
                    CodeCase{"(a+?)*", MATCH_ERR_EMPTYLOOP}, CodeCase{"(a|)*", MATCH_ERR_EMPTYLOOP},
                    CodeCase{"(a|b*)+", MATCH_ERR_EMPTYLOOP}, CodeCase{"()*", MATCH_ERR_EMPTYLOOP},
                    CodeCase{"{}+", MATCH_ERR_EMPTYLOOP}, CodeCase{"(a*b*)*", MATCH_ERR_EMPTYLOOP},
                    CodeCase{"!(a*)*", MATCH_ERR_EMPTYLOOP}, CodeCase{"(a*)?", MATCH_OK},
                    CodeCase{"(a*b)*", MATCH_OK}, CodeCase{"(a+)+", MATCH_OK}, CodeCase{"(!a)*", MATCH_OK},
                    CodeCase{"!a*", MATCH_OK}, CodeCase{"\\d*", MATCH_OK}, CodeCase{"$*", MATCH_OK},
                    CodeCase{"ab)cd", MATCH_OK}, CodeCase{"ab)(", MATCH_OK}, CodeCase{")", MATCH_OK},
                    CodeCase{"a\\", MATCH_OK}, CodeCase{"a!", MATCH_OK}, CodeCase{"\\", MATCH_OK},
                    CodeCase{"!", MATCH_OK}));

TEST(MatchPatternParse, NullPatternGivesCode10) {
  CMatchPattern p;
  // Null and empty must stay apart: the view without data gives MATCH_ERR_NOPATTERN, whereas ""
  // compiles to a program that matches any non-null text.
  EXPECT_EQ(p.Parse(std::string_view(), false), MATCH_ERR_NOPATTERN);
  CMatchContext ctx;
  EXPECT_FALSE(p.Match("abc", ctx));
}

TEST(MatchPatternParse, NothingMatchesBeforeParse) {
  CMatchPattern p;
  CMatchContext ctx;
  // A new object has no program yet, and Match has to cope with that instead of running whatever
  // is there.
  EXPECT_FALSE(p.Match("abc", ctx));
}

TEST(MatchPatternParse, ParseClearsThePreviousProgram) {
  CMatchPattern p;
  CMatchContext ctx;
  ASSERT_EQ(p.Parse("{a}{b}", false), MATCH_OK);
  EXPECT_EQ(p.GroupCount(), 2u);
  EXPECT_EQ(p.Parse("(x", false), MATCH_ERR_GROUP);
  // "x" would match if the part compiled before the missing ")" were kept.
  EXPECT_FALSE(p.Match("x", ctx));
  EXPECT_EQ(p.Dump(), "");
  ASSERT_EQ(p.Parse("c", false), MATCH_OK);
  // The group count belongs to the current program, so it drops from 2 to 0 along with the old
  // groups.
  EXPECT_EQ(p.GroupCount(), 0u);
  EXPECT_FALSE(p.Match("ab", ctx));
  EXPECT_TRUE(p.Match("abc", ctx));
}

TEST(MatchPatternParse, PatternEndsAtItsFirstNul) {
  CMatchPattern p;
  CMatchContext ctx;
  ASSERT_EQ(p.Parse(std::string_view("a\0(", 3), false), MATCH_OK);
  // The dump is the same as the one for the plain pattern "a".
  EXPECT_EQ(p.Dump(), "0 call 2; 1 advance; 2 symbol a; 3 match");
}

TEST(MatchPatternParse, NestingBeyondTheLimitGivesCode1) {
  const int deep = kMatchMaxNesting + 1;
  CMatchPattern p;
  // Here the brackets are balanced, so the only thing wrong with the pattern is its depth. The
  // result is the memory code, not one of the bracket codes.
  EXPECT_EQ(p.Parse(std::string(deep, '(') + "a" + std::string(deep, ')'), false), MATCH_ERR_MEMORY);
  EXPECT_EQ(p.Parse(std::string(deep, '!') + "a", false), MATCH_ERR_MEMORY);
  EXPECT_EQ(p.Parse(std::string(deep, '{') + "a" + std::string(deep, '}'), false), MATCH_ERR_MEMORY);

  const int fine = kMatchMaxNesting - 1;
  ASSERT_EQ(p.Parse(std::string(fine, '(') + "a" + std::string(fine, ')'), false), MATCH_OK);
  CMatchContext ctx;
  EXPECT_TRUE(p.Match("xa", ctx));
}

TEST(MatchPatternParse, LongChainsAndSequencesCompile) {
  std::string chain = "^(";
  for (int i = 0; i < 20000; ++i) chain += "a|";
  chain += "b)$";
  CMatchPattern p;
  ASSERT_EQ(p.Parse(chain, false), MATCH_OK);
  CMatchContext ctx;
  EXPECT_TRUE(p.Match("b", ctx));
  EXPECT_TRUE(p.Match("a", ctx));
  // "c" fails every operand of the chain, so this covers the path on which all alternatives are
  // exhausted.
  EXPECT_FALSE(p.Match("c", ctx));

  // A sequence of 100000 symbols checks that compiling and matching scale with length when there
  // is no nesting at all.
  std::string text(100000, 'x');
  ASSERT_EQ(p.Parse(text, false), MATCH_OK);
  EXPECT_TRUE(p.Match(text, ctx));
}

// ---------------------------------------------------------------------------
// (pattern, canonical dump)

struct DumpCase {
  std::string pattern;
  // The number before each instruction is its address, and the jump and call targets refer to
  // these addresses. They are not consecutive everywhere: a class takes five, so "4 class 0-9" is
  // followed by address 9. Changing the size of an instruction shifts all later numbers and
  // targets.
  std::string dump;
};

void PrintTo(const DumpCase& c, std::ostream* os) { *os << "/" << c.pattern << "/"; }

// In these programs a call marks a choice: the code at its target is tried, and the instruction
// right after the call is where a failure resumes. That is why every program opens with "0 call 2;
// 1 advance": when the attempt at one start fails, the machine moves to the next start. An
// anchored pattern has "fail" at address 1 instead, so only the first start is tried.
class DumpTable : public testing::TestWithParam<DumpCase> {};

TEST_P(DumpTable, CompilesToTheProgram) {
  const DumpCase& c = GetParam();
  CMatchPattern p;
  // A pattern that does not compile has an empty dump, so the test stops here and shows the code
  // instead of a long string difference.
  ASSERT_EQ(p.Parse(c.pattern, false), MATCH_OK);
  EXPECT_EQ(p.Dump(), c.dump);
}

// Tracing "a*": 2 to 4 save the slot and the position, and 5 tries the body at 9. If "a" fails, 6
// and 7 restore both and 8 leaves for 13. If it matches, 10 rejects an iteration that consumed
// nothing, and 12 goes round again. In "!a" the roles are swapped: a failing operand resumes at 5
// and jumps to 12, while a matching one runs on to the return at 11, which is a failure. In "a|b|"
// both jumps lead to 8, as b is dropped with the empty operand.
INSTANTIATE_TEST_SUITE_P(
    Programs, DumpTable,
    testing::Values(
        DumpCase{"", "0 call 2; 1 advance; 2 match"},
        DumpCase{"a", "0 call 2; 1 advance; 2 symbol a; 3 match"},
        DumpCase{"^A", "0 call 2; 1 fail; 2 symbol a; 3 match"},
        DumpCase{"a$", "0 call 2; 1 advance; 2 symbol a; 3 symbol \\x00; 4 match"},
        DumpCase{"$a", "0 call 2; 1 advance; 2 symbol \\x24; 3 symbol a; 4 match"},
        DumpCase{".", "0 call 2; 1 advance; 2 any; 3 match"},
        DumpCase{"[a-c_]", "0 call 2; 1 advance; 2 class \\x5fa-c; 7 match"},
        DumpCase{"[^\\t\xff]", "0 call 2; 1 advance; 2 nclass \\x09\\xff; 7 match"},
        DumpCase{"a|b",
                 "0 call 2; 1 advance; 2 push-pos; 3 call 6; 4 pop-pos; 5 jump 8; 6 symbol a; 7 jump 9; "
                 "8 symbol b; 9 match"},
        DumpCase{"a|b|c",
                 "0 call 2; 1 advance; 2 push-pos; 3 call 6; 4 pop-pos; 5 jump 8; 6 symbol a; 7 jump 15; "
                 "8 push-pos; 9 call 12; 10 pop-pos; 11 jump 14; 12 symbol b; 13 jump 15; 14 symbol c; "
                 "15 match"},
        DumpCase{"ab|", "0 call 2; 1 advance; 2 symbol a; 3 match"},
        DumpCase{"a|b|",
                 "0 call 2; 1 advance; 2 push-pos; 3 call 6; 4 pop-pos; 5 jump 8; 6 symbol a; 7 jump 8; "
                 "8 match"},
        DumpCase{"(a)", "0 call 2; 1 advance; 2 call 4; 3 return; 4 symbol a; 5 match"},
        DumpCase{"()", "0 call 2; 1 advance; 2 call 4; 3 return; 4 nop; 5 match"},
        DumpCase{"{a}",
                 "0 call 2; 1 advance; 2 push-group 0; 3 group-start 0; 4 call 7; 5 pop-group 0; 6 return; "
                 "7 symbol a; 8 group-end 0; 9 match"},
        DumpCase{"{}{}\\1",
                 "0 call 2; 1 advance; 2 push-group 0; 3 group-start 0; 4 call 7; 5 pop-group 0; 6 return; "
                 "7 nop; 8 group-end 0; 9 push-group 1; 10 group-start 1; 11 call 14; 12 pop-group 1; "
                 "13 return; 14 nop; 15 group-end 1; 16 backref 1; 17 match"},
        DumpCase{"!a",
                 "0 call 2; 1 advance; 2 store-pos 0; 3 store-stack 1; 4 call 8; 5 get-pos 0; 6 get-stack 1; "
                 "7 jump 12; 8 symbol a; 9 get-pos 0; 10 get-stack 1; 11 return; 12 match"},
        DumpCase{"a*",
                 "0 call 2; 1 advance; 2 push-mem 0; 3 store-pos 0; 4 push-pos; 5 call 9; 6 pop-pos; "
                 "7 pop-mem 0; 8 jump 13; 9 symbol a; 10 no-progress 0; 11 store-pos 0; 12 jump 2; 13 match"},
        DumpCase{"a?",
                 "0 call 2; 1 advance; 2 push-mem 0; 3 store-pos 0; 4 push-pos; 5 call 9; 6 pop-pos; "
                 "7 pop-mem 0; 8 jump 12; 9 symbol a; 10 no-progress 0; 11 store-pos 0; 12 match"},
        DumpCase{"a+",
                 "0 call 2; 1 advance; 2 symbol a; 3 push-mem 0; 4 store-pos 0; 5 push-pos; 6 call 10; "
                 "7 pop-pos; 8 pop-mem 0; 9 jump 14; 10 symbol a; 11 no-progress 0; 12 store-pos 0; "
                 "13 jump 3; 14 match"},
        // The operand of "+" is compiled twice, each copy with its own slots.
        DumpCase{"(!a)+",
                 "0 call 2; 1 advance; 2 call 4; 3 return; 4 store-pos 0; 5 store-stack 1; 6 call 10; "
                 "7 get-pos 0; 8 get-stack 1; 9 jump 14; 10 symbol a; 11 get-pos 0; 12 get-stack 1; "
                 "13 return; 14 push-mem 2; 15 store-pos 2; 16 push-pos; 17 call 21; 18 pop-pos; "
                 "19 pop-mem 2; 20 jump 36; 21 call 23; 22 return; 23 store-pos 3; 24 store-stack 4; "
                 "25 call 29; 26 get-pos 3; 27 get-stack 4; 28 jump 33; 29 symbol a; 30 get-pos 3; "
                 "31 get-stack 4; 32 return; 33 no-progress 2; 34 store-pos 2; 35 jump 14; 36 match"},
        // The lazy forms restore the position, and the lazy loops check progress.
        DumpCase{"a*?",
                 "0 call 2; 1 advance; 2 push-pos; 3 call 9; 4 pop-pos; 5 store-pos 0; 6 symbol a; "
                 "7 no-progress 0; 8 jump 2; 9 match"},
        DumpCase{"a+?",
                 "0 call 2; 1 advance; 2 symbol a; 3 push-pos; 4 call 10; 5 pop-pos; 6 store-pos 0; "
                 "7 symbol a; 8 no-progress 0; 9 jump 3; 10 match"},
        DumpCase{"a??", "0 call 2; 1 advance; 2 push-pos; 3 call 6; 4 pop-pos; 5 symbol a; 6 match"},
        DumpCase{"\\d", "0 call 2; 1 advance; 2 call 4; 3 return; 4 class 0-9; 9 match"},
        DumpCase{"\\b", "0 call 2; 1 advance; 2 call 4; 3 return; 4 class \\x09\\x20; 9 match"},
        DumpCase{"\\a", "0 call 2; 1 advance; 2 call 4; 3 return; 4 class 0-9A-Za-z; 9 match"},
        DumpCase{"\\d+",
                 "0 call 2; 1 advance; 2 call 4; 3 return; 4 class 0-9; 9 push-mem 0; 10 store-pos 0; "
                 "11 push-pos; 12 call 16; 13 pop-pos; 14 pop-mem 0; 15 jump 26; 16 call 18; 17 return; "
                 "18 class 0-9; 23 no-progress 0; 24 store-pos 0; 25 jump 9; 26 match"},
        DumpCase{"\\n",
                 "0 call 2; 1 advance; 2 call 4; 3 return; 4 push-pos; 5 call 8; 6 pop-pos; 7 jump 10; "
                 "8 symbol \\x0d; 9 jump 23; 10 call 12; 11 return; 12 push-mem 0; 13 store-pos 0; "
                 "14 push-pos; 15 call 19; 16 pop-pos; 17 pop-mem 0; 18 jump 22; 19 symbol \\x0d; "
                 "20 no-progress 0; 21 store-pos 0; 22 symbol \\x0a; 23 match"},
        DumpCase{"\\q",
                 "0 call 2; 1 advance; 2 call 4; 3 return; 4 symbol \\x22; 5 push-mem 0; 6 store-pos 0; "
                 "7 push-pos; 8 call 12; 9 pop-pos; 10 pop-mem 0; 11 jump 20; 12 nclass \\x22; "
                 "17 no-progress 0; 18 store-pos 0; 19 jump 5; 20 symbol \\x22; 21 match"},
        DumpCase{"\\t", "0 call 2; 1 advance; 2 symbol t; 3 match"},
        DumpCase{"{a}\\0",
                 "0 call 2; 1 advance; 2 push-group 0; 3 group-start 0; 4 call 7; 5 pop-group 0; 6 return; "
                 "7 symbol a; 8 group-end 0; 9 backref 0; 10 match"},
        DumpCase{"ab)cd", "0 call 2; 1 advance; 2 symbol a; 3 symbol b; 4 match"},
        DumpCase{"a\\", "0 call 2; 1 advance; 2 symbol a; 3 symbol \\x5c; 4 match"},
        DumpCase{"a!", "0 call 2; 1 advance; 2 symbol a; 3 symbol \\x21; 4 match"}));

TEST(MatchPatternDump, CaseSensitivePatternKeepsItsCase) {
  CMatchPattern p;
  // With folding on, "^A" in the table above compiles to "symbol a"; here the A has to survive.
  // "\\D" becomes a plain D because the abbreviations exist in lower case only.
  ASSERT_EQ(p.Parse("A\\D", true), MATCH_OK);
  EXPECT_EQ(p.Dump(), "0 call 2; 1 advance; 2 symbol A; 3 symbol D; 4 match");
}

// ---------------------------------------------------------------------------
// Positions, groups, case sensitivity.

TEST(MatchPatternMatch, ReportsBoundsAndGroupsInTheCallersText) {
  CMatchPattern p;
  // On "xAaBc" the first group takes offsets 1 to 3 and the second 3 to 4. Ends are exclusive, and
  // offsets refer to the text as passed in, although the comparison ignores case.
  ASSERT_EQ(p.Parse("{A+}{B}", false), MATCH_OK);
  CMatchContext ctx(256);
  // 99 lies beyond any offset of the five-character text, so it shows whether Match wrote to the
  // variable.
  size_t end = 99;
  ASSERT_TRUE(p.Match("xAaBc", ctx, &end));
  EXPECT_EQ(ctx.m_nStart, 1u);
  EXPECT_EQ(ctx.m_nEnd, 4u);
  EXPECT_EQ(end, 4u);
  ASSERT_EQ(ctx.GroupCount(), 2u);
  EXPECT_EQ(ctx.GroupStart(0), 1u);
  EXPECT_EQ(ctx.GroupEnd(0), 3u);
  EXPECT_EQ(ctx.GroupStart(1), 3u);
  EXPECT_EQ(ctx.GroupEnd(1), 4u);
  // An index past the last group is answered with npos, the same value an unset group gives.
  EXPECT_EQ(ctx.GroupStart(2), CMatchContext::npos);

  // No match leaves the out end alone.
  end = 99;
  EXPECT_FALSE(p.Match("xyz", ctx, &end));
  EXPECT_EQ(end, 99u);
}

TEST(MatchPatternMatch, GroupsOfAlternativesNotTakenStayEmpty) {
  CMatchPattern p;
  ASSERT_EQ(p.Parse("{a}|{b}", false), MATCH_OK);
  CMatchContext ctx;
  ASSERT_TRUE(p.Match("xb", ctx));
  // At offset 1 the machine enters {a} first and records its start before the symbol fails. The
  // failure has to undo that record, or group 0 would report 1 here.
  EXPECT_EQ(ctx.GroupStart(0), CMatchContext::npos);
  EXPECT_EQ(ctx.GroupStart(1), 1u);
  EXPECT_EQ(ctx.GroupEnd(1), 2u);
}

TEST(MatchPatternMatch, GreedyAndLazyEnds) {
  struct {
    const char* pattern;
    const char* text;
    size_t start, end;
  } const cases[] = {
      {"a+", "baaa", 1, 4},     {"a+?", "baaa", 1, 2}, {"a*", "baaa", 0, 0},    {"a?a", "aa", 0, 2},
      {"a??a", "aa", 0, 1},     {"x.*y", "xayby", 0, 5}, {"x.*?y", "xayby", 0, 3}, {"$", "", 0, 0},
      {"pad$", "notepad", 4, 7}, {"\\d+", "abc123", 3, 6},
  };
  for (const auto& c : cases) {
    CMatchPattern p;
    ASSERT_EQ(p.Parse(c.pattern, false), MATCH_OK) << c.pattern;
    CMatchContext ctx;
    ASSERT_TRUE(p.Match(c.text, ctx)) << c.pattern;
    EXPECT_EQ(ctx.m_nStart, c.start) << c.pattern;
    EXPECT_EQ(ctx.m_nEnd, c.end) << c.pattern;
  }
}

TEST(MatchPatternMatch, CaseSensitiveWhenAsked) {
  EXPECT_FALSE(Matches("NOTE", "notepad", true));
  EXPECT_TRUE(Matches("NOTE", "NOTEPAD", true));
  // The back reference has to compare the bytes as they are, not only the symbols of the pattern.
  EXPECT_FALSE(Matches("{a}\\0", "aA", true));
  EXPECT_TRUE(Matches("{a}\\0", "aa", true));
  EXPECT_TRUE(Matches("\\w", "A", true));  // the expansions hold both cases
  EXPECT_TRUE(Matches("\\D", "D", true));  // no abbreviation in upper case
  EXPECT_FALSE(Matches("\\D", "1", true));
}

TEST(MatchPatternMatch, NullTextNeverMatches) {
  CMatchPattern p;
  // "x*" accepts the empty text, so the miss on the null view can only come from its missing data
  // pointer.
  ASSERT_EQ(p.Parse("x*", false), MATCH_OK);
  CMatchContext ctx;
  EXPECT_FALSE(p.Match(std::string_view(), ctx));
  EXPECT_TRUE(p.Match("", ctx));
}

TEST(MatchPatternMatch, TextMayHoldNulBytes) {
  // The length is passed because a view built from the bare literal would end at the first NUL.
  EXPECT_TRUE(Matches("a.b", std::string_view("a\0b", 3)));
  EXPECT_TRUE(Matches("b$", std::string_view("a\0b", 3)));
  // "$" is shown in the dumps as the symbol \x00, yet a NUL inside the text must not pass for the
  // end: the one at offset 1 follows an "a", and "a$" still has to miss.
  EXPECT_FALSE(Matches("a$", std::string_view("a\0b", 3)));
}

// ---------------------------------------------------------------------------
// Stack and step budget.

TEST(MatchPatternMachine, StackGrowsFromItsInitialSize) {
  CMatchPattern p;
  // Each greedy iteration leaves saved state on the stack to fall back on, so a long run of "a"
  // forces it to grow.
  ASSERT_EQ(p.Parse("a*b", false), MATCH_OK);
  CMatchContext ctx(256);
  EXPECT_EQ(ctx.StackSize(), 256u);
  const std::string text = std::string(5000, 'a') + "b";
  ASSERT_TRUE(p.Match(text, ctx));
  EXPECT_EQ(ctx.m_nEnd, text.size());
  EXPECT_GT(ctx.StackSize(), 256u);
  // Grown to twice the top plus 4, from 256.
  size_t expected = 256;
  while (expected < ctx.StackSize()) expected = 2 * expected + 4;
  // From 256 the sizes are 516, 1036, 2076 and so on. The loop stops at the first one not below
  // the real size, so equality holds only if every growth followed this rule.
  EXPECT_EQ(ctx.StackSize(), expected);

  // Growth also has to work from nothing, where doubling the size alone would stay at zero.
  CMatchContext empty(0);
  EXPECT_TRUE(p.Match(text, empty));
}

TEST(MatchPatternMachine, StackThatCannotGrowEndsWithNoMatch) {
  CMatchPattern p;
  ASSERT_EQ(p.Parse("a*b", false), MATCH_OK);
  CMatchContext ctx(16);
  ctx.SetStackLimit(300);
  // The text does contain a match, so the miss comes from the stack limit and not from the
  // pattern. StackExhausted is how a caller tells the two apart.
  EXPECT_FALSE(p.Match(std::string(5000, 'a') + "b", ctx));
  EXPECT_TRUE(ctx.StackExhausted());
  EXPECT_LE(ctx.StackSize(), 300u);
  // Small texts still match within the limit.
  EXPECT_TRUE(p.Match("aab", ctx));
  // The flag describes the latest Match only; the same context is used again here and has to start
  // with it cleared.
  EXPECT_FALSE(ctx.StackExhausted());
}

TEST(MatchPatternMachine, PathologicalPatternEndsWithinTheBudget) {
  CMatchPattern p;
  // A run of 40 letters can be split into non-empty pieces in 2^39 ways, and with no "b" at the
  // end each of them fails. Only the budget makes this search end in reasonable time. Parse
  // accepts the pattern, since "a+" can't be empty.
  ASSERT_EQ(p.Parse("(a+)+b", false), MATCH_OK);
  CMatchContext ctx;
  EXPECT_FALSE(p.Match(std::string(40, 'a'), ctx));
  EXPECT_TRUE(ctx.BudgetExhausted());
  // A match found before the budget runs out stands.
  EXPECT_TRUE(p.Match(std::string(40, 'a') + "b", ctx));
  EXPECT_FALSE(ctx.BudgetExhausted());
}

TEST(MatchPatternMachine, BudgetCountsAllStartPositions) {
  CMatchPattern p;
  ASSERT_EQ(p.Parse("x", false), MATCH_OK);
  CMatchContext ctx;
  // The match starts at offset 1000, behind 1000 starts that fail.
  const std::string text = std::string(1000, 'a') + "x";
  ctx.SetStepBudget(500);
  // Every start costs at least one step, so 500 steps can't reach the "x". If the budget were
  // renewed for each start, this would match.
  EXPECT_FALSE(p.Match(text, ctx));
  EXPECT_TRUE(ctx.BudgetExhausted());
  // The budget is a setting of the context and stays until it is set again.
  ctx.SetStepBudget(kMatchStepBudget);
  EXPECT_TRUE(p.Match(text, ctx));
}

TEST(MatchPatternMachine, EmptyIterationsEnd) {
  // A negation or a back reference to an empty group matches the empty
  // text without counting as such for code 9; the progress check ends the
  // loop, greedy or lazy, well within the budget.
  struct {
    const char* pattern;
    const char* text;
    bool matches;
  } const cases[] = {
      {"^{}\\0*x", "x", true},   {"^{a?}\\0+$", "b", false}, {"{}\\0*?y", "xxxx", false},
      {"(!a)*?a", "ba", true},  {"(!a)+?b", "ab", true},    {"^(!a)*b", "b", true},
  };
  // Take "(!a)*?a" on "ba": at offset 0 the "a" fails, the negation succeeds without consuming,
  // and the progress check rejects that iteration. The search moves to offset 1, where "a"
  // matches.
  for (const auto& c : cases) {
    CMatchPattern p;
    ASSERT_EQ(p.Parse(c.pattern, false), MATCH_OK) << c.pattern;
    CMatchContext ctx;
    EXPECT_EQ(p.Match(c.text, ctx), c.matches) << c.pattern;
    // This is the real check that the loops end: for a row expecting false, running out of steps
    // would give the same result from Match.
    EXPECT_FALSE(ctx.BudgetExhausted()) << c.pattern;
  }
}

// ---------------------------------------------------------------------------
// Small exhaustive test. The reference parses a quirk-free subset of the
// dialect and computes, for every node, the set of positions where it can
// end; any backtracking order must agree with it on whether a match exists
// and where the leftmost starts.

class CReference {
 public:
  // Returns nullopt when the pattern leaves the subset.
  static std::optional<CReference> Parse(const std::string& pattern) {
    CReference r;
    r.m_p = pattern;
    // "^" is an anchor only as the first character. Anywhere else it reaches the default case of
    // Base, and the pattern leaves the subset.
    if (!pattern.empty() && pattern[0] == '^') {
      r.m_anchored = true;
      r.m_i = 1;
    }
    auto seq = r.Sequence();
    // Sequence also stops at a closing bracket. At the top level the dialect ends the pattern
    // there, a quirk that the reference leaves out by requiring all of the input to be used.
    if (!seq || r.m_i != pattern.size()) return std::nullopt;
    r.m_root = *seq;
    return r;
  }

  // Leftmost start, or -1.
  int Search(const std::string& text) const {
    // The Ends functions read the text from m_t, so it must be set before the first EndsSeq.
    m_t = text;
    const int n = int(text.size());
    // A start has to be a character of the text, except that the empty text has the single start
    // 0. So "b?$" finds nothing in "a", although it would match at the end.
    const int lastStart = n == 0 ? 0 : n - 1;
    // Starts are tried in ascending order, so the first with any end is the leftmost. An anchored
    // pattern gets start 0 alone.
    for (int s = 0; s <= (m_anchored ? 0 : lastStart); ++s)
      if (EndsSeq(m_root, 1u << s)) return s;
    return -1;
  }

 private:
  enum NodeKind { CHAR, ANY, CLASS, END, GROUP, NEG, ALT, STAR, PLUS, OPT };
  struct Node {
    NodeKind kind;
    char c = 0;
    bool negated = false;
    std::string set{};
    // Nodes refer to each other by index into m_nodes; pointers would not survive the growth of
    // that vector.
    int child = -1;            // NEG, STAR, PLUS, OPT
    std::vector<int> items{};  // GROUP: sequence; ALT: operands
  };

  bool At(char c) const { return m_i < m_p.size() && m_p[m_i] == c; }
  // Either bracket counts as a close here. Whether it is the right one is checked by the group
  // case in Base.
  bool AtClose() const { return m_i >= m_p.size() || At(')') || At('}'); }

  int Add(Node n) {
    m_nodes.push_back(std::move(n));
    return int(m_nodes.size()) - 1;
  }

  // An empty sequence is a valid result, as in "()", and differs from nullopt, which means that
  // the pattern is outside the subset.
  std::optional<std::vector<int>> Sequence() {
    std::vector<int> seq;
    while (!AtClose()) {
      auto alt = Alternation();
      if (!alt) return std::nullopt;
      seq.push_back(*alt);
    }
    return seq;
  }

  // The operands are single elements, which gives "|" its tight binding: "ab|ba" becomes a, then
  // an ALT of b and b, then a. Without a "|" the element is returned as it is.
  std::optional<int> Alternation() {
    auto first = Element();
    if (!first) return std::nullopt;
    if (!At('|')) return first;
    Node alt{ALT};
    alt.items.push_back(*first);
    while (At('|')) {
      ++m_i;
      if (AtClose()) return std::nullopt;  // the dropped alternation
      auto next = Element();
      if (!next) return std::nullopt;
      alt.items.push_back(*next);
    }
    return Add(alt);
  }

  // At most one quantifier is taken, with an optional lazy mark. In "a**" the second star
  // therefore reaches Base, which rejects it, because the dialect reads it as a literal.
  std::optional<int> Element() {
    auto base = Base();
    if (!base) return std::nullopt;
    if (m_i >= m_p.size()) return base;
    const char q = m_p[m_i];
    if (q != '*' && q != '+' && q != '?') return base;
    ++m_i;
    if (At('?')) ++m_i;  // lazy: same set of ends
    Node n{q == '*' ? STAR : q == '+' ? PLUS : OPT};
    n.child = *base;
    return Add(n);
  }

  std::optional<int> Base() {
    if (m_i >= m_p.size()) return std::nullopt;
    const char c = m_p[m_i++];
    switch (c) {
      case 'a':
      case 'b': {
        Node n{CHAR};
        n.c = c;
        return Add(n);
      }
      case '.':
        return Add(Node{ANY});
      case '$':
        // Elsewhere the dialect takes "$" as a literal, so only one at the very end of the whole
        // pattern is modelled. This excludes "($)" and "$*" as well.
        if (m_i != m_p.size()) return std::nullopt;
        return Add(Node{END});
      case '(':
      case '{': {
        auto seq = Sequence();
        // Sequence stops at either kind of bracket or at the end of the pattern, so "(a}" and "(a"
        // are both turned away here.
        if (!seq || !At(c == '(' ? ')' : '}')) return std::nullopt;
        ++m_i;
        Node n{GROUP};
        n.items = *seq;
        return Add(n);
      }
      case '!': {
        // With nothing to negate, "!" stands for itself in the dialect, as the "(!)" row shows.
        // That case is outside the subset.
        if (AtClose() || At(']')) return std::nullopt;
        // Base is called, not Element, so a quantifier applies to the negation as a whole: "!a*"
        // is a STAR over NEG, not a NEG over STAR.
        auto operand = Base();
        if (!operand) return std::nullopt;
        Node n{NEG};
        n.child = *operand;
        return Add(n);
      }
      case '[': {
        Node n{CLASS};
        // Only a "^" right after the bracket negates; a later one is an ordinary member, so "[a^]"
        // holds a and ^.
        if (At('^')) {
          n.negated = true;
          ++m_i;
        }
        while (m_i < m_p.size() && m_p[m_i] != ']') {
          // Escapes inside a class are not modelled. Ranges are not either, but the letters used
          // by the exhaustive test include no "-".
          if (m_p[m_i] == '\\') return std::nullopt;
          n.set += m_p[m_i++];
        }
        if (n.set.empty() || !At(']')) return std::nullopt;
        ++m_i;
        return Add(n);
      }
      default:
        return std::nullopt;
    }
  }

  // Sets of text positions as bit masks (texts of up to 31 characters).
  uint32_t EndsSeq(const std::vector<int>& seq, uint32_t from) const {
    for (int id : seq) {
      uint32_t next = 0;
      for (int p = 0; p < 32; ++p)
        if (from & (1u << p)) next |= Ends(id, p);
      from = next;
      if (!from) break;
    }
    return from;
  }

  // The child is applied until nothing new turns up: for "a*" on "aab" from offset 0 the mask
  // grows 1, 3, 7 and then stays. Bits are only added, so this ends even when the child matches
  // the empty text, without a progress check like the machine's.
  uint32_t Closure(int child, uint32_t set) const {
    for (;;) {
      uint32_t grown = set;
      for (int p = 0; p < 32; ++p)
        if (set & (1u << p)) grown |= Ends(child, p);
      if (grown == set) return set;
      set = grown;
    }
  }

  uint32_t Ends(int id, int pos) const {
    const Node& n = m_nodes[size_t(id)];
    const int len = int(m_t.size());
    switch (n.kind) {
      case CHAR:
        // The test against len also bounds the shift: pos + 1 is at most the text length, and the
        // limit of 31 characters keeps it within the 32 bits.
        return pos < len && m_t[size_t(pos)] == n.c ? 1u << (pos + 1) : 0;
      case ANY:
        return pos < len ? 1u << (pos + 1) : 0;
      case CLASS: {
        // The end of the text has to be ruled out first, or a negated class would accept it as a
        // character that is not in the set.
        if (pos >= len) return 0;
        const bool in = n.set.find(m_t[size_t(pos)]) != std::string::npos;
        return in != n.negated ? 1u << (pos + 1) : 0;
      }
      case END:
        return pos == len ? 1u << pos : 0;
      case GROUP:
        return EndsSeq(n.items, 1u << pos);
      case NEG:
        // Any non-zero mask means that the operand can match here. The negation itself stays at
        // pos.
        return Ends(n.child, pos) ? 0 : 1u << pos;
      case ALT: {
        uint32_t all = 0;
        for (int item : n.items) all |= Ends(item, pos);
        return all;
      }
      case STAR:
        return Closure(n.child, 1u << pos);
      case PLUS:
        // One mandatory pass comes first. If it fails, the closure starts from an empty set and
        // stays empty.
        return Closure(n.child, Ends(n.child, pos));
      case OPT:
        return (1u << pos) | Ends(n.child, pos);
    }
    return 0;
  }

  std::string m_p;
  size_t m_i = 0;
  bool m_anchored = false;
  std::vector<Node> m_nodes;
  std::vector<int> m_root;
  // Mutable because Search is const but has to hand the current text to the recursive functions.
  mutable std::string m_t;
};

TEST(MatchPatternExhaustive, SmallPatternsOverSmallTexts) {
  // With these 17 characters there are 88741 patterns of up to four characters. The 32768 of
  // length five over the eight-letter set bring the total to 121509.
  const std::string alphabet = "ab*+?|(){}[]^$!\\.";
  std::vector<std::string> texts{""};
  for (size_t from = 0; texts.back().size() < 5;) {
    // The bound is fixed before new texts are added, so each round extends only those of the
    // previous length: 1, 2, 4, 8, 16 and 32 texts, 63 in all.
    const size_t to = texts.size();
    for (size_t i = from; i < to; ++i) {
      texts.push_back(texts[i] + "a");
      texts.push_back(texts[i] + "b");
    }
    from = to;
  }
  ASSERT_EQ(texts.size(), 63u);

  size_t patterns = 0, compiled = 0, compared = 0, checks = 0;
  // One context serves every pattern and text, so state left over from an earlier match would show
  // up as a wrong result.
  CMatchContext ctx(256);
  auto run = [&](const std::string& pattern) {
    ++patterns;
    CMatchPattern p;
    const int rc = p.Parse(pattern, false);
    ASSERT_GE(rc, 0);
    ASSERT_LE(rc, 10);
    if (rc == MATCH_OK) ++compiled;
    // The reference is asked only about patterns that compile. The others still run over the texts
    // for the budget and bounds checks below.
    const std::optional<CReference> ref = rc == MATCH_OK ? CReference::Parse(pattern) : std::nullopt;
    if (ref) ++compared;
    for (const std::string& text : texts) {
      size_t end = SIZE_MAX;
      const bool hit = p.Match(text, ctx, &end);
      // A search cut short would report a miss that says nothing about the pattern, and the
      // comparison with the reference would be meaningless.
      ASSERT_FALSE(ctx.BudgetExhausted()) << pattern;
      if (hit) {
        ASSERT_LE(ctx.m_nStart, ctx.m_nEnd) << pattern;
        ASSERT_LE(ctx.m_nEnd, text.size()) << pattern;
        ASSERT_EQ(end, ctx.m_nEnd);
        for (size_t g = 0; g < ctx.GroupCount(); ++g) {
          // An unset group reports npos, which would fail the bounds check, so it is skipped.
          if (ctx.GroupStart(g) != CMatchContext::npos) {
            ASSERT_LE(ctx.GroupStart(g), text.size());
          }
          if (ctx.GroupEnd(g) != CMatchContext::npos) {
            ASSERT_LE(ctx.GroupEnd(g), text.size());
          }
        }
      }
      if (ref) {
        ++checks;
        const int start = ref->Search(text);
        ASSERT_EQ(hit, start >= 0) << "/" << pattern << "/ on \"" << text << "\"";
        if (hit) {
          // Only the start is compared. Which end is chosen depends on the greedy or lazy order,
          // while the reference knows just the set of possible ends.
          ASSERT_EQ(ctx.m_nStart, size_t(start)) << "/" << pattern << "/ on \"" << text << "\"";
        }
      }
    }
  };

  // Every pattern up to four characters, then five-character ones over the
  // operators the reference knows best.
  auto every = [&](const std::string& letters, size_t len) {
    size_t total = 1;
    for (size_t i = 0; i < len; ++i) total *= letters.size();
    std::string pattern;
    // A failed ASSERT inside run returns from that lambda alone, so the loop has to look for the
    // failure itself to stop.
    for (size_t k = 0; k < total && !HasFatalFailure(); ++k) {
      pattern.clear();
      // The digits of k in base letters.size() choose the characters, lowest digit first. With 17
      // letters and length 2, k = 19 gives the digits 2 and 1, hence "*b". Length 0 has a total of
      // 1 and yields the empty pattern once.
      for (size_t i = 0, v = k; i < len; ++i, v /= letters.size()) pattern += letters[v % letters.size()];
      run(pattern);
    }
  };
  for (size_t len = 0; len <= 4; ++len) every(alphabet, len);
  every("ab*?|(!)", 5);
  RecordProperty("patterns", int(patterns));
  RecordProperty("compared", int(compared));
  // Keep the comparison meaningful: most of the subset must be reached.
  EXPECT_GT(compared, 2000u);
  std::printf("patterns %zu, compiled %zu, compared with the reference %zu (%zu texts matched)\n", patterns,
              compiled, compared, checks);
}

}  // namespace

// Match patterns, the parser: the result code of every malformed form as a
// (pattern, code) table, the null and NUL-ended patterns, nesting limits.
#include "engine/matchpattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// (pattern, result code)

struct CodeCase {
  std::string pattern;
  int code;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of CodeCase. The slashes keep the empty pattern visible as "//" in a failure message.
void PrintTo(const CodeCase& c, std::ostream* os) { *os << "/" << c.pattern << "/"; }

class CodeTable : public testing::TestWithParam<CodeCase> {};

TEST_P(CodeTable, ParseReturnsTheCode) {
  const CodeCase& c = GetParam();
  CMatchPattern p;
  EXPECT_EQ(p.Parse(c.pattern, false), c.code);
  // LastError has to keep the code that Parse returned, so a caller may read it later.
  EXPECT_EQ(p.LastError(), c.code);
  if (c.code != MATCH_OK) {
    // A failed program never matches.
    CMatchContext ctx;
    // The pattern's own text and the empty text are both tried. The empty one matters because a
    // loop such as "(a*)*" would accept it if a half-built program were run.
    EXPECT_FALSE(p.Match(c.pattern, ctx));
    EXPECT_FALSE(p.Match("", ctx));
  }
}

// The table parses without case sensitivity, and some rows depend on that: in "[Z-a]" the bytes
// ascend as written, 0x5a to 0x61, but folding turns the range into z-a, which is descending and
// gives MATCH_ERR_RANGE. In "[]a]" the first "]" already closes the class, hence the empty-class
// code.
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
  // A default string_view has a null data pointer. That is a different case from the pattern "",
  // which compiles and has its own row in the table.
  EXPECT_EQ(p.Parse(std::string_view(), false), MATCH_ERR_NOPATTERN);
  CMatchContext ctx;
  EXPECT_FALSE(p.Match("abc", ctx));
}

TEST(MatchPatternParse, NothingMatchesBeforeParse) {
  CMatchPattern p;
  CMatchContext ctx;
  EXPECT_FALSE(p.Match("abc", ctx));
}

TEST(MatchPatternParse, ParseClearsThePreviousProgram) {
  CMatchPattern p;
  CMatchContext ctx;
  ASSERT_EQ(p.Parse("{a}{b}", false), MATCH_OK);
  EXPECT_EQ(p.GroupCount(), 2u);
  EXPECT_EQ(p.Parse("(x", false), MATCH_ERR_GROUP);
  EXPECT_FALSE(p.Match("x", ctx));
  // The empty dump shows that nothing of "{a}{b}" survives a later Parse that fails.
  EXPECT_EQ(p.Dump(), "");
  ASSERT_EQ(p.Parse("c", false), MATCH_OK);
  EXPECT_EQ(p.GroupCount(), 0u);
  // "ab" matched the first program, so a miss here proves that "c" replaced it.
  EXPECT_FALSE(p.Match("ab", ctx));
  EXPECT_TRUE(p.Match("abc", ctx));
}

TEST(MatchPatternParse, PatternEndsAtItsFirstNul) {
  CMatchPattern p;
  CMatchContext ctx;
  // The length is given so that the view reaches past the NUL. If the "(" behind it were read, the
  // result would be MATCH_ERR_GROUP.
  ASSERT_EQ(p.Parse(std::string_view("a\0(", 3), false), MATCH_OK);
  EXPECT_EQ(p.Dump(), "0 call 2; 1 advance; 2 symbol a; 3 match");
}

TEST(MatchPatternParse, NestingBeyondTheLimitGivesCode1) {
  const int deep = kMatchMaxNesting + 1;
  CMatchPattern p;
  // Groups, negations and match groups are each nested one level too deep, since each form has to
  // respect the limit by itself.
  EXPECT_EQ(p.Parse(std::string(deep, '(') + "a" + std::string(deep, ')'), false), MATCH_ERR_MEMORY);
  EXPECT_EQ(p.Parse(std::string(deep, '!') + "a", false), MATCH_ERR_MEMORY);
  EXPECT_EQ(p.Parse(std::string(deep, '{') + "a" + std::string(deep, '}'), false), MATCH_ERR_MEMORY);

  // One level below the limit must still compile and run. The exact limit is not pinned by this
  // test.
  const int fine = kMatchMaxNesting - 1;
  ASSERT_EQ(p.Parse(std::string(fine, '(') + "a" + std::string(fine, ')'), false), MATCH_OK);
  CMatchContext ctx;
  EXPECT_TRUE(p.Match("xa", ctx));
}

TEST(MatchPatternParse, LongChainsAndSequencesCompile) {
  std::string chain = "^(";
  // This gives 20001 operands at a single nesting level, so the length of a chain must not count
  // as depth. Matching "b" makes the machine pass through all the alternatives before the last
  // one.
  for (int i = 0; i < 20000; ++i) chain += "a|";
  chain += "b)$";
  CMatchPattern p;
  ASSERT_EQ(p.Parse(chain, false), MATCH_OK);
  CMatchContext ctx;
  EXPECT_TRUE(p.Match("b", ctx));
  EXPECT_TRUE(p.Match("a", ctx));
  EXPECT_FALSE(p.Match("c", ctx));

  std::string text(100000, 'x');
  ASSERT_EQ(p.Parse(text, false), MATCH_OK);
  EXPECT_TRUE(p.Match(text, ctx));
}

}  // namespace

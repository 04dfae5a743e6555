// The pattern tests: the watcher's wildcard match and pattern lists, and the
// polled folders' PathMatchSpecA.
#include <gtest/gtest.h>

#include "folders/dirwatcher.h"
#include "folders/pathmatchspec.h"

namespace {

// One row for either suite: the name to test, the pattern or pattern list, and the expected
// answer.
struct CMatchCase {
  const char* name;
  const char* pattern;
  bool match;
};

class Wildcard : public ::testing::TestWithParam<CMatchCase> {};

// Runs once for each row; the name and pattern are printed on failure to identify the row.
TEST_P(Wildcard, Matches) {
  const CMatchCase& c = GetParam();
  EXPECT_EQ(WildcardMatch(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
}

// "abcbc" against "a*bc" needs a second try: the first "bc" leaves "bc" over, so the star must
// widen to take it. "n" fails "?*?" because the two question marks need two characters. A blank in
// a pattern is an ordinary character, so " *.ini" rejects x.ini.
INSTANTIATE_TEST_SUITE_P(Cases, Wildcard,
                         ::testing::Values(CMatchCase{"A.TXT", "*.txt", true}, CMatchCase{"a.txt", "*.TXT", true},
                                           CMatchCase{"a.txt.bak", "*.txt", false}, CMatchCase{"", "*", true},
                                           CMatchCase{"", "", true}, CMatchCase{"a", "", false},
                                           CMatchCase{"abc", "a?c", true}, CMatchCase{"ac", "a?c", false},
                                           CMatchCase{"abcbc", "a*bc", true}, CMatchCase{"abcbd", "a*bc", false},
                                           CMatchCase{"x.ini", " *.ini", false}, CMatchCase{"aXbXc", "a*b*c", true},
                                           CMatchCase{"name", "name**", true}, CMatchCase{"n", "?*?", false},
                                           // "?" takes a whole character, "é" is two bytes.
                                           CMatchCase{"\xc3\xa9.txt", "?.txt", true},
                                           CMatchCase{"\xc3\x89", "\xc3\xa9", false},  // no folding beyond ASCII
                                           CMatchCase{"\xff\xfe", "??", true},         // stray bytes count alone
                                           CMatchCase{"a*b", "a*b", true}));

// Empty pieces are dropped, so ";;a;;b;" gives just a and b, and an empty string gives an empty
// list, not one empty pattern. Blanks stay because WildcardMatch takes them literally.
TEST(PatternList, SplitsAtSemicolonsAndKeepsBlanks) {
  EXPECT_EQ(SplitPatternList("*.txt; *.ini"), (std::vector<std::string>{"*.txt", " *.ini"}));
  EXPECT_EQ(SplitPatternList(";;a;;b;"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(SplitPatternList("").empty());
  EXPECT_EQ(SplitPatternList("one"), (std::vector<std::string>{"one"}));
}

class PatternListMatch : public ::testing::TestWithParam<CMatchCase> {};

TEST_P(PatternListMatch, Matches) {
  const CMatchCase& c = GetParam();
  EXPECT_EQ(PathMatchSpecA(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
}

// Unlike the split list above, a blank after ";" is skipped here, so "*.txt; *.ini" accepts x.ini.
// Empty pieces do not stop the search: ";;*.txt;" still finds its pattern. A list that is empty or
// only a blank matches nothing.
INSTANTIATE_TEST_SUITE_P(Cases, PatternListMatch,
                         ::testing::Values(CMatchCase{"x.ini", "*.txt; *.ini", true},  // leading blanks skipped
                                           CMatchCase{"x.INI", "*.txt;   *.ini", true},
                                           CMatchCase{"x.doc", "*.txt; *.ini", false},
                                           CMatchCase{"a.txt", ";;*.txt;", true}, CMatchCase{"a.txt", "", false},
                                           CMatchCase{"a.txt", " ", false}, CMatchCase{"ab", "a?", true}));

// The pattern "*" would accept any name, so the false result comes from the null name alone. A
// null pattern is refused as well.
TEST(PatternListMatch, NullArgumentsMatchNothing) {
  EXPECT_FALSE(PathMatchSpecA(nullptr, "*"));
  EXPECT_FALSE(PathMatchSpecA("a", nullptr));
}

}  // namespace

// Match patterns, the machine: the dialect's edge cases as a (pattern, text,
// matches?) table, positions and groups, case sensitivity, and the machine's
// limits (stack, step budget).
#include "engine/matchpattern.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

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

void PrintTo(const MatchCase& c, std::ostream* os) {
  *os << "/" << c.pattern << "/ on \"" << c.text << "\"";
}

class MatchTable : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchTable, MatchesAsTheDialectSays) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(Matches(c.pattern, c.text), c.matches);
}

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
// Positions, groups, case sensitivity.

TEST(MatchPatternMatch, ReportsBoundsAndGroupsInTheCallersText) {
  CMatchPattern p;
  ASSERT_EQ(p.Parse("{A+}{B}", false), MATCH_OK);
  CMatchContext ctx(256);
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
  EXPECT_FALSE(Matches("{a}\\0", "aA", true));
  EXPECT_TRUE(Matches("{a}\\0", "aa", true));
  EXPECT_TRUE(Matches("\\w", "A", true));  // the expansions hold both cases
  EXPECT_TRUE(Matches("\\D", "D", true));  // no abbreviation in upper case
  EXPECT_FALSE(Matches("\\D", "1", true));
}

// Not case-sensitive: only 'A'..'Z' fold, at every offset of a longer text
// (the fold works on eight bytes at a time). "{.}\\0" finds two equal
// folded bytes side by side: a byte and its lower-case twin are equal only
// when the byte is an upper-case letter.
TEST(MatchPatternMatch, CaseFoldsOnlyAsciiLettersAtEveryOffset) {
  CMatchPattern p;
  ASSERT_EQ(p.Parse("{.}\\0", false), MATCH_OK);
  CMatchContext ctx;
  for (unsigned b = 1; b < 256; ++b) {
    const char twin = char(b | 0x20);
    if (b & 0x20 || twin == '#' || twin == '%') continue;
    for (size_t i = 0; i < 17; ++i) {
      std::string text;
      for (size_t k = 0; k < 26; ++k) text += k % 2 ? '%' : '#';
      text[i] = twin;
      text[i + 1] = char(b);
      const bool letter = b >= 'A' && b <= 'Z';
      SCOPED_TRACE(testing::Message() << "byte " << b << " at " << i + 1);
      ASSERT_EQ(p.Match(text, ctx), letter);
      if (letter) {
        EXPECT_EQ(ctx.m_nStart, i);
      }
    }
  }
}

// Not case-sensitive: a text matches exactly as its lower-case copy does,
// whether or not the pattern needs the text folded at all.
TEST(MatchPatternMatch, NotCaseSensitiveMatchesAsTheLowerCaseText) {
  std::vector<std::string> patterns = {"\\d+", "[A-C]x", "{\\w}=\\0", "\\q", "pad$", "[^a]+", "[^A]b",
                                       "{.}\\0", "x", "X", "[0-9X]+", "[xX]", "\\h+", "!a.", "[@-_]+"};
  const std::string ops = "aX*+?|({)}[]!\\.$";
  for (char a : ops)
    for (char b : ops) patterns.push_back(std::string{a, b});
  const std::string texts[] = {"", "AAB", "Bx", "bX", "ERROR ON DISK 42", "User=USER user=alice", "X", "aX",
                               "PAD", "say \"HI\" 0x1F", "[@AZ_^`az{]", "\xC1\xE1A"};
  for (const std::string& pattern : patterns) {
    CMatchPattern p;
    if (p.Parse(pattern, false) != MATCH_OK) continue;
    for (const std::string& text : texts) {
      std::string lower = text;
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
      CMatchContext a, b;
      SCOPED_TRACE("/" + pattern + "/ on \"" + text + "\"");
      ASSERT_EQ(p.Match(text, a), p.Match(lower, b));
      EXPECT_EQ(a.m_nStart, b.m_nStart);
      EXPECT_EQ(a.m_nEnd, b.m_nEnd);
    }
  }
}

TEST(MatchPatternMatch, NullTextNeverMatches) {
  CMatchPattern p;
  ASSERT_EQ(p.Parse("x*", false), MATCH_OK);
  CMatchContext ctx;
  EXPECT_FALSE(p.Match(std::string_view(), ctx));
  EXPECT_TRUE(p.Match("", ctx));
}

TEST(MatchPatternMatch, TextMayHoldNulBytes) {
  EXPECT_TRUE(Matches("a.b", std::string_view("a\0b", 3)));
  EXPECT_TRUE(Matches("b$", std::string_view("a\0b", 3)));
  EXPECT_FALSE(Matches("a$", std::string_view("a\0b", 3)));
}

// ---------------------------------------------------------------------------
// Stack and step budget.

TEST(MatchPatternMachine, StackGrowsFromItsInitialSize) {
  CMatchPattern p;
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
  EXPECT_EQ(ctx.StackSize(), expected);

  CMatchContext empty(0);
  EXPECT_TRUE(p.Match(text, empty));
}

TEST(MatchPatternMachine, StackThatCannotGrowEndsWithNoMatch) {
  CMatchPattern p;
  ASSERT_EQ(p.Parse("a*b", false), MATCH_OK);
  CMatchContext ctx(16);
  ctx.SetStackLimit(300);
  EXPECT_FALSE(p.Match(std::string(5000, 'a') + "b", ctx));
  EXPECT_TRUE(ctx.StackExhausted());
  EXPECT_LE(ctx.StackSize(), 300u);
  // Small texts still match within the limit.
  EXPECT_TRUE(p.Match("aab", ctx));
  EXPECT_FALSE(ctx.StackExhausted());
}

TEST(MatchPatternMachine, PathologicalPatternEndsWithinTheBudget) {
  CMatchPattern p;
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
  const std::string text = std::string(1000, 'a') + "x";
  ctx.SetStepBudget(500);
  EXPECT_FALSE(p.Match(text, ctx));
  EXPECT_TRUE(ctx.BudgetExhausted());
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
  for (const auto& c : cases) {
    CMatchPattern p;
    ASSERT_EQ(p.Parse(c.pattern, false), MATCH_OK) << c.pattern;
    CMatchContext ctx;
    EXPECT_EQ(p.Match(c.text, ctx), c.matches) << c.pattern;
    EXPECT_FALSE(ctx.BudgetExhausted()) << c.pattern;
  }
}

// Skipping the start positions no match can begin at changes nothing a
// caller sees: not the match, its groups, nor where the step budget or the
// stack limit ends the search. Every short pattern over the operators, and
// the heads that are scanned for, against texts that hold their first bytes
// and others, at budgets that run out during the skipped stretches.
TEST(MatchPatternMachine, CheapStartChangesNoResult) {
  std::vector<std::string> patterns = {"x",      "\\d+",    "[A-C]x", "(ab)|(cd)", "{\\w}=\\0", "error.*disk",
                                       "\\q",     "pad$",   "{a*}?b", "[^a]b",     "x*?y",      "(a|)b",
                                       "(a|b|)x", "({x}|y)+z", "\\z.",   "{a}{b}?\\1",
                                       // runs followed by what cannot continue them
                                       "a+b", "[ab]+x", "{[a-c]+}[xy]", "a+?b", "(a+)=", "{x+}y\\0", "[^a]+a",
                                       "{{a+}}b", "a+(b|c)", "\\z\\w", "{[a-z]+}=\\0", "a+a"};
  const std::string ops = "ax*+?|({)}[]!$\\.";
  for (char a : ops)
    for (char b : ops)
      for (char c : ops) patterns.push_back(std::string{a, b, c});
  std::vector<std::string> texts = {"", "x", "aax", "ab=ab", "12345", "noise cd ab", "error on disk",
                                    "say \"hi\" pad", "yyyyxz", "AaBbx", std::string(40, 'q') + "x"};
  for (const char* t : {"a", "x", "ax", "xa", "aaa", "axa", "(x)", "a\\x"}) texts.push_back(std::string("--") + t);
  for (const char* t : {"aaab", "aaaax", "ab ab=ab", "abcabcx", "xxxy", "user=alice value=value", "aaaa aaa aa a=a",
                        "12=12 ab"})
    texts.push_back(t);
  texts.push_back(std::string(40, 'b') + "x" + std::string(33, 'a') + "b");
  const uint64_t budgets[] = {kMatchStepBudget, 1, 4, 9, 30, 100};

  size_t scanned = 0;
  for (const std::string& pattern : patterns) {
    CMatchPattern p;
    if (p.Parse(pattern, false) != MATCH_OK) continue;
    for (const std::string& text : texts)
      for (uint64_t budget : budgets)
        for (size_t stackLimit : {size_t{4}, kMatchStackLimit}) {
          CMatchContext every(4), cheap(4);
          every.SetCheapStart(false);
          for (CMatchContext* ctx : {&every, &cheap}) {
            ctx->SetStepBudget(budget);
            ctx->SetStackLimit(stackLimit);
          }
          const bool a = p.Match(text, every);
          const bool b = p.Match(text, cheap);
          SCOPED_TRACE("/" + pattern + "/ on \"" + text + "\" budget " + std::to_string(budget));
          ASSERT_EQ(a, b);
          ASSERT_EQ(every.BudgetExhausted(), cheap.BudgetExhausted());
          ASSERT_EQ(every.StackExhausted(), cheap.StackExhausted());
          if (!a) continue;
          ASSERT_EQ(every.m_nStart, cheap.m_nStart);
          ASSERT_EQ(every.m_nEnd, cheap.m_nEnd);
          for (size_t g = 0; g < every.GroupCount(); ++g) {
            ASSERT_EQ(every.GroupStart(g), cheap.GroupStart(g));
            ASSERT_EQ(every.GroupEnd(g), cheap.GroupEnd(g));
          }
          ++scanned;
        }
  }
  EXPECT_GT(scanned, 10000u);
}

}  // namespace

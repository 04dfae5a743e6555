// Match patterns, the compiler: the program each form compiles to, as the
// canonical dump.
#include "engine/matchpattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// (pattern, canonical dump)

struct DumpCase {
  // Holds the text after C++ unescaping, so the row written "\\d" is two characters, a backslash
  // and a d. The row with \xff carries that raw byte, which checks that a byte above 0x7f survives
  // in a class.
  std::string pattern;
  // The full expected listing, each instruction behind its address. Jump and call targets are
  // absolute, so an instruction that changes length shifts every later address and the targets
  // pointing there. A class or nclass takes five addresses where a symbol takes one: in [a-c_] the
  // class sits at 2 and match at 7.
  std::string dump;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DumpCase; without it a failing row would be shown as raw bytes. The pattern is enough, since the
// failed comparison prints both listings.
void PrintTo(const DumpCase& c, std::ostream* os) { *os << "/" << c.pattern << "/"; }

// Adds nothing to its base; it is the suite name by which TEST_P and the instantiation below find
// each other.
class DumpTable : public testing::TestWithParam<DumpCase> {};

// Each row runs as a test of its own, so one wrong listing does not hide the rows after it.
TEST_P(DumpTable, CompilesToTheProgram) {
  const DumpCase& c = GetParam();
  CMatchPattern p;
  // The false asks for case-insensitive matching, which is settled while compiling: ^A yields
  // symbol a. A failed parse ends the row here, before its listing is compared.
  ASSERT_EQ(p.Parse(c.pattern, false), MATCH_OK);
  // Compares the whole string, so slot numbers and instruction order are pinned too. A change to
  // code generation that matches the same texts still needs the expected listings updated.
  EXPECT_EQ(p.Dump(), c.dump);
}

// Read call as setting a resume point: when a later step fails, control returns to the instruction
// after the latest call. In a|b, 2 saves the position and 3 calls 6 to try a; if a fails, 4
// restores the position and 5 jumps to 8 to try b. The call at 0 does this for the whole pattern:
// 1 then advances to the next start, or fails for a leading ^. In !a the outcomes swap: if a
// fails, 5 resumes and goes on to 12; if a matches, 9 to 11 restore position and stack and return
// as a failure.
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

// The case flag governs escapes as well as letters: the table's \d becomes a called class 0-9,
// while here the capital D after a backslash is a plain symbol.
TEST(MatchPatternDump, CaseSensitivePatternKeepsItsCase) {
  CMatchPattern p;
  ASSERT_EQ(p.Parse("A\\D", true), MATCH_OK);
  // With folding, address 2 would read symbol a, as in the ^A row.
  EXPECT_EQ(p.Dump(), "0 call 2; 1 advance; 2 symbol A; 3 symbol D; 4 match");
}

}  // namespace

// AcctRights' argument handling: the operation letters, which argument is
// the machine, the length limits, and which names mean this machine.
#include <gtest/gtest.h>

#include "rightstool/acctargs.h"

namespace {

// Calls the argument and name helpers of AcctRights directly, without a bus or a child process.
// ParseAcctArgs takes the whole argv, program name included, and fills a CAcctArgs or a message;
// the other helpers count characters, recognise this machine's names and split a domain from an
// account. Most tests are tables, with new result objects for each row so that nothing carries
// over from the row before.
TEST(AcctArgs, OnlyAnExactGGrants) {
  const std::pair<const char*, bool> cases[] = {{"G", true},  {"R", false}, {"r", false}, {"g", false},
                                                {"X", false}, {"GG", false}, {"", false}, {" G", false}};
  for (const auto& [op, grant] : cases) {
    CAcctArgs args;
    std::string message;
    ASSERT_EQ(ParseAcctArgs({"AcctRights", op, "root"}, &args, &message), EAcctParse::Ok) << op;
    EXPECT_EQ(args.bGrant, grant) << op;
  }
}

TEST(AcctArgs, AMachineIsTheThirdArgumentAndMoreAreAUsageError) {
  struct Case {
    std::vector<std::string> argv;
    EAcctParse result;
    std::string machine;
  };
  const Case cases[] = {
      {{"AcctRights"}, EAcctParse::Usage, ""},
      {{"AcctRights", "G"}, EAcctParse::Usage, ""},
      {{"AcctRights", "G", "root"}, EAcctParse::Ok, ""},
      {{"AcctRights", "G", "root", "far"}, EAcctParse::Ok, "far"},
      {{"AcctRights", "G", "root", "far", "extra"}, EAcctParse::TooMany, ""},
      {{"AcctRights", "G", "a", "b", "c"}, EAcctParse::TooMany, ""},
      {{"AcctRights", "G", "root", std::string(300, 'm'), "extra"}, EAcctParse::TooMany, ""},
  };
  for (const Case& c : cases) {
    CAcctArgs args;
    std::string message;
    EXPECT_EQ(ParseAcctArgs(c.argv, &args, &message), c.result) << c.argv.size();
    EXPECT_EQ(args.machine, c.machine) << c.argv.size();
  }
}

TEST(AcctArgs, ArgumentsLongerThanTheirBuffersAreRefused) {
  // 257 two-byte characters make 514 bytes, so this name would be refused if bytes were counted.
  const std::string e257 = [] {
    std::string s;
    for (int i = 0; i < 257; ++i) s += "\xc3\xa9";
    return s;
  }();
  struct Case {
    std::vector<std::string> argv;
    const char* message;  // empty: accepted
  };
  // The limits are tested from both sides: 9 and 10 for the operation, 257 and 258 for the
  // account, 255 and 256 for the machine.
  const Case cases[] = {
      {{"A", std::string(9, 'R'), "root"}, ""},
      {{"A", std::string(10, 'R'), "root"}, "The operation is too long (at most 9 characters)."},
      {{"A", "G", std::string(257, 'u')}, ""},
      {{"A", "G", e257}, ""},  // characters are counted, not bytes
      {{"A", "G", std::string(258, 'u')}, "The account name is too long (at most 257 characters)."},
      {{"A", "G", "root", std::string(255, 'm')}, ""},
      {{"A", "G", "root", std::string(256, 'm')}, "The target machine name is too long (at most 255 characters)."},
  };
  for (const Case& c : cases) {
    CAcctArgs args;
    std::string message;
    const EAcctParse r = ParseAcctArgs(c.argv, &args, &message);
    EXPECT_EQ(r, *c.message ? EAcctParse::TooLong : EAcctParse::Ok) << c.message;
    EXPECT_EQ(message, c.message);
  }
}

TEST(AcctArgs, CharactersOfUtf8) {
  // A valid sequence counts as one character and each byte of an invalid one counts by itself, so
  // the cut sequence E2 82 gives 2.
  const std::pair<std::string, size_t> cases[] = {
      {"", 0},     {"abc", 3},        {"\xc3\xa9t\xc3\xa9", 3}, {"\xf0\x9f\x98\x80", 1},
      {"\xff", 1}, {"\xc3", 1},       {"\xe2\x82", 2},          {"\xc0\xaf", 2},  // overlong: two bytes
  };
  for (const auto& [text, n] : cases) EXPECT_EQ(CountCharacters(text), n) << text;
}

TEST(AcctArgs, NamesOfThisMachine) {
  // Case and leading backslashes are ignored, and the first label of the host name is enough. It
  // has to match whole: neither "bo" nor "box2" is "box". Backslashes alone leave an empty name,
  // which means this machine.
  const std::pair<const char*, bool> cases[] = {
      {"", true},          {".", true},        {"localhost", true}, {"LOCALHOST", true},
      {"box", true},       {"BOX", true},      {"box.example.org", true}, {"\\\\box", true},
      {"\\\\", true},      {"far", false},     {"box2", false},     {"bo", false},
      {"other.example.org", false},
  };
  for (const auto& [name, local] : cases) EXPECT_EQ(IsLocalMachine(name, "box.example.org"), local) << name;
  EXPECT_TRUE(IsLocalMachine("box", "box"));
  // With an empty host name there is nothing for "box" to match.
  EXPECT_FALSE(IsLocalMachine("box", ""));
}

TEST(AcctArgs, AccountNamesWithADomain) {
  struct Case {
    const char* account;
    bool ok;
    const char* user;
  };
  // The split is at the first backslash, so "box\a\b" gives the user "a\b". An empty domain counts
  // as local, an empty user is still accepted here, and a foreign domain leaves the user empty.
  const Case cases[] = {
      {"root", true, "root"},      {"BOX\\root", true, "root"}, {"box\\root", true, "root"},
      {"\\root", true, "root"},    {"FAR\\root", false, ""},    {"box\\", true, ""},
      {"box\\a\\b", true, "a\\b"},
  };
  for (const Case& c : cases) {
    std::string user;
    EXPECT_EQ(LocalUserName(c.account, "box", &user), c.ok) << c.account;
    EXPECT_EQ(user, c.user) << c.account;
  }
}

TEST(AcctArgs, Usage) {
  // The text ends without a newline.
  EXPECT_EQ(UsageText("/sbin/AcctRights"),
            "Usage: /sbin/AcctRights <G|R> <Account> [TargetMachine]\n"
            "G=Grant \"Act as part of operating system\" privilegie\n"
            "R=Revoke same privilegie");
}

}  // namespace

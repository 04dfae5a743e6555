// AcctRights' command line and names: pure functions, so every argument
// form is tested without a bus or an account database.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Longest arguments, in characters: the sizes of the tool's buffers less
// their terminators.
inline constexpr size_t kMaxOperationChars = 9;
inline constexpr size_t kMaxMachineChars = 255;
inline constexpr size_t kMaxAccountChars = 257;

struct CAcctArgs {
  bool bGrant = false;  // only the exact text "G" grants; anything else revokes
  std::string account;
  std::string machine;  // empty: this machine
};

enum class EAcctParse { Ok, Usage, TooLong, TooMany };

// argv[0] is the program name. On TooLong, *message says which argument;
// more than three arguments are TooMany (none of them is acted on).
EAcctParse ParseAcctArgs(const std::vector<std::string>& argv, CAcctArgs* args, std::string* message);

// "Usage: ..." with the program's name, without a final line break.
std::string UsageText(std::string_view programName);

// Characters of a UTF-8 argument; a byte that is no part of a valid
// sequence counts as one character.
size_t CountCharacters(std::string_view utf8);

// Whether a machine name means this one: empty, ".", "localhost", or this
// host's name (with or without its domain), ASCII case ignored, with or
// without a leading "\\".
bool IsLocalMachine(std::string_view machine, std::string_view hostName);

// The user name of an account name: "user", or "HOST\user" where HOST is
// this machine. False for a domain that is not this machine.
bool LocalUserName(std::string_view account, std::string_view hostName, std::string* user);

// What "Orvane -check" finds in one settings file: the rules each kind would
// load, and everything that would make a rule silently not load or not
// match (a rule missing its match string or command ends its section, keys
// numbered past a gap, a regular expression that does not compile, a folder
// that does not exist, a key name no kind reads), and a rule for all users
// whose program an event's value names. The rules are those the loader of
// the rule sections keeps (it is run over the file), so the check and
// start-up cannot disagree. Pure: it takes the file's bytes and a test for
// folders, so every case is a small in-memory file.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct CCheckedRule {
  int kind = 0;
  int number = 0;   // the N of its keys
  size_t line = 0;  // line of its first key
  std::string match;    // its first match string (EVENTLOG: the first non-empty one)
  std::string command;
};

struct CCheckFinding {
  // A warning: the rule loads and works, but does what may not be meant.
  enum class Level { Problem, Warning, Note };
  Level level = Level::Problem;
  size_t line = 0;  // 0 when the finding is about the file as a whole
  std::string text;
};

struct CSettingsCheck {
  std::vector<CCheckedRule> rules;  // in section order, then by number
  std::vector<CCheckFinding> findings;
  bool HasProblems() const;
};

// folderExists answers whether a FOLDER rule's folder is a directory;
// allUsers: the file holds the rules for all users.
CSettingsCheck CheckSettingsText(std::string_view bytes, const std::function<bool(const std::string&)>& folderExists,
                                 bool allUsers = false);

// The meaning of a regular-expression result code, for messages.
const char* MatchErrorText(int code);

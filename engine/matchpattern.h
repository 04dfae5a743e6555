// CMatchPattern and CMatchContext: the regular-expression dialect of match
// strings. A pattern compiles into a small program for a backtracking
// machine; Match runs it at each start position of a text (skipping those
// whose byte no match can begin with) and reports the leftmost match.
// Patterns and texts are 8-bit strings; not case-sensitive means ASCII
// letters fold to lower case in both. Matching is bounded by a
// step budget, since the texts come from outside (log lines, file and
// process names) and one crafted text must not stall the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Result codes of CMatchPattern::Parse.
enum : int {
  MATCH_OK = 0,
  MATCH_ERR_MEMORY = 1,        // out of memory, or nesting too deep to compile
  MATCH_ERR_MATCHGROUP = 2,    // a match group lacks its "}"
  MATCH_ERR_GROUP = 3,         // a group lacks its ")"
  MATCH_ERR_CLASS = 4,         // a class lacks its "]", or a range lacks its end
  MATCH_ERR_ABBREVIATION = 5,  // an abbreviation's expansion failed to compile
  MATCH_ERR_EMPTYCLASS = 6,    // "[]" or "[^]"
  MATCH_ERR_BACKREF = 7,       // back reference to a group not opened before
  MATCH_ERR_RANGE = 8,         // range whose end is below its start
  MATCH_ERR_EMPTYLOOP = 9,     // "*" or "+" over an element that can match ""
  MATCH_ERR_NOPATTERN = 10,    // no pattern given
};

// Steps (instructions executed) one Match may spend over all its start
// positions; when spent, the search ends with no match.
constexpr uint64_t kMatchStepBudget = 5'000'000;
// Backtrack stack entries beyond which the stack does not grow; the search
// then ends with no match.
constexpr size_t kMatchStackLimit = size_t{1} << 22;
// Deepest nesting of groups, match groups and negations Parse accepts, so
// that compiling never exhausts the thread's stack (code 1 beyond it).
constexpr int kMatchMaxNesting = 200;

class CMatchPattern;

class CMatchContext {
 public:
  static constexpr size_t npos = SIZE_MAX;

  explicit CMatchContext(size_t initialStack = 256);

  size_t m_nStart = 0, m_nEnd = 0;  // match start/end in the caller's text

  size_t GroupCount() const { return m_groups.size() / 2; }
  // Bounds of match group i; npos when the group has not matched.
  size_t GroupStart(size_t i) const { return i < GroupCount() ? m_groups[2 * i] : npos; }
  size_t GroupEnd(size_t i) const { return i < GroupCount() ? m_groups[2 * i + 1] : npos; }

  // Current size of the backtrack stack (entries), and its growth limit.
  size_t StackSize() const { return m_stack.size(); }
  void SetStackLimit(size_t entries) { m_nStackLimit = entries; }
  // Step budget of the next Match calls (kMatchStepBudget unless changed).
  void SetStepBudget(uint64_t steps) { m_nStepBudget = steps; }
  // Why the last Match ended without a match, besides a plain miss.
  bool BudgetExhausted() const { return m_bBudgetExhausted; }
  bool StackExhausted() const { return m_bStackExhausted; }
  // Off: the machine runs at every start position, even where the pattern's
  // first bytes show that no match can begin (the results are the same; a
  // test compares the two).
  void SetCheapStart(bool on) { m_bCheapStart = on; }

 private:
  friend class CMatchPattern;

  std::vector<size_t> m_groups;  // start, end per group
  std::vector<size_t> m_memory;  // memory slots
  std::vector<size_t> m_stack;   // backtrack stack; its size is the capacity
  std::string m_folded;          // lower-case copy of the text
  size_t m_nStackLimit = kMatchStackLimit;
  uint64_t m_nStepBudget = kMatchStepBudget;
  bool m_bBudgetExhausted = false;
  bool m_bStackExhausted = false;
  bool m_bCheapStart = true;
};

class CMatchPattern {
 public:
  // Compiles pattern (up to its first NUL byte); returns the result code,
  // also kept for LastError. A null pattern (no data) gives 10.
  int Parse(std::string_view pattern, bool caseSensitive);
  // True when the pattern matches somewhere in text; context then holds the
  // match bounds and groups, outEnd (when given) the match end. Always false
  // for a null text and for a program whose Parse failed.
  bool Match(std::string_view text, CMatchContext& context, size_t* outEnd = nullptr) const;
  int LastError() const { return m_nLastError; }
  // Where in the pattern (a byte offset) the parser stood when Parse failed.
  size_t ErrorPosition() const { return m_nErrorPos; }
  // One line of the program: "0 call 2; 1 advance; 2 symbol a; 3 match".
  std::string Dump() const;

  size_t GroupCount() const { return m_nGroupCount; }
  size_t MemoryCount() const { return m_nMemoryCount; }

 private:
  // One instruction; a class is followed by four slots holding its
  // 256-bit set in arg.
  struct SInstr {
    uint8_t op;
    uint64_t arg;
  };
  friend class CMatchCompiler;

  enum class Outcome { Match, Fail, Advance, Abort };
  bool IsFirstByte(unsigned char c) const { return (m_firstBytes[c >> 6] >> (c & 63)) & 1; }
  bool IsAfterRunByte(unsigned char c) const { return (m_afterRunBytes[c >> 6] >> (c & 63)) & 1; }
  // The first position from `from` on whose byte a match can begin with, or len.
  size_t NextFirstByte(const unsigned char* text, size_t from, size_t len) const;
  Outcome RunAttempt(std::string_view text, size_t start, CMatchContext& ctx, uint64_t& steps,
                     size_t& end) const;

  std::vector<SInstr> m_program;
  int m_nLastError = MATCH_ERR_NOPATTERN;
  size_t m_nErrorPos = 0;
  size_t m_nGroupCount = 0;
  size_t m_nMemoryCount = 0;
  bool m_bCaseSensitive = false;
  // Not case-sensitive, and the program has a test that folding can change.
  bool m_bFoldText = false;
  // The bytes a match can begin with, when the search may skip the others.
  bool m_bScanStart = false;
  std::array<uint64_t, 4> m_firstBytes{};
  int m_nOnlyFirstByte = -1;  // the one such byte, found with memchr
  // The pattern begins with a run of its first bytes; these cannot follow it.
  bool m_bScanRuns = false;
  std::array<uint64_t, 4> m_afterRunBytes{};
};

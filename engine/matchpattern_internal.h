// Shared by the parser, the compiler, the machine and the dump of the
// match-string dialect: the instruction set and the parsed tree. Not for use
// outside engine/matchpattern_*.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/textconv.h"

namespace matchpattern_detail {

enum Op : uint8_t {
  OP_NOP,
  OP_GROUPSTART,
  OP_GROUPEND,
  OP_SYMBOL,
  OP_ANY,
  OP_CLASS,
  OP_NCLASS,
  OP_JUMP,
  OP_PUSHPOS,
  OP_POPPOS,
  OP_CALL,
  OP_RETURN,
  OP_PUSHMEM,
  OP_POPMEM,
  OP_STOREPOS,
  OP_STORESTACK,
  OP_GETPOS,
  OP_GETSTACK,
  OP_NOPROGRESS,
  OP_BACKREF,
  OP_FAIL,
  OP_ADVANCE,
  OP_MATCH,
  OP_PUSHGROUP,
  OP_POPGROUP,
  OP_SET,  // one of the four slots after a class; never executed
};

enum class Kind : uint8_t { Symbol, Any, Class, End, BackRef, Group, MatchGroup, Negation, Alternation, Repeat };
enum class Quant : uint8_t { Star, Plus, Opt, LazyStar, LazyPlus, LazyOpt };

struct SNode {
  Kind kind = Kind::Symbol;
  Quant quant = Quant::Star;
  bool negated = false;
  bool emptyTail = false;  // alternation whose last operand is the empty text
  bool nullable = false;   // can match the empty text (for code 9)
  unsigned value = 0;      // character or group number
  std::array<uint64_t, 4> set{};
  // Group, match group: the sequence. Negation, repeat: the operand.
  // Alternation: the operands, tried left first.
  std::vector<SNode> children;
};


// Reads a pattern (already folded, without its "^") into the sequence of
// its top level, counting the match groups; returns the result code. A ")",
// "]" or "}" at the top ends the pattern; the rest is ignored.
// On failure, errorPos (when given) is where in pattern the parser stood.
int ParseTree(std::string_view pattern, size_t& groupCount, std::vector<SNode>& seq, size_t* errorPos = nullptr);

// The bytes every match of the (unanchored) sequence begins with, when a
// search may skip positions whose byte is not among them (see
// matchpattern_start.cpp); false when every position must be tried.
bool FirstByteSet(const std::vector<SNode>& seq, std::array<uint64_t, 4>& set);
// True when the sequence begins with a run (X+ of one byte class, its
// first bytes then) followed by an element whose first bytes, set in
// `after`, lie outside that class.
bool RunHead(const std::vector<SNode>& seq, std::array<uint64_t, 4>& after);

}  // namespace matchpattern_detail

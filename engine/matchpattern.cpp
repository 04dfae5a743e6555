// Compiler and backtracking machine of the match-string dialect. Parse reads
// the pattern into a small tree (checking the result codes as it goes), then
// lays the tree out as instructions; Match runs the instructions once per
// start position. The machine checks every stack pop, position and jump, so
// whatever a program does it cannot leave the text or the stack.
#include "engine/matchpattern.h"

#include <array>
#include <cstring>
#include <new>

namespace {

// All instructions work on one stack of return addresses, saved positions, memory slots and group
// bounds. OP_CALL pushes the address behind it and jumps; a failed test and OP_RETURN both pop an
// address and go on there, so a call is also a choice point with its alternative right behind it.
// A piece that matches runs on into what follows and leaves its entries on the stack, which is how
// a later failure gets back into it. Popping an address restores nothing else: the code there must
// itself bring back the position and take off what was pushed before the call.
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

// Dump indexes this by Op, so both lists must keep the same order and length.
const char* const kOpName[] = {
    "nop",        "group-start", "group-end", "symbol",    "any",       "class",      "nclass",
    "jump",       "push-pos",    "pop-pos",   "call",      "return",    "push-mem",   "pop-mem",
    "store-pos",  "store-stack", "get-pos",   "get-stack", "no-progress", "backref",  "fail",
    "advance",    "match",       "push-group", "pop-group", "set",
};

// Expansions of "\" + letter, as stored: the letter, then one element.
// \n: CR, or an optional CR and a LF. \q: only its first element (the
// double-quote group) is compiled, so the single-quote half is inert.
struct SAbbreviation {
  char letter;
  const char* stored;
};
// The outer parentheses make an expansion one base, so a quantifier behind it covers all of it.
// Only lower-case letters are listed: "\D" is a plain D in a case-sensitive pattern, but equals
// "\d" otherwise, because Parse folds the pattern before reading it.
const SAbbreviation kAbbreviations[] = {
    {'a', "a([a-zA-Z0-9])"}, {'b', "b([ \t])"},
    {'c', "c([a-zA-Z])"},    {'d', "d([0-9])"},
    {'h', "h([0-9a-fA-F])"}, {'n', "n(\r|(\r?\n))"},
    {'q', "q(\"[^\"]*\")|('[^']*')"}, {'w', "w([a-zA-Z]+)"},
    {'z', "z([0-9]+)"},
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
  // One bit per byte value b, in word b / 64 at bit b % 64: 'a' (97) is bit 33 of word 1. A
  // negated class keeps the bits as written and differs only in its opcode.
  std::array<uint64_t, 4> set{};
  // Group, match group: the sequence. Negation, repeat: the operand.
  // Alternation: the operands, tried left first.
  std::vector<SNode> children;
};

// An empty sequence counts as nullable, so "()*" is refused with MATCH_ERR_EMPTYLOOP just as
// "(a?)*" is.
bool SequenceNullable(const std::vector<SNode>& seq) {
  for (const SNode& n : seq)
    if (!n.nullable) return false;
  return true;
}

// ASCII letters only, one byte to one byte. Pattern and text must both go through it, or an
// insensitive comparison would miss.
char FoldChar(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Recursive descent, one method per grammar level. The group count is a reference so that the
// parser of an abbreviation goes on with the same numbering. The depth counts open groups,
// negations and abbreviations; its limit bounds the recursion here and in CMatchCompiler::Emit,
// which walks the same tree, and passing it is reported as MATCH_ERR_MEMORY.
class CParser {
 public:
  CParser(std::string_view text, size_t& groupCount, int depth)
      : m_text(text), m_groupCount(groupCount), m_depth(depth) {}

  size_t Pos() const { return m_i; }

  // sequence: alternations up to the end or a ")", "]" or "}".
  int ParseSequence(std::vector<SNode>& seq) {
    // The closing character stays unread for the caller to compare. ParseBase consumes at least
    // one byte whenever it succeeds, so the loop ends.
    while (!AtTerminator()) {
      if (int rc = ParseAlternation(seq)) return rc;
    }
    return MATCH_OK;
  }

  // base, by its first character. Never called at a terminator.
  int ParseBase(SNode& node) {
    const char c = m_text[m_i];
    switch (c) {
      case '.':
        ++m_i;
        node.kind = Kind::Any;
        return MATCH_OK;
      case '[':
        return ParseClass(node);
      case '(':
      case '{': {
        if (m_depth >= kMatchMaxNesting) return MATCH_ERR_MEMORY;
        ++m_i;
        if (c == '{') {
          node.kind = Kind::MatchGroup;
          // Numbered from 0 at the opening brace: in "{a{b}}" the outer group is 0 and the inner
          // 1. As the count rises before the body is read, a reference to the group from inside
          // itself passes the check in ParseEscape.
          node.value = unsigned(m_groupCount++);
        } else {
          node.kind = Kind::Group;
        }
        ++m_depth;
        int rc = ParseSequence(node.children);
        --m_depth;
        if (rc) return rc;
        const char close = c == '(' ? ')' : '}';
        // The sequence stops at whichever closing character comes first, so "(a]" ends up here
        // with the position on the "]".
        if (m_i >= m_text.size() || m_text[m_i] != close) return c == '(' ? MATCH_ERR_GROUP : MATCH_ERR_MATCHGROUP;
        ++m_i;
        node.nullable = SequenceNullable(node.children);
        return MATCH_OK;
      }
      case '!': {
        ++m_i;
        // "!" with nothing to negate stands for itself.
        if (AtTerminator()) return Literal(node, '!');
        if (m_depth >= kMatchMaxNesting) return MATCH_ERR_MEMORY;
        node.kind = Kind::Negation;
        node.children.emplace_back();
        ++m_depth;
        int rc = ParseBase(node.children.back());
        --m_depth;
        // The negation covers one base without its quantifier: "!a*" is a repeat of "!a". With the
        // operand's flag passed on, that repeat is accepted by ParseElement, and OP_NOPROGRESS has
        // to end it at run time.
        node.nullable = node.children.back().nullable;
        return rc;
      }
      case '\\':
        return ParseEscape(node);
      case '$':
        ++m_i;
        // Only the last byte of the pattern can mean the end of the text. In "(a$)" a ")" follows,
        // so the "$" is a plain character.
        if (m_i == m_text.size()) {
          node.kind = Kind::End;
          return MATCH_OK;
        }
        return Literal(node, '$');
      // Operators with nothing before them land here too: "a**" is "a*" followed by a literal "*",
      // and the "|" of "|a" is literal, as is a "^" after the first byte.
      default:
        ++m_i;
        return Literal(node, c);
    }
  }

 private:
  bool AtTerminator() const {
    if (m_i >= m_text.size()) return true;
    const char c = m_text[m_i];
    return c == ')' || c == ']' || c == '}';
  }

  int Literal(SNode& node, char c) {
    node.kind = Kind::Symbol;
    node.value = static_cast<unsigned char>(c);
    return MATCH_OK;
  }

  // alternation: element ("|" alternation)?, kept as a flat list. A "|"
  // with no element after it drops the element before it; what is left of
  // the chain then ends in an empty operand.
  int ParseAlternation(std::vector<SNode>& seq) {
    std::vector<SNode> operands(1);
    if (int rc = ParseElement(operands.back())) return rc;
    bool emptyTail = false;
    while (m_i < m_text.size() && m_text[m_i] == '|') {
      ++m_i;
      if (AtTerminator()) {
        operands.pop_back();
        emptyTail = true;
        break;
      }
      operands.emplace_back();
      if (int rc = ParseElement(operands.back())) return rc;
    }
    // "a|" has no operand left and adds no node to the sequence. "a|b|" keeps a with an empty
    // tail, so it matches "a" or nothing.
    if (operands.empty()) return MATCH_OK;
    if (operands.size() == 1 && !emptyTail) {
      seq.push_back(std::move(operands.front()));
      return MATCH_OK;
    }
    SNode alt;
    alt.kind = Kind::Alternation;
    alt.emptyTail = emptyTail;
    alt.nullable = emptyTail;
    for (const SNode& n : operands) alt.nullable = alt.nullable || n.nullable;
    alt.children = std::move(operands);
    seq.push_back(std::move(alt));
    return MATCH_OK;
  }

  // element: base, then at most one of "*", "+", "?", each optionally lazy.
  int ParseElement(SNode& node) {
    if (int rc = ParseBase(node)) return rc;
    if (m_i >= m_text.size()) return MATCH_OK;
    const char q = m_text[m_i];
    if (q != '*' && q != '+' && q != '?') return MATCH_OK;
    ++m_i;
    bool lazy = false;
    if (m_i < m_text.size() && m_text[m_i] == '?') {
      lazy = true;
      ++m_i;
    }
    // Checked while node is still the bare operand. "?" runs its operand at most once, so an
    // operand that can be empty is no trouble there.
    if (q != '?' && node.nullable) return MATCH_ERR_EMPTYLOOP;
    SNode rep;
    rep.kind = Kind::Repeat;
    if (q == '*')
      rep.quant = lazy ? Quant::LazyStar : Quant::Star;
    else if (q == '+')
      rep.quant = lazy ? Quant::LazyPlus : Quant::Plus;
    else
      rep.quant = lazy ? Quant::LazyOpt : Quant::Opt;
    rep.nullable = rep.quant != Quant::Plus || node.nullable;
    // The operand has to move into rep before rep replaces node, since both use the same object.
    rep.children.push_back(std::move(node));
    node = std::move(rep);
    return MATCH_OK;
  }

  int ParseEscape(SNode& node) {
    ++m_i;
    // A lone "\" at the end stands for itself.
    if (m_i >= m_text.size()) return Literal(node, '\\');
    const char c = m_text[m_i];
    if (c >= '0' && c <= '9') {
      size_t n = 0;
      while (m_i < m_text.size() && m_text[m_i] >= '0' && m_text[m_i] <= '9') {
        // The number stops growing once it is past the group count, so a long run of digits cannot
        // overflow, while all digits are still consumed. With two groups "\123" goes 1, 12, stays
        // at 12 and is refused.
        if (n <= m_groupCount) n = n * 10 + size_t(m_text[m_i] - '0');
        ++m_i;
      }
      if (n >= m_groupCount) return MATCH_ERR_BACKREF;
      node.kind = Kind::BackRef;
      node.value = unsigned(n);
      return MATCH_OK;
    }
    ++m_i;
    for (const SAbbreviation& a : kAbbreviations) {
      if (a.letter != c) continue;
      if (m_depth >= kMatchMaxNesting) return MATCH_ERR_MEMORY;
      // Skips the stored letter and parses one base into the caller's node. The outer position
      // already stands behind the letter and is not touched by the inner parser.
      CParser sub(std::string_view(a.stored + 1), m_groupCount, m_depth + 1);
      if (sub.AtTerminator() || sub.ParseBase(node) != MATCH_OK) return MATCH_ERR_ABBREVIATION;
      return MATCH_OK;
    }
    return Literal(node, c);
  }

  // "[" "^"? items "]"; an item is a character or character "-" character.
  int ParseClass(SNode& node) {
    ++m_i;
    node.kind = Kind::Class;
    if (m_i < m_text.size() && m_text[m_i] == '^') {
      node.negated = true;
      ++m_i;
    }
    if (m_i >= m_text.size()) return MATCH_ERR_CLASS;
    // Refuses "[]" and "[^]" alike, so a "]" as a member has to be written "\]".
    if (m_text[m_i] == ']') return MATCH_ERR_EMPTYCLASS;
    for (;;) {
      if (m_i >= m_text.size()) return MATCH_ERR_CLASS;
      if (m_text[m_i] == ']') {
        ++m_i;
        return MATCH_OK;
      }
      unsigned char first = static_cast<unsigned char>(m_text[m_i++]);
      // Within a class the abbreviations are not expanded: "\t" is a tab and every other escaped
      // character is itself, so "[\d]" holds just the letter d.
      if (first == '\\') {
        if (m_i >= m_text.size()) return MATCH_ERR_CLASS;
        first = static_cast<unsigned char>(m_text[m_i++]);
        if (first == 't') first = '\t';
      }
      unsigned char last = first;
      // A leading "-" is an ordinary member, as in "[-a]", but "[a-]" is refused as an unfinished
      // range. The upper bound is taken as it stands; a backslash there is no escape.
      if (m_i < m_text.size() && m_text[m_i] == '-') {
        if (m_i + 1 >= m_text.size() || m_text[m_i + 1] == ']') return MATCH_ERR_CLASS;
        last = static_cast<unsigned char>(m_text[m_i + 1]);
        m_i += 2;
        if (last < first) return MATCH_ERR_RANGE;
      }
      // The counter is wider than a byte, so a range that ends at 255 terminates instead of
      // wrapping to 0.
      for (unsigned b = first; b <= last; ++b) node.set[b >> 6] |= uint64_t{1} << (b & 63);
    }
  }

  std::string_view m_text;
  size_t m_i = 0;
  size_t& m_groupCount;
  int m_depth;
};

}  // namespace

// Lays a parsed tree out as instructions, allocating memory slots as it goes
// (so the two copies of a "+" operand get their own).
class CMatchCompiler {
 public:
  using SInstr = CMatchPattern::SInstr;
  CMatchCompiler(std::vector<SInstr>& program, size_t& memoryCount)
      : m_program(program), m_memoryCount(memoryCount) {}

  // Hands out an index, not a pointer, because later additions may move the vector. A forward jump
  // is added with target 0 and set by PatchHere once its destination is the next instruction.
  size_t Add(uint8_t op, uint64_t arg = 0) {
    m_program.push_back(SInstr{op, arg});
    return m_program.size() - 1;
  }
  void PatchHere(size_t at) { m_program[at].arg = m_program.size(); }

  void EmitSequence(const std::vector<SNode>& seq) {
    for (const SNode& n : seq) Emit(n);
  }

  void Emit(const SNode& n) {
    switch (n.kind) {
      case Kind::Symbol:
        Add(OP_SYMBOL, n.value);
        break;
      case Kind::Any:
        Add(OP_ANY);
        break;
      case Kind::End:
        // Argument 0 is free to mean the end of the text: Parse cuts the pattern at its first NUL,
        // so no literal has that value.
        Add(OP_SYMBOL, 0);
        break;
      case Kind::Class:
        Add(n.negated ? OP_NCLASS : OP_CLASS);
        for (uint64_t word : n.set) Add(OP_SET, word);
        break;
      case Kind::BackRef:
        Add(OP_BACKREF, n.value);
        break;
      case Kind::Group: {
        // The body starts two instructions after the call, past the OP_RETURN. When the body has
        // no alternative left it falls back to that OP_RETURN, which hands the failure on to the
        // choice that was open before the group.
        size_t call = Add(OP_CALL);
        Add(OP_RETURN);
        PatchHere(call);
        EmitBody(n.children);
        break;
      }
      case Kind::MatchGroup: {
        // The old bounds lie under the call's return address. If the body, or anything after it,
        // fails for good, OP_POPGROUP puts them back before the failure travels on, so an
        // abandoned branch does not leave its own bounds behind.
        Add(OP_PUSHGROUP, n.value);
        Add(OP_GROUPSTART, n.value);
        size_t call = Add(OP_CALL);
        Add(OP_POPGROUP, n.value);
        Add(OP_RETURN);
        PatchHere(call);
        EmitBody(n.children);
        Add(OP_GROUPEND, n.value);
        break;
      }
      case Kind::Negation: {
        // Consumes nothing. If the operand fails, control returns behind the call, the position is
        // reset and the jump goes on after the negation. If it matches, the stack is cut to its
        // height before the call, which discards the operand's remaining choices, and OP_RETURN
        // fails into the enclosing one. "!ab" on "ab" thus fails at 0 and matches from 1 to 2.
        const size_t pos = m_memoryCount++, stack = m_memoryCount++;
        Add(OP_STOREPOS, pos);
        Add(OP_STORESTACK, stack);
        size_t call = Add(OP_CALL);
        Add(OP_GETPOS, pos);
        Add(OP_GETSTACK, stack);
        size_t after = Add(OP_JUMP);
        PatchHere(call);
        Emit(n.children.front());
        Add(OP_GETPOS, pos);
        Add(OP_GETSTACK, stack);
        Add(OP_RETURN);
        PatchHere(after);
        break;
      }
      case Kind::Alternation: {
        std::vector<size_t> toEnd;
        // Every operand but the last gets a choice point. An empty tail counts as the last one and
        // needs no code, so the final "try the next" jump simply lands behind the alternation.
        const size_t count = n.children.size() + (n.emptyTail ? 1 : 0);
        for (size_t i = 0; i + 1 < count; ++i) {
          size_t push = Add(OP_PUSHPOS);
          // The operand begins at push + 4, after OP_POPPOS and the jump to the next operand.
          // Those two run only when this operand, or something after the alternation, has failed.
          Add(OP_CALL, push + 4);
          Add(OP_POPPOS);
          size_t toY = Add(OP_JUMP);
          Emit(n.children[i]);
          toEnd.push_back(Add(OP_JUMP));
          PatchHere(toY);
        }
        if (!n.emptyTail) Emit(n.children.back());
        for (size_t at : toEnd) PatchHere(at);
        break;
      }
      case Kind::Repeat:
        EmitRepeat(n.quant, n.children.front());
        break;
    }
  }

 private:
  void EmitBody(const std::vector<SNode>& seq) {
    if (seq.empty())
      Add(OP_NOP);
    else
      EmitSequence(seq);
  }

  void EmitRepeat(Quant q, const SNode& x) {
    switch (q) {
      // X once, then the starred form. Both copies write the same match groups, so the last
      // round's bounds remain: "{a|b}+" on "ab" leaves group 0 at 1 to 2.
      case Quant::Plus:
        Emit(x);
        [[fallthrough]];
      case Quant::Star:
      case Quant::Opt: {
        const size_t slot = m_memoryCount++;
        // Each round pushes the slot, the position and a return address, then tries X; on failure
        // these are undone in reverse and the loop is left. For "a*" alone, the loop starts at 2,
        // "call 9" tries the symbol, "jump 2" at 12 repeats, and the exit at 6 to 8 goes to 13. On
        // "aa" the third round fails at position 2, restores it and matches there.
        size_t top = Add(OP_PUSHMEM, slot);
        Add(OP_STOREPOS, slot);
        Add(OP_PUSHPOS);
        size_t call = Add(OP_CALL);
        Add(OP_POPPOS);
        Add(OP_POPMEM, slot);
        size_t toEnd = Add(OP_JUMP);
        PatchHere(call);
        Emit(x);
        // Backtracks when X ended at the position held in the slot; without this an operand such
        // as a negation would loop until the step budget ran out.
        Add(OP_NOPROGRESS, slot);
        Add(OP_STOREPOS, slot);
        if (q != Quant::Opt) Add(OP_JUMP, top);
        PatchHere(toEnd);
        break;
      }
      case Quant::LazyPlus:
        Emit(x);
        [[fallthrough]];
      case Quant::LazyStar: {
        // The rest of the pattern runs first; when it fails, X starts from
        // the position saved here, not from wherever the rest stopped, and
        // an X that consumed nothing ends the loop (as in the greedy form:
        // a negation or a back reference can match the empty text).
        const size_t slot = m_memoryCount++;
        size_t top = Add(OP_PUSHPOS);
        size_t call = Add(OP_CALL);
        Add(OP_POPPOS);
        Add(OP_STOREPOS, slot);
        Emit(x);
        Add(OP_NOPROGRESS, slot);
        Add(OP_JUMP, top);
        PatchHere(call);
        break;
      }
      case Quant::LazyOpt: {
        Add(OP_PUSHPOS);
        size_t call = Add(OP_CALL);
        Add(OP_POPPOS);
        Emit(x);
        PatchHere(call);
        break;
      }
    }
  }

  std::vector<SInstr>& m_program;
  size_t& m_memoryCount;
};

CMatchContext::CMatchContext(size_t initialStack) {
  try {
    m_stack.resize(initialStack);
  } catch (const std::bad_alloc&) {
    // Grown on demand in Match, which ends with no match if it cannot.
  }
}

int CMatchPattern::Parse(std::string_view pattern, bool caseSensitive) {
  m_program.clear();
  m_nGroupCount = m_nMemoryCount = 0;
  m_bCaseSensitive = caseSensitive;
  m_nErrorPos = 0;
  // A null view is an error, but an empty pattern with a real pointer compiles and matches the
  // empty text at the first position.
  if (!pattern.data()) return m_nLastError = MATCH_ERR_NOPATTERN;
  // An 8-bit pattern ends at its first NUL.
  if (size_t nul = pattern.find('\0'); nul != std::string_view::npos) pattern = pattern.substr(0, nul);
  try {
    // The parser keeps a view into this copy, so it must outlive the parsing. Folding keeps the
    // length, which leaves error positions valid for the caller's pattern.
    std::string folded;
    if (!caseSensitive) {
      folded.assign(pattern);
      for (char& c : folded) c = FoldChar(c);
      pattern = folded;
    }
    size_t start = 0;
    const bool anchored = !pattern.empty() && pattern[0] == '^';
    if (anchored) start = 1;
    size_t groups = 0;
    CParser parser(pattern.substr(start), groups, 0);
    std::vector<SNode> seq;
    // A ")", "]" or "}" at the top ends the pattern; the rest is ignored.
    if (int rc = parser.ParseSequence(seq)) {
      // Counts from the start of the caller's pattern, with the "^" that the parser never saw.
      m_nErrorPos = start + parser.Pos();
      return m_nLastError = rc;
    }
    std::vector<SInstr> program;
    size_t memory = 0;
    CMatchCompiler out(program, memory);
    // The call leaves address 1 at the bottom of the stack, so an attempt with no choices left
    // arrives there: OP_ADVANCE asks Match for the next start, OP_FAIL ends the search after
    // position 0. "a" compiles to "0 call 2; 1 advance; 2 symbol a; 3 match".
    out.Add(OP_CALL, 2);
    out.Add(anchored ? OP_FAIL : OP_ADVANCE);
    out.EmitSequence(seq);
    out.Add(OP_MATCH);
    // The members are filled only after the whole compilation succeeded; on any error the program
    // stays empty and Match returns false.
    m_program = std::move(program);
    m_nGroupCount = groups;
    m_nMemoryCount = memory;
    return m_nLastError = MATCH_OK;
  } catch (const std::bad_alloc&) {
    m_program.clear();
    m_nGroupCount = m_nMemoryCount = 0;
    return m_nLastError = MATCH_ERR_MEMORY;
  }
}

bool CMatchPattern::Match(std::string_view text, CMatchContext& ctx, size_t* outEnd) const {
  ctx.m_bBudgetExhausted = ctx.m_bStackExhausted = false;
  if (m_nLastError != MATCH_OK || m_program.empty() || !text.data()) return false;
  std::string_view subject = text;
  try {
    if (!m_bCaseSensitive) {
      // Folding maps byte to byte, so positions in the copy are positions in
      // the caller's text.
      ctx.m_folded.assign(text);
      for (char& c : ctx.m_folded) c = FoldChar(c);
      subject = ctx.m_folded;
    }
    // Two entries per group, start and end, with npos for a group that has not taken part.
    ctx.m_groups.assign(2 * m_nGroupCount, CMatchContext::npos);
    ctx.m_memory.assign(m_nMemoryCount, CMatchContext::npos);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // One budget for all start positions together, so a long text does not multiply the permitted
  // work.
  uint64_t steps = ctx.m_nStepBudget;
  for (size_t start = 0;;) {
    size_t end = 0;
    switch (RunAttempt(subject, start, ctx, steps, end)) {
      case Outcome::Match:
        ctx.m_nStart = start;
        ctx.m_nEnd = end;
        if (outEnd) *outEnd = end;
        return true;
      case Outcome::Advance:
        // Position 0 is tried even in an empty text; in any other text the end itself is not tried
        // as a start.
        if (++start >= subject.size()) return false;
        break;
      case Outcome::Fail:
      // Both give no match. The two exhausted flags let the caller tell a search that was cut
      // short by a limit; the start and end in the context are written only on success.
      case Outcome::Abort:
        return false;
    }
  }
}

CMatchPattern::Outcome CMatchPattern::RunAttempt(std::string_view text, size_t start, CMatchContext& ctx,
                                                 uint64_t& steps, size_t& end) const {
  const SInstr* const prog = m_program.data();
  const size_t progSize = m_program.size();
  const auto* const t = reinterpret_cast<const unsigned char*>(text.data());
  const size_t len = text.size();
  std::vector<size_t>& stackVec = ctx.m_stack;
  size_t* stack = stackVec.data();
  size_t cap = stackVec.size();
  size_t top = 0;
  size_t* const groups = ctx.m_groups.data();
  size_t* const memory = ctx.m_memory.data();
  size_t pos = start;
  size_t pc = 0;

  // Roughly doubles the stack, from empty to 4, 12, 28 entries, up to the limit, and fails when
  // the limit leaves no room. The resize may move the storage, so the cached pointer and capacity
  // have to be renewed. The context keeps the larger stack for later matches.
  auto grow = [&]() -> bool {
    size_t want = 2 * top + 4;
    if (want > ctx.m_nStackLimit) want = ctx.m_nStackLimit;
    if (want <= top) return false;
    try {
      stackVec.resize(want);
    } catch (const std::bad_alloc&) {
      return false;
    }
    stack = stackVec.data();
    cap = stackVec.size();
    return true;
  };
#define MP_PUSH(v)                     \
  do {                                 \
    if (top == cap && !grow()) {       \
      ctx.m_bStackExhausted = true;    \
      return Outcome::Abort;           \
    }                                  \
    stack[top++] = (v);                \
  } while (0)
#define MP_POP(dst)                   \
  do {                                \
    if (top == 0) return Outcome::Abort; \
    (dst) = stack[--top];             \
  } while (0)
// A break would only leave the macro's own do loop, hence the goto. Only pc is restored here; the
// position is left to the instructions at that address.
#define MP_BACKTRACK()                \
  do {                                \
    MP_POP(pc);                       \
    goto dispatch;                    \
  } while (0)

  for (;;) {
  dispatch:
    // Counts instructions, backtracking included, which bounds patterns whose choices multiply.
    if (steps == 0) {
      ctx.m_bBudgetExhausted = true;
      return Outcome::Abort;
    }
    --steps;
    if (pc >= progSize) return Outcome::Abort;
    const SInstr& in = prog[pc];
    switch (in.op) {
      case OP_NOP:
        ++pc;
        break;
      case OP_GROUPSTART:
        groups[2 * in.arg] = pos;
        ++pc;
        break;
      case OP_GROUPEND:
        groups[2 * in.arg + 1] = pos;
        ++pc;
        break;
      case OP_SYMBOL:
        if (in.arg == 0) {
          // "$": the end of the text, which has no character to step over.
          if (pos != len) MP_BACKTRACK();
        } else {
          if (pos >= len || t[pos] != in.arg) MP_BACKTRACK();
          ++pos;
        }
        ++pc;
        break;
      case OP_ANY:
        if (pos >= len) MP_BACKTRACK();
        ++pos;
        ++pc;
        break;
      case OP_CLASS:
      case OP_NCLASS: {
        // Needs all four set words inside the program before indexing them; the word is picked by
        // the top two bits of the byte, the bit by the lower six. On success pc moves by 5, past
        // those words.
        if (pos >= len || pc + 4 >= progSize) MP_BACKTRACK();
        const unsigned c = t[pos];
        const bool in_set = (prog[pc + 1 + (c >> 6)].arg >> (c & 63)) & 1;
        if (in_set != (in.op == OP_CLASS)) MP_BACKTRACK();
        ++pos;
        pc += 5;
        break;
      }
      case OP_JUMP:
        pc = in.arg;
        break;
      case OP_PUSHPOS:
        MP_PUSH(pos);
        ++pc;
        break;
      case OP_POPPOS:
        MP_POP(pos);
        // Positions read back from the stack or memory are checked so that pos never exceeds len;
        // the subtraction in OP_BACKREF depends on it.
        if (pos > len) return Outcome::Abort;
        ++pc;
        break;
      case OP_CALL:
        MP_PUSH(pc + 1);
        pc = in.arg;
        break;
      case OP_RETURN:
        MP_BACKTRACK();
      case OP_PUSHMEM:
        MP_PUSH(memory[in.arg]);
        ++pc;
        break;
      case OP_POPMEM:
        MP_POP(memory[in.arg]);
        ++pc;
        break;
      case OP_STOREPOS:
        memory[in.arg] = pos;
        ++pc;
        break;
      case OP_STORESTACK:
        memory[in.arg] = top;
        ++pc;
        break;
      case OP_GETPOS:
        pos = memory[in.arg];
        if (pos > len) return Outcome::Abort;
        ++pc;
        break;
      case OP_GETSTACK:
        // The stack may only be cut, never raised to a height whose entries were already popped.
        if (memory[in.arg] > top) return Outcome::Abort;
        top = memory[in.arg];
        ++pc;
        break;
      case OP_NOPROGRESS:
        if (pos == memory[in.arg]) MP_BACKTRACK();
        ++pc;
        break;
      case OP_BACKREF: {
        const size_t gs = groups[2 * in.arg], ge = groups[2 * in.arg + 1];
        // A group that has not matched (or only begun) stands for the empty text.
        if (gs != CMatchContext::npos && ge != CMatchContext::npos && ge > gs) {
          const size_t n = ge - gs;
          // Compares within the subject, which is the folded copy for an insensitive pattern. For
          // "{a+}-\0" on "aa-aa", the group is 0 to 2 and pos is 3, so 2 bytes are compared with
          // the 2 that remain.
          if (n > len - pos || std::memcmp(t + pos, t + gs, n) != 0) MP_BACKTRACK();
          pos += n;
        }
        ++pc;
        break;
      }
      case OP_FAIL:
        return Outcome::Fail;
      case OP_ADVANCE:
        return Outcome::Advance;
      case OP_MATCH:
        // The end is exclusive. Entries still on the stack are simply abandoned, as each attempt
        // starts with top at 0.
        end = pos;
        return Outcome::Match;
      case OP_PUSHGROUP:
        MP_PUSH(groups[2 * in.arg]);
        MP_PUSH(groups[2 * in.arg + 1]);
        ++pc;
        break;
      case OP_POPGROUP:
        // The end comes off first because OP_PUSHGROUP pushed it last.
        MP_POP(groups[2 * in.arg + 1]);
        MP_POP(groups[2 * in.arg]);
        ++pc;
        break;
      default:
        return Outcome::Abort;
    }
  }
#undef MP_PUSH
#undef MP_POP
#undef MP_BACKTRACK
}

namespace {

// Expects a value below 256, since the high digit indexes the table directly. The end-of-text
// symbol therefore shows as "\x00".
void AppendByte(std::string& out, unsigned c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    out += char(c);
  } else {
    static const char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
}

}  // namespace

std::string CMatchPattern::Dump() const {
  std::string out;
  for (size_t i = 0; i < m_program.size(); ++i) {
    const SInstr& in = m_program[i];
    if (!out.empty()) out += "; ";
    out += std::to_string(i);
    out += ' ';
    out += in.op <= OP_SET ? kOpName[in.op] : "?";
    switch (in.op) {
      case OP_SYMBOL:
        out += ' ';
        AppendByte(out, unsigned(in.arg));
        break;
      case OP_CLASS:
      case OP_NCLASS: {
        out += ' ';
        // Tests one byte against the four words behind the class, so the loop below can join
        // neighbours into ranges: "[a-c_]" prints as "class \x5fa-c", in byte order and not as
        // written. Negation shows only in the name "nclass".
        auto has = [&](unsigned b) {
          return i + 4 < m_program.size() && ((m_program[i + 1 + (b >> 6)].arg >> (b & 63)) & 1);
        };
        for (unsigned b = 0; b < 256; ++b) {
          if (!has(b)) continue;
          unsigned e = b;
          while (e + 1 < 256 && has(e + 1)) ++e;
          AppendByte(out, b);
          if (e > b) {
            out += '-';
            AppendByte(out, e);
          }
          b = e;
        }
        // Steps over the set words so that they are not listed as instructions; the printed
        // numbers jump by 5 here and stay equal to the jump targets.
        i += 4;
        break;
      }
      case OP_ANY:
      case OP_PUSHPOS:
      case OP_POPPOS:
      case OP_RETURN:
      case OP_FAIL:
      case OP_ADVANCE:
      case OP_MATCH:
      case OP_NOP:
        break;
      default:
        out += ' ';
        out += std::to_string(in.arg);
        break;
    }
  }
  return out;
}

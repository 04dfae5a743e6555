// Compiler of the match-string dialect: Parse reads the pattern into a tree
// and lays the tree out as instructions for the machine.
#include "engine/matchpattern.h"

#include <new>

#include "engine/matchpattern_internal.h"

using namespace matchpattern_detail;

// Lays a parsed tree out as instructions, allocating memory slots as it goes
// (so the two copies of a "+" operand get their own).
class CMatchCompiler {
 public:
  using SInstr = CMatchPattern::SInstr;
  CMatchCompiler(std::vector<SInstr>& program, size_t& memoryCount)
      : m_program(program), m_memoryCount(memoryCount) {}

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
        size_t call = Add(OP_CALL);
        Add(OP_RETURN);
        PatchHere(call);
        EmitBody(n.children);
        break;
      }
      case Kind::MatchGroup: {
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
        const size_t count = n.children.size() + (n.emptyTail ? 1 : 0);
        for (size_t i = 0; i + 1 < count; ++i) {
          size_t push = Add(OP_PUSHPOS);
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
      case Quant::Plus:
        Emit(x);
        [[fallthrough]];
      case Quant::Star:
      case Quant::Opt: {
        const size_t slot = m_memoryCount++;
        size_t top = Add(OP_PUSHMEM, slot);
        Add(OP_STOREPOS, slot);
        Add(OP_PUSHPOS);
        size_t call = Add(OP_CALL);
        Add(OP_POPPOS);
        Add(OP_POPMEM, slot);
        size_t toEnd = Add(OP_JUMP);
        PatchHere(call);
        Emit(x);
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

 public:
  // Whether folding the text can change what a program does: a test of a
  // lower-case letter, a class that holds a letter in one case only, or a
  // back reference (which compares the text with itself). Without one, every
  // test gives the same answer on a byte and on its folded twin.
  static bool SeesCase(const std::vector<SInstr>& program) {
    for (size_t i = 0; i < program.size(); ++i) {
      const auto& in = program[i];
      if (in.op == OP_SYMBOL && in.arg >= 'a' && in.arg <= 'z') return true;
      if (in.op == OP_BACKREF) return true;
      if (in.op == OP_CLASS || in.op == OP_NCLASS) {
        if (i + 4 >= program.size()) return true;
        auto has = [&](unsigned b) { return (program[i + 1 + (b >> 6)].arg >> (b & 63)) & 1; };
        for (unsigned c = 'A'; c <= 'Z'; ++c)
          if (has(c) != has(c + 32)) return true;
        i += 4;
      }
    }
    return false;
  }

 private:
  std::vector<SInstr>& m_program;
  size_t& m_memoryCount;
};

int CMatchPattern::Parse(std::string_view pattern, bool caseSensitive) {
  m_program.clear();
  m_nGroupCount = m_nMemoryCount = 0;
  m_bCaseSensitive = caseSensitive;
  m_bScanStart = m_bScanRuns = m_bFoldText = false;
  m_nOnlyFirstByte = -1;
  m_nErrorPos = 0;
  if (!pattern.data()) return m_nLastError = MATCH_ERR_NOPATTERN;
  // An 8-bit pattern ends at its first NUL.
  if (size_t nul = pattern.find('\0'); nul != std::string_view::npos) pattern = pattern.substr(0, nul);
  try {
    std::string folded;
    if (!caseSensitive) {
      folded.assign(pattern);
      for (char& c : folded) c = FoldAnsi(c);
      pattern = folded;
    }
    size_t start = 0;
    const bool anchored = !pattern.empty() && pattern[0] == '^';
    if (anchored) start = 1;
    size_t groups = 0;
    std::vector<SNode> seq;
    size_t errorPos = 0;
    if (int rc = ParseTree(pattern.substr(start), groups, seq, &errorPos)) {
      m_nErrorPos = start + errorPos;
      return m_nLastError = rc;
    }
    std::vector<SInstr> program;
    size_t memory = 0;
    CMatchCompiler out(program, memory);
    out.Add(OP_CALL, 2);
    out.Add(anchored ? OP_FAIL : OP_ADVANCE);
    out.EmitSequence(seq);
    out.Add(OP_MATCH);
    m_program = std::move(program);
    m_nGroupCount = groups;
    m_nMemoryCount = memory;
    m_bFoldText = !caseSensitive && CMatchCompiler::SeesCase(m_program);
    // An anchored program ends after its first attempt anyway.
    if (!anchored && FirstByteSet(seq, m_firstBytes)) {
      m_bScanStart = true;
      int count = 0;
      for (unsigned b = 0; b < 256; ++b)
        if ((m_firstBytes[b >> 6] >> (b & 63)) & 1) {
          ++count;
          m_nOnlyFirstByte = int(b);
        }
      if (count != 1) m_nOnlyFirstByte = -1;
      m_bScanRuns = RunHead(seq, m_afterRunBytes);
    }
    return m_nLastError = MATCH_OK;
  } catch (const std::bad_alloc&) {
    m_program.clear();
    m_nGroupCount = m_nMemoryCount = 0;
    return m_nLastError = MATCH_ERR_MEMORY;
  }
}

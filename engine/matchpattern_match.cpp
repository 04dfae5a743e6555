// The backtracking machine of the match-string dialect: Match runs the
// instructions once per start position, except where the pattern's first
// bytes show that the attempt would fail as one already run did; those are
// charged its steps instead (matchpattern_start.cpp). The machine checks
// every stack pop, position and jump, so whatever a program does it cannot
// leave the text or the stack.
#include "engine/matchpattern.h"

#include <array>
#include <cstring>
#include <new>

#include "engine/matchpattern_internal.h"

using namespace matchpattern_detail;

CMatchContext::CMatchContext(size_t initialStack) {
  try {
    m_stack.resize(initialStack);
  } catch (const std::bad_alloc&) {
    // Grown on demand in Match, which ends with no match if it cannot.
  }
}

namespace {

// FoldAnsi over a whole text, eight bytes at a time: a byte below 0x80
// whose low seven bits lie in 'A'..'Z' gains 0x20. No sum carries into the
// next byte, since each stays below 0x100.
void FoldAscii(char* text, size_t len) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t x;
    std::memcpy(&x, text + i, 8);
    const uint64_t low7 = x & (0x7F * kOnes);
    const uint64_t aboveZ = low7 + (0x7F - 'Z') * kOnes;
    const uint64_t fromA = low7 + (0x80 - 'A') * kOnes;
    const uint64_t upper = fromA & ~aboveZ & ~x & (0x80 * kOnes);
    x |= upper >> 2;
    std::memcpy(text + i, &x, 8);
  }
  for (; i < len; ++i) text[i] = FoldAnsi(text[i]);
}

}  // namespace

bool CMatchPattern::Match(std::string_view text, CMatchContext& ctx, size_t* outEnd) const {
  ctx.m_bBudgetExhausted = ctx.m_bStackExhausted = false;
  if (m_nLastError != MATCH_OK || m_program.empty() || !text.data()) return false;
  std::string_view subject = text;
  try {
    if (m_bFoldText) {
      // Folding maps byte to byte, so positions in the copy are positions in
      // the caller's text.
      ctx.m_folded.assign(text);
      FoldAscii(ctx.m_folded.data(), ctx.m_folded.size());
      subject = ctx.m_folded;
    }
    ctx.m_groups.assign(2 * m_nGroupCount, CMatchContext::npos);
    ctx.m_memory.assign(m_nMemoryCount, CMatchContext::npos);
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint64_t steps = ctx.m_nStepBudget;
  const bool scan = m_bScanStart && ctx.m_bCheapStart;
  const bool scanRuns = scan && m_bScanRuns;
  const auto* const bytes = reinterpret_cast<const unsigned char*>(subject.data());
  const size_t len = subject.size();
  // Steps of one attempt at a byte no match begins with; 0 until one has
  // run (matchpattern_start.cpp: they all cost the same).
  uint64_t missCost = 0;
  // Steps of a failed attempt r bytes before the end of a run that nothing
  // can follow, by r; 0 until one has run. Longer runs are always tried.
  constexpr size_t kRunCosts = 32;
  std::array<uint64_t, kRunCosts> runCost{};
  size_t runEnd = 0;  // end of the run holding `start`, while start < runEnd
  for (size_t start = 0;;) {
    if (scan && start < len && !IsFirstByte(bytes[start]) && missCost != 0) {
      const size_t next = NextFirstByte(bytes, start, len);
      const uint64_t skipped = next - start;
      // Trying each of them would have spent the budget on the way.
      if (steps / missCost < skipped) {
        ctx.m_bBudgetExhausted = true;
        return false;
      }
      steps -= skipped * missCost;
      start = next;
      if (start >= len) return false;
    }
    bool miss = false;
    size_t runLength = 0;
    if (scan && start < len) {
      if (!IsFirstByte(bytes[start])) {
        miss = true;
      } else if (scanRuns) {
        if (start >= runEnd) {
          runEnd = start;
          while (runEnd < len && IsFirstByte(bytes[runEnd])) ++runEnd;
        }
        if (runEnd == len || !IsAfterRunByte(bytes[runEnd])) runLength = runEnd - start;
        if (runLength < kRunCosts && runCost[runLength] != 0) {
          if (steps < runCost[runLength]) {
            ctx.m_bBudgetExhausted = true;
            return false;
          }
          steps -= runCost[runLength];
          if (++start >= len) return false;
          continue;
        }
      }
    }
    const uint64_t before = steps;
    size_t end = 0;
    const Outcome outcome = RunAttempt(subject, start, ctx, steps, end);
    if (outcome == Outcome::Advance) {
      if (miss) missCost = before - steps;
      else if (runLength != 0 && runLength < kRunCosts) runCost[runLength] = before - steps;
    }
    switch (outcome) {
      case Outcome::Match:
        ctx.m_nStart = start;
        ctx.m_nEnd = end;
        if (outEnd) *outEnd = end;
        return true;
      case Outcome::Advance:
        if (++start >= subject.size()) return false;
        break;
      case Outcome::Fail:
      case Outcome::Abort:
        return false;
    }
  }
}

size_t CMatchPattern::NextFirstByte(const unsigned char* text, size_t from, size_t len) const {
  if (m_nOnlyFirstByte >= 0) {
    const void* hit = std::memchr(text + from, m_nOnlyFirstByte, len - from);
    return hit ? size_t(static_cast<const unsigned char*>(hit) - text) : len;
  }
  while (from < len && !IsFirstByte(text[from])) ++from;
  return from;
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
#define MP_BACKTRACK()                \
  do {                                \
    MP_POP(pc);                       \
    goto dispatch;                    \
  } while (0)

  for (;;) {
  dispatch:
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
        end = pos;
        return Outcome::Match;
      case OP_PUSHGROUP:
        MP_PUSH(groups[2 * in.arg]);
        MP_PUSH(groups[2 * in.arg + 1]);
        ++pc;
        break;
      case OP_POPGROUP:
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

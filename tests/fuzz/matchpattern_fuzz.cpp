// Match patterns from arbitrary bytes: the first byte chooses the case flag
// and where the pattern ends; the rest is pattern, then text. Parse returns
// one of the result codes, Match stays within the text and the stack, and
// reported bounds and groups lie inside the text. Trying every start
// position gives the same result as skipping those no match can begin at.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/matchpattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool caseSensitive = data[0] & 0x80;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t split = std::min<size_t>(data[0] & 0x7f, rest.size());
  const std::string_view pattern = rest.substr(0, split);
  const std::string_view text = rest.substr(split);

  CMatchPattern p;
  const int rc = p.Parse(pattern, caseSensitive);
  if (rc < 0 || rc > 10 || rc != p.LastError()) __builtin_trap();
  CMatchContext ctx(256);
  // Keep each input quick; the budget itself is what is being exercised.
  ctx.SetStepBudget(200'000);
  size_t end = SIZE_MAX;
  const bool hit = p.Match(text, ctx, &end);
  if (hit) {
    if (rc != MATCH_OK) __builtin_trap();
    if (ctx.m_nStart > ctx.m_nEnd || ctx.m_nEnd > text.size() || end != ctx.m_nEnd) __builtin_trap();
    if (ctx.m_nStart >= text.size() && !text.empty()) __builtin_trap();
    for (size_t g = 0; g < ctx.GroupCount(); ++g) {
      const size_t s = ctx.GroupStart(g), e = ctx.GroupEnd(g);
      if (s != CMatchContext::npos && s > text.size()) __builtin_trap();
      if (e != CMatchContext::npos && e > text.size()) __builtin_trap();
    }
  } else if (end != SIZE_MAX) {
    __builtin_trap();
  }
  CMatchContext every(256);
  every.SetStepBudget(200'000);
  every.SetCheapStart(false);
  if (p.Match(text, every) != hit || every.BudgetExhausted() != ctx.BudgetExhausted() ||
      every.StackExhausted() != ctx.StackExhausted())
    __builtin_trap();
  if (hit) {
    if (every.m_nStart != ctx.m_nStart || every.m_nEnd != ctx.m_nEnd) __builtin_trap();
    for (size_t g = 0; g < ctx.GroupCount(); ++g)
      if (every.GroupStart(g) != ctx.GroupStart(g) || every.GroupEnd(g) != ctx.GroupEnd(g)) __builtin_trap();
  }
  (void)p.Dump();
  return 0;
}

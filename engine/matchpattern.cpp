// Compiler and backtracking machine of the match-string dialect.
#include "engine/matchpattern.h"

CMatchContext::CMatchContext(size_t initialStack) : m_stack(initialStack) {}

int CMatchPattern::Parse(std::string_view pattern, bool caseSensitive) {
  m_program.clear();
  m_nGroupCount = m_nMemoryCount = 0;
  m_bCaseSensitive = caseSensitive;
  m_nLastError = pattern.data() ? MATCH_ERR_MEMORY : MATCH_ERR_NOPATTERN;
  return m_nLastError;
}

bool CMatchPattern::Match(std::string_view, CMatchContext&, size_t*) const { return false; }

std::string CMatchPattern::Dump() const { return {}; }

CMatchPattern::Outcome CMatchPattern::RunAttempt(std::string_view, size_t, CMatchContext&, uint64_t&) const {
  return Outcome::Abort;
}

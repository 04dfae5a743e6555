// Base defaults of the manager operations and the matching engine: which
// rules an event's values meet, their counts, and the firing.
#include "engine/triggermgr.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "engine/command.h"
#include "engine/journalentry.h"
#include "engine/matchpattern.h"
#include "log/activitylog.h"
#include "platform/textconv.h"
#include "platform/wformat.h"

namespace {

// Plain match strings are compared over at most this many characters.
constexpr size_t kPlainCompareLimit = 260;

// The plain comparison without widening the match string first: an ASCII
// match string (the usual case) is compared as it stands; anything else goes
// through the full conversion.
bool PlainEquals(const std::string& field, const std::wstring& value) {
  const size_t n = std::min(field.size(), kPlainCompareLimit);
  size_t i = 0;
  for (; i < n; ++i) {
    const unsigned char b = static_cast<unsigned char>(field[i]);
    if (b >= 0x80) return WideCompareNoCase(Utf8ToWide(field), value, kPlainCompareLimit) == 0;
    if (i >= value.size() || FoldAnsi(char(b)) != FoldWide(value[i])) return false;
  }
  // All of the compared part of the field was ASCII, one character a byte.
  return std::min(value.size(), kPlainCompareLimit) == n;
}

}  // namespace

class CPatternCache {
 public:
  static constexpr size_t kNoSlot = SIZE_MAX;

  // The pattern compiled from this match string, without regard to case.
  // A slot (rule index and match position of the visit) finds it without a
  // lookup while that place keeps the same string.
  const CMatchPattern& Get(const std::string& source, size_t slot) {
    if (slot == kNoSlot) return Lookup(source);
    if (slot >= m_slots.size()) m_slots.resize(slot + 1);
    CSlot& s = m_slots[slot];
    if (!s.pattern || s.source != source) {
      s.source = source;
      s.pattern = std::make_unique<CMatchPattern>();
      s.pattern->Parse(source, false);
    }
    return *s.pattern;
  }
  // Slots of rules that are no longer in the list.
  void Trim(size_t ruleCount) {
    if (m_slots.size() > ruleCount * kSlotsPerRule) m_slots.resize(ruleCount * kSlotsPerRule);
  }
  CMatchContext& Context() { return m_context; }

  static constexpr size_t kSlotsPerRule = 5;

 private:
  const CMatchPattern& Lookup(const std::string& source) {
    auto it = m_patterns.find(source);
    if (it != m_patterns.end()) return it->second;
    // A bound keeps a long-running instance from collecting every string it
    // was ever asked about.
    if (m_patterns.size() >= kMaxPatterns) m_patterns.clear();
    CMatchPattern& p = m_patterns[source];
    p.Parse(source, false);
    return p;
  }

  struct CSlot {
    std::string source;
    std::unique_ptr<CMatchPattern> pattern;
  };
  static constexpr size_t kMaxPatterns = 4096;
  std::vector<CSlot> m_slots;
  std::unordered_map<std::string, CMatchPattern> m_patterns;
  CMatchContext m_context{256};
};

CTriggerMgr::CTriggerMgr(COrvaneCore* pApp, const CFiringLine* firing)
    : m_pApp(pApp), m_pFiring(firing), m_patterns(std::make_unique<CPatternCache>()) {}
CTriggerMgr::~CTriggerMgr() = default;

namespace {

std::wstring_view ValueAt(const CEventValues& values, size_t i) {
  return i < values.size() && values[i] ? std::wstring_view(*values[i]) : std::wstring_view();
}

const wchar_t* EventWord(const CFiringLine& line, int which) {
  const size_t n = line.words.size();
  return which >= 0 && size_t(which) < n && line.words[size_t(which)] ? line.words[size_t(which)] : line.otherWord;
}

}  // namespace

bool CTriggerMgr::ReportFiring(const CTriggerRule& rule, int eventCode, const CEventValues& values,
                               const CExpandedCommand& command) {
  if (!m_pFiring) return false;
  const CFiringLine& line = *m_pFiring;
  std::vector<WFormatArg> args;
  for (int arg : line.args) {
    if (arg == CFiringLine::kEventWord)
      args.emplace_back(std::wstring_view(EventWord(line, line.wordByType ? rule.m_nType : eventCode)));
    else if (arg >= 0)
      args.emplace_back(ValueAt(values, size_t(arg)));
  }
  const std::wstring what = WFormatArgs(line.text, args);
  const std::wstring stamp = FormatLogTimestamp();
  const int pid = static_cast<int>(getpid());
  LogLine(L"INFO\t%s\t%d\t%s", stamp, pid, what);
  SetNotifyText(L"INFO %s %s", line.timeOfDay ? FormatTimeOfDay() : stamp, what);
  LogLine(L"INFO\t%s\t%d\tExecuting: %s", stamp, pid, command.m_strLine);
  return true;
}

namespace {

// The values as UTF-8, converted once per event and only where a pattern
// needs them.
class CNarrowValues {
 public:
  explicit CNarrowValues(const CEventValues& values) : m_values(values), m_narrow(values.size()) {}
  const std::string& At(size_t i) {
    static const std::string kEmpty;
    if (i >= m_values.size() || !m_values[i]) return kEmpty;
    if (!m_narrow[i]) m_narrow[i] = WideToUtf8(*m_values[i]);
    return *m_narrow[i];
  }

 private:
  const CEventValues& m_values;
  std::vector<std::optional<std::string>> m_narrow;
};

bool MatchRuleWith(const COrvaneCore& app, CPatternCache& patterns, size_t ruleIndex, const CTriggerRule& rule,
                   int eventCode, const CEventValues& values, int matchCount, CNarrowValues& narrow) {
  if (rule.m_bAllUsers ? !app.m_bAllUsersHandler : !app.m_bPerUserRules) return false;
  if (rule.m_nType != eventCode) return false;
  static const std::wstring kEmpty;
  const size_t n = matchCount < 0 ? 0 : std::min(size_t(matchCount), rule.m_strField.size());
  const bool byId = rule.m_nKind == KIND_USBDEVICE && (rule.m_nOption & OPT_USB_BY_ID);
  for (size_t i = 0; i < n; ++i) {
    const std::string& field = rule.m_strField[i];
    if (field.empty()) continue;
    const size_t at = byId ? i + 1 : i;
    if (i < 5 && (rule.m_nOption & (OPT_REGEX_BASE << i))) {
      // A pattern that does not compile never matches; a property the
      // event lacks is the empty text.
      const size_t slot = ruleIndex == CPatternCache::kNoSlot ? CPatternCache::kNoSlot
                                                               : ruleIndex * CPatternCache::kSlotsPerRule + i;
      const CMatchPattern& pattern = patterns.Get(field, slot);
      if (pattern.LastError() != MATCH_OK || !pattern.Match(narrow.At(at), patterns.Context())) return false;
    } else {
      const std::wstring& value = at < values.size() && values[at] ? *values[at] : kEmpty;
      if (!PlainEquals(field, value)) return false;
    }
  }
  return true;
}

}  // namespace

bool CTriggerMgr::MatchAndFire(int eventCode, int kind, const wchar_t* const* placeholders,
                               const CEventValues& values, int matchCount, const CEventValues* alsoMatch) {
  bool fired = false;
  CRuleList& rules = m_pApp->m_rules;
  CNarrowValues narrow(values);
  std::optional<CNarrowValues> alsoNarrow;
  if (alsoMatch) alsoNarrow.emplace(*alsoMatch);
  // By index: the list is not expected to change during the visit, and an
  // index stays valid even if it did.
  for (size_t i = 0; i < rules.size(); ++i) {
    CTriggerRule& rule = *rules[i];
    if (rule.m_nKind != kind || rule.m_bDeleted) continue;
    if (!MatchRuleWith(*m_pApp, *m_patterns, i, rule, eventCode, values, matchCount, narrow) &&
        !(alsoMatch && MatchRuleWith(*m_pApp, *m_patterns, i, rule, eventCode, *alsoMatch, matchCount, *alsoNarrow)))
      continue;
    if (++rule.m_nHits < rule.m_nTriggerCount) continue;
    rule.m_nHits = 0;
    fired = true;
    FireRule(rule, eventCode, placeholders, values);
  }
  m_patterns->Trim(rules.size());
  return fired;
}

bool CTriggerMgr::MatchRule(CTriggerRule& rule, int eventCode, const CEventValues& values, int matchCount) {
  CNarrowValues narrow(values);
  return MatchRuleWith(*m_pApp, *m_patterns, CPatternCache::kNoSlot, rule, eventCode, values, matchCount, narrow);
}

void CTriggerMgr::FireRule(const CTriggerRule& rule, int eventCode, const wchar_t* const* placeholders,
                           const CEventValues& values) {
  CExpandedCommand command = BuildCommand(rule.m_strCommand, placeholders, values);
  command.m_strRule = RuleLabel(rule);
  const CCommandStart start = StartCommand(command, m_pApp->m_reaper);
  FinishCommand(start, m_pApp->m_reaper);
  ReportFired(rule, eventCode, placeholders, values, command, start.m_pid);
}

void CTriggerMgr::ReportFired(const CTriggerRule& rule, int eventCode, const wchar_t* const* placeholders,
                              const CEventValues& values, const CExpandedCommand& command, pid_t commandPid) {
  CTriggerMgr* mgr = m_pApp->Manager(rule.m_nKind);
  if (!mgr) return;
  if (!LogToJournal()) {
    mgr->ReportFiring(rule, eventCode, values, command);
    return;
  }
  CJournalNextLine entry(FiringJournalEntry(rule, placeholders, values, command, commandPid));
  mgr->ReportFiring(rule, eventCode, values, command);
}

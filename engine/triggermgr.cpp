// Base defaults of the manager operations and the matching engine: which
// rules an event's values meet, their counts, and the firing.
#include "engine/triggermgr.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "engine/command.h"
#include "platform/textconv.h"

namespace {

// Plain match strings are compared over at most this many characters.
constexpr size_t kPlainCompareLimit = 260;

}  // namespace

class CPatternCache {
 public:
};

CTriggerMgr::CTriggerMgr(COrvaneCore* pApp) : m_pApp(pApp), m_patterns(std::make_unique<CPatternCache>()) {}
CTriggerMgr::~CTriggerMgr() = default;

bool CTriggerMgr::LoadRules(CIniFile&, int, int) { return true; }
bool CTriggerMgr::LoadRuleKeys(CIniFile&, int, int, const char* const*, int, int) { return true; }
bool CTriggerMgr::SaveRules(CIniFile&, int, int) { return true; }
bool CTriggerMgr::SaveRuleKeys(CIniFile&, int, int, const char* const*, int) { return true; }
bool CTriggerMgr::ReportFiring(const CTriggerRule&, int, const CEventValues&, const CExpandedCommand&) {
  return false;
}

bool CTriggerMgr::MatchAndFire(int eventCode, int kind, const wchar_t* const* placeholders,
                               const CEventValues& values, int matchCount) {
  bool fired = false;
  CRuleList& rules = m_pApp->m_rules;
  // By index: the list is not expected to change during the visit, and an
  // index stays valid even if it did.
  for (size_t i = 0; i < rules.size(); ++i) {
    CTriggerRule& rule = *rules[i];
    if (rule.m_nKind != kind || rule.m_bDeleted || !MatchRule(rule, eventCode, values, matchCount)) continue;
    if (++rule.m_nHits < rule.m_nTriggerCount) continue;
    rule.m_nHits = 0;
    fired = true;
    FireRule(rule, eventCode, placeholders, values);
  }
  return fired;
}

bool CTriggerMgr::MatchRule(CTriggerRule& rule, int eventCode, const CEventValues& values, int matchCount) {
  if (rule.m_bAllUsers ? !m_pApp->m_bAllUsersHandler : !m_pApp->m_bPerUserRules) return false;
  if (rule.m_nType != eventCode) return false;
  static const std::wstring kEmpty;
  const size_t n = matchCount < 0 ? 0 : std::min(size_t(matchCount), rule.m_strField.size());
  const bool byId = rule.m_nKind == KIND_USBDEVICE && (rule.m_nOption & OPT_USB_BY_ID);
  for (size_t i = 0; i < n; ++i) {
    const std::string& field = rule.m_strField[i];
    if (field.empty()) continue;
    const size_t at = byId ? i + 1 : i;
    // A property the event lacks is compared as the empty string.
    const std::wstring& value = at < values.size() && values[at] ? *values[at] : kEmpty;
    if (rule.m_nOption & (OPT_REGEX_BASE << i)) {
      return false;
    } else if (WideCompareNoCase(Utf8ToWide(field), value, kPlainCompareLimit) != 0) {
      return false;
    }
  }
  return true;
}

void CTriggerMgr::FireRule(const CTriggerRule& rule, int eventCode, const wchar_t* const* placeholders,
                           const CEventValues& values) {
  const CExpandedCommand command = BuildCommand(rule.m_strCommand, placeholders, values);
  RunCommand(command, m_reaper);
  if (CTriggerMgr* mgr = m_pApp->Manager(rule.m_nKind)) mgr->ReportFiring(rule, eventCode, values, command);
}

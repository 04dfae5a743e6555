// The kind table.
#include "engine/triggerrule.h"

// Indexed by m_nKind, so the order must follow TriggerKind: entry 3 is FOLDER because KIND_FOLDER
// is 3.
const char* const KindSectionName[kKindCount] = {"WLAN", "PROCESS", "USBDEVICE", "FOLDER", "EVENTLOG", "SERVICE"};

CRecentPaths::CRecentPaths(const CRecentPaths& other) : m_ticks(other.m_ticks) {
  for (const COrder& o : other.m_order) {
    const auto it = m_ticks.find(*o.key);
    if (it != m_ticks.end()) m_order.push_back({&it->first, o.tick, o.seq});
  }
  m_nextSeq = other.m_nextSeq;
}

CRecentPaths& CRecentPaths::operator=(const CRecentPaths& other) {
  // Copies into a temporary, then moves it in: the moved map keeps its nodes, so the order's key
  // pointers stay valid. Copying member by member would leave them pointing into other.
  if (this != &other) *this = CRecentPaths(other);
  return *this;
}

bool CRecentPaths::Fresh(const std::wstring& path, uint32_t now, uint32_t windowMs, int operation,
                         bool foldModify) {
  while (!m_order.empty()) {
    const COrder o = m_order.front();
    // Both differences are unsigned, so a wrapped count still works: now 5 and tick 0xFFFFFFFB are
    // 10 apart.
    if (now - o.tick <= windowMs || o.tick - now <= windowMs) break;
    m_order.pop_front();
    // Its path's current entry is the last one made for it, so once that
    // goes no other entry points at the key.
    const auto it = m_ticks.find(*o.key);
    if (it != m_ticks.end() && &it->first == o.key && it->second.seq == o.seq) m_ticks.erase(it);
  }
  const uint64_t seq = m_nextSeq++;
  const auto [it, inserted] = m_ticks.try_emplace(path, CRecent{now, operation, seq});
  if (!inserted) {
    auto adds = [foldModify](int op) { return op == OPT_FOLDER_ADD || (foldModify && op == OPT_FOLDER_MODIFY); };
    const bool sameChange = operation == it->second.operation || (foldModify && adds(it->second.operation));
    // A repeat leaves the stored tick alone, so the window runs from the last accepted event: with
    // a window of 1000, additions at 0, 600 and 1100 are fresh, repeat, fresh.
    if (adds(operation) && sameChange && now - it->second.tick < windowMs) return false;
    it->second = CRecent{now, operation, seq};
  }
  m_order.push_back({&it->first, now, seq});
  return true;
}

std::string RuleLabel(const CTriggerRule& rule) {
  // A kind outside the table is labelled as kind 0 instead of indexing past its end.
  const int kind = rule.m_nKind >= 0 && rule.m_nKind < kKindCount ? rule.m_nKind : 0;
  return std::string("[") + KindSectionName[kind] + "] " + std::to_string(rule.m_nNumber) +
         (rule.m_bAllUsers ? " (all users)" : "");
}

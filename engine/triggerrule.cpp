// The kind table.
#include "engine/triggerrule.h"

const char* const KindSectionName[kKindCount] = {"WLAN", "PROCESS", "USBDEVICE", "FOLDER", "EVENTLOG", "SERVICE"};

CRecentPaths::CRecentPaths(const CRecentPaths& other) : m_ticks(other.m_ticks) {
  for (const auto& [key, tick] : other.m_order) {
    const auto it = m_ticks.find(*key);
    if (it != m_ticks.end()) m_order.emplace_back(&it->first, tick);
  }
}

CRecentPaths& CRecentPaths::operator=(const CRecentPaths& other) {
  if (this != &other) *this = CRecentPaths(other);
  return *this;
}

bool CRecentPaths::Fresh(const std::wstring& path, uint32_t now, uint32_t windowMs) {
  while (!m_order.empty()) {
    const auto [key, tick] = m_order.front();
    if (now - tick <= windowMs || tick - now <= windowMs) break;
    m_order.pop_front();
    // Its path's current entry is the last one made for it, so once that
    // goes no other entry points at the key.
    const auto it = m_ticks.find(*key);
    if (it != m_ticks.end() && &it->first == key && it->second == tick) m_ticks.erase(it);
  }
  const auto [it, inserted] = m_ticks.try_emplace(path, now);
  if (!inserted) {
    if (now - it->second < windowMs) return false;
    it->second = now;
  }
  m_order.emplace_back(&it->first, now);
  return true;
}

std::string RuleLabel(const CTriggerRule& rule) {
  const int kind = rule.m_nKind >= 0 && rule.m_nKind < kKindCount ? rule.m_nKind : 0;
  return std::string("[") + KindSectionName[kind] + "] " + std::to_string(rule.m_nNumber) +
         (rule.m_bAllUsers ? " (all users)" : "");
}

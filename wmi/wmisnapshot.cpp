// Snapshots of a class, built from an enumeration or moved on by changes.
#include "wmi/wmisnapshot.h"

CWmiSnapshot::CWmiSnapshot(std::vector<CWmiObjectRef> objects, const std::vector<std::wstring>& keys)
    : m_objects(std::move(objects)) {
  m_keys.reserve(m_objects.size());
  m_index.reserve(m_objects.size());
  // An instance whose key an earlier one holds is not taken: with both, a
  // walk would report the key twice, and a lookup would see only the first,
  // so the second's coming and going would never show.
  size_t to = 0;
  for (size_t i = 0; i < m_objects.size(); ++i) {
    std::wstring key = WmiInstanceKey(*m_objects[i], keys);
    if (!m_index.emplace(key, to).second) {
      ++m_refused;
      continue;
    }
    if (to != i) m_objects[to] = std::move(m_objects[i]);
    m_keys.push_back(std::move(key));
    ++to;
  }
  m_objects.resize(to);
}

const CWmiObjectRef* CWmiSnapshot::Find(const std::wstring& key) const {
  auto it = m_index.find(key);
  return it == m_index.end() ? nullptr : &m_objects[it->second];
}

std::vector<CWmiSnapshot::CDiff> CWmiSnapshot::Apply(const std::vector<CWmiChange>& changes,
                                                     const std::vector<std::wstring>& keys) {
  std::vector<CDiff> diffs;
  for (const CWmiChange& c : changes) {
    std::wstring key;
    if (c.instance) {
      key = WmiInstanceKey(*c.instance, keys);
    } else {
      // Gone: its key as an instance with that key property would give it.
      CWmiObject probe;
      if (!keys.empty()) probe.Put(keys.front(), CWmiValue(c.keyText));
      key = WmiInstanceKey(probe, keys);
    }
    auto it = m_index.find(key);
    CWmiObjectRef before = it == m_index.end() ? nullptr : m_objects[it->second];
    if (before == c.instance || (before && c.instance && *before == *c.instance)) continue;
    diffs.push_back(CDiff{before, c.instance});
    if (!before) {
      m_index.emplace(key, m_objects.size());
      m_objects.push_back(c.instance);
      m_keys.push_back(std::move(key));
    } else if (!c.instance) {
      m_objects[it->second] = nullptr;
      m_keys[it->second].clear();
      m_index.erase(it);
      ++m_removed;
    } else {
      m_objects[it->second] = c.instance;
    }
  }
  Compact();
  return diffs;
}

void CWmiSnapshot::Compact() {
  // Holes are closed once they are half, so that walking the snapshot stays
  // in proportion to what it holds.
  if (m_removed < 64 || m_removed * 2 < m_objects.size()) return;
  size_t to = 0;
  for (size_t i = 0; i < m_objects.size(); ++i) {
    if (!m_objects[i]) continue;
    if (to != i) {
      m_objects[to] = std::move(m_objects[i]);
      m_keys[to] = std::move(m_keys[i]);
      m_index[m_keys[to]] = to;
    }
    ++to;
  }
  m_objects.resize(to);
  m_keys.resize(to);
  m_removed = 0;
}

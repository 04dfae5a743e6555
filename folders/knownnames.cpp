// The watcher's memory of a directory, and its comparison with a rescan.
#include "folders/knownnames.h"

#include <algorithm>
#include <functional>

namespace {

constexpr size_t kMinSlots = 8;
// A length byte of this value is followed by four bytes of length (names
// longer than a file system's limit, which only a caller can make up).
constexpr unsigned char kLongName = 0xFF;

bool Crowded(size_t entries, size_t slots) { return (entries + 1) * 4 > slots * 3; }

// A capacity half as large again, with room for `more` at least: doubling
// would leave a large tree's directories a third empty on average.
size_t Grown(size_t capacity, size_t more) { return std::max(capacity + more, capacity + capacity / 2 + 4); }

size_t StoredSize(size_t length) { return (length < kLongName ? 1 : 5) + length; }

}  // namespace

uint64_t CKnownNames::Hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

std::string_view CKnownNames::NameOf(uint32_t entry) const {
  const size_t at = m_values[entry].nameAt;
  const unsigned char head = static_cast<unsigned char>(m_names[at]);
  if (head != kLongName) return std::string_view(m_names).substr(at + 1, head);
  uint32_t length = 0;
  for (size_t i = 0; i < 4; ++i) length |= uint32_t(static_cast<unsigned char>(m_names[at + 1 + i])) << (8 * i);
  return std::string_view(m_names).substr(at + 5, length);
}

size_t CKnownNames::SlotOf(std::string_view name) const {
  const size_t mask = m_slots.size() - 1;
  for (size_t i = Hash(name) & mask;; i = (i + 1) & mask)
    if (!m_slots[i] || NameOf(m_slots[i] - 1) == name) return i;
}

size_t CKnownNames::SlotOfEntry(uint32_t entry) const {
  const size_t mask = m_slots.size() - 1;
  for (size_t i = Hash(NameOf(entry)) & mask;; i = (i + 1) & mask)
    if (m_slots[i] == entry + 1) return i;
}

void CKnownNames::Rehash(size_t slots) {
  m_slots.assign(slots, 0);
  m_slots.shrink_to_fit();
  const size_t mask = slots - 1;
  for (uint32_t e = 0; e < m_values.size(); ++e) {
    size_t i = Hash(NameOf(e)) & mask;
    while (m_slots[i]) i = (i + 1) & mask;
    m_slots[i] = e + 1;
  }
}

void CKnownNames::CompactNames() {
  std::string names;
  names.reserve(m_names.size() - m_nDeadBytes);
  for (uint32_t e = 0; e < m_values.size(); ++e) {
    const size_t stored = StoredSize(NameOf(e).size());
    names.append(m_names, m_values[e].nameAt, stored);
    m_values[e].nameAt = static_cast<uint32_t>(names.size() - stored);
  }
  m_names = std::move(names);
  m_nDeadBytes = 0;
}

void CKnownNames::Set(const std::string& name, uint64_t stamp, bool isDir, bool reported) {
  if (!m_slots.empty()) {
    const size_t slot = SlotOf(name);
    if (m_slots[slot]) {
      CKnownName& v = m_values[m_slots[slot] - 1];
      v.stamp = stamp;
      v.isDir = isDir;
      v.reported = reported;
      return;
    }
  }
  const uint32_t entry = static_cast<uint32_t>(m_values.size());
  if (m_values.size() == m_values.capacity()) m_values.reserve(Grown(m_values.capacity(), 1));
  m_values.push_back(CKnownName{stamp, isDir, reported, static_cast<uint32_t>(m_names.size())});
  const size_t stored = StoredSize(name.size());
  if (m_names.size() + stored > m_names.capacity()) m_names.reserve(Grown(m_names.capacity(), stored));
  if (name.size() < kLongName) {
    m_names.push_back(static_cast<char>(name.size()));
  } else {
    m_names.push_back(static_cast<char>(kLongName));
    for (size_t i = 0; i < 4; ++i) m_names.push_back(static_cast<char>((name.size() >> (8 * i)) & 0xFF));
  }
  m_names.append(name);
  if (m_slots.empty() || Crowded(entry, m_slots.size())) {
    Rehash(m_slots.empty() ? kMinSlots : m_slots.size() * 2);
  } else {
    m_slots[SlotOf(name)] = entry + 1;
  }
}

bool CKnownNames::Erase(const std::string& name) {
  if (m_slots.empty()) return false;
  size_t hole = SlotOf(name);
  if (!m_slots[hole]) return false;
  const uint32_t entry = m_slots[hole] - 1;
  // Backward shift: each later name of the run moves into the hole unless
  // its home slot lies between the hole and where it is.
  const size_t mask = m_slots.size() - 1;
  for (size_t j = (hole + 1) & mask; m_slots[j]; j = (j + 1) & mask) {
    const size_t home = Hash(NameOf(m_slots[j] - 1)) & mask;
    const bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    m_slots[hole] = m_slots[j];
    hole = j;
  }
  m_slots[hole] = 0;
  m_nDeadBytes += StoredSize(name.size());
  // The last entry takes the erased one's place.
  const uint32_t last = static_cast<uint32_t>(m_values.size() - 1);
  if (entry != last) {
    m_slots[SlotOfEntry(last)] = entry + 1;
    m_values[entry] = m_values[last];
  }
  m_values.pop_back();
  if (m_values.empty()) {
    // An emptied directory holds nothing (a string moved from keeps its buffer).
    std::vector<CKnownName>().swap(m_values);
    std::string().swap(m_names);
    std::vector<uint32_t>().swap(m_slots);
    m_nDeadBytes = 0;
    return true;
  }
  if (m_slots.size() > kMinSlots && m_values.size() * 8 < m_slots.size()) Rehash(m_slots.size() / 2);
  if (m_nDeadBytes > 64 && m_nDeadBytes * 2 > m_names.size()) CompactNames();
  return true;
}

const CKnownName* CKnownNames::Find(const std::string& name) const {
  if (m_slots.empty()) return nullptr;
  const uint32_t slot = m_slots[SlotOf(name)];
  return slot ? &m_values[slot - 1] : nullptr;
}

size_t CKnownNames::MemoryBytes() const {
  // A short buffer of names lives inside the string itself.
  const char* self = reinterpret_cast<const char*>(this);
  const bool inside = m_names.data() >= self && m_names.data() < self + sizeof(*this);
  return sizeof(*this) + m_values.capacity() * sizeof(CKnownName) + (inside ? 0 : m_names.capacity() + 1) +
         m_slots.capacity() * sizeof(uint32_t);
}

std::vector<std::string> CKnownNames::Directories() const {
  std::vector<std::string> dirs;
  for (uint32_t e = 0; e < m_values.size(); ++e)
    if (m_values[e].isDir) dirs.emplace_back(NameOf(e));
  return dirs;
}

CNameDiff CKnownNames::Resync(const std::vector<CDirStamp>& now) {
  CNameDiff diff;
  CKnownNames next;
  for (const CDirStamp& n : now) {
    const CKnownName* was = Find(n.name);
    if (!was) {
      diff.added.push_back(n);
    } else if (was->isDir != n.isDir) {
      diff.removed.emplace_back(n.name, was->isDir);
      diff.added.push_back(n);
    } else if (was->stamp != n.stamp && !n.isDir) {
      diff.modified.push_back(n);
    }
    if (was) Erase(n.name);
    next.Set(n.name, n.stamp, n.isDir, true);
  }
  for (uint32_t e = 0; e < m_values.size(); ++e) diff.removed.emplace_back(std::string(NameOf(e)), m_values[e].isDir);
  *this = std::move(next);
  return diff;
}

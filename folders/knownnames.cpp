// The watcher's memory of a directory, and its comparison with a rescan.
#include "folders/knownnames.h"

size_t CKnownNames::MemoryBytes() const {
  // A node holds the key, the value and a link; the table a pointer per bucket.
  size_t bytes = m_names.bucket_count() * sizeof(void*);
  for (const auto& [name, known] : m_names) {
    bytes += sizeof(std::pair<const std::string, CKnownName>) + sizeof(void*) + sizeof(size_t);
    if (name.capacity() > 15) bytes += name.capacity() + 1;
  }
  return bytes;
}

std::vector<std::string> CKnownNames::Directories() const {
  std::vector<std::string> dirs;
  for (const auto& [name, known] : m_names)
    if (known.isDir) dirs.push_back(name);
  return dirs;
}

CNameDiff CKnownNames::Resync(const std::vector<CDirStamp>& now) {
  CNameDiff diff;
  std::unordered_map<std::string, CKnownName> next;
  next.reserve(now.size());
  for (const CDirStamp& n : now) {
    auto it = m_names.find(n.name);
    if (it == m_names.end()) {
      diff.added.push_back(n);
    } else if (it->second.isDir != n.isDir) {
      diff.removed.emplace_back(n.name, it->second.isDir);
      diff.added.push_back(n);
    } else if (it->second.stamp != n.stamp && !n.isDir) {
      diff.modified.push_back(n);
    }
    if (it != m_names.end()) m_names.erase(it);
    next[n.name] = CKnownName{n.stamp, n.isDir, true};
  }
  for (const auto& [name, known] : m_names) diff.removed.emplace_back(name, known.isDir);
  m_names = std::move(next);
  return diff;
}

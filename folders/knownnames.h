// CKnownNames: what the directory watcher last knew of one watched
// directory: each name with its kind and change stamp. The worker keeps it
// up to date from the changes it delivers, so that after the kernel's queue
// overflows a rescan can report exactly what changed while records were
// lost: names that appeared or went, and files whose stamp moved, and
// nothing that the queue did deliver.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fileinfo.h"

struct CKnownName {
  uint64_t stamp = 0;
  bool isDir = false;
  // Reported to the handlers (by a change or a rescan), as opposed to found
  // by the listing made when the watch started.
  bool reported = false;
};

struct CNameDiff {
  std::vector<CDirStamp> added;
  std::vector<std::pair<std::string, bool>> removed;  // name, was a directory
  std::vector<CDirStamp> modified;
};

class CKnownNames {
 public:
  void Set(const std::string& name, uint64_t stamp, bool isDir, bool reported) {
    m_names[name] = CKnownName{stamp, isDir, reported};
  }
  bool Erase(const std::string& name) { return m_names.erase(name) > 0; }
  const CKnownName* Find(const std::string& name) const {
    auto it = m_names.find(name);
    return it == m_names.end() ? nullptr : &it->second;
  }
  size_t Size() const { return m_names.size(); }
  // Bytes held, for the figures of what the watcher remembers.
  size_t MemoryBytes() const;
  // Every known directory name, for following a removed subtree.
  std::vector<std::string> Directories() const;

  // What differs between the known names and a listing made now; a name
  // that changed between file and directory is removed and added. The
  // known names become the listing, all marked reported.
  CNameDiff Resync(const std::vector<CDirStamp>& now);

 private:
  std::unordered_map<std::string, CKnownName> m_names;
};

// CKnownNames: what the directory watcher last knew of one watched
// directory: each name with its kind and change stamp. The worker keeps it
// up to date from the changes it delivers, so that after the kernel's queue
// overflows a rescan can report exactly what changed while records were
// lost: names that appeared or went, and files whose stamp moved, and
// nothing that the queue did deliver.
//
// A watcher of a large tree holds one of these per directory and a name per
// file, so it is laid out for size: the names side by side in one buffer
// (a length byte, then the bytes), the values in one array, and an
// open-addressed table of 32-bit entry numbers; the arrays grow by half.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileinfo.h"

struct CKnownName {
  uint64_t stamp = 0;
  bool isDir = false;
  // Reported to the handlers (by a change or a rescan), as opposed to found
  // by the listing made when the watch started.
  bool reported = false;
  // Where CKnownNames keeps the name (in the value's padding).
  uint32_t nameAt = 0;
};

struct CNameDiff {
  std::vector<CDirStamp> added;
  std::vector<std::pair<std::string, bool>> removed;  // name, was a directory
  std::vector<CDirStamp> modified;
};

class CKnownNames {
 public:
  void Set(const std::string& name, uint64_t stamp, bool isDir, bool reported);
  bool Erase(const std::string& name);
  // Valid until the next Set or Erase.
  const CKnownName* Find(const std::string& name) const;
  size_t Size() const { return m_values.size(); }
  // Bytes held, for the figures of what the watcher remembers.
  size_t MemoryBytes() const;
  // Every known directory name, for following a removed subtree.
  std::vector<std::string> Directories() const;

  // What differs between the known names and a listing made now; a name
  // that changed between file and directory is removed and added. The
  // known names become the listing, all marked reported.
  CNameDiff Resync(const std::vector<CDirStamp>& now);

 private:
  static uint64_t Hash(std::string_view name);
  std::string_view NameOf(uint32_t entry) const;
  // The slot holding the name, or the empty slot where it would go.
  size_t SlotOf(std::string_view name) const;
  // The slot holding the entry number.
  size_t SlotOfEntry(uint32_t entry) const;
  void Rehash(size_t slots);
  void CompactNames();

  std::vector<CKnownName> m_values;
  std::string m_names;
  size_t m_nDeadBytes = 0;  // of m_names, of erased names
  // Linear probing; entry number + 1, 0 for an empty slot; a power of two
  // in size, at most three quarters full.
  std::vector<uint32_t> m_slots;
};

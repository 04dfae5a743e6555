// Folder snapshots of the polled folders: a listing of one directory level
// (with the levels below when subfolders are watched), and the comparison of
// two listings into change records, with rename detection by size and
// times. Pure apart from the listing itself, so the comparison is tested on
// made-up snapshots.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CTriggerRule;
class CChangeHandler;
struct CFolderSnapshot;

struct CSnapshotEntry {
  std::string name;
  std::string path;
  bool isDir = false;
  uint32_t size = 0;  // low 32 bits
  uint32_t attributes = 0;
  int64_t creationTime = 0, accessTime = 0, writeTime = 0;
  std::unique_ptr<CFolderSnapshot> child;  // directories, when subfolders are watched
};

// Entries in ascending byte-wise order of their names.
struct CFolderSnapshot {
  std::vector<CSnapshotEntry> entries;
};

enum : int {
  CHANGE_NONE = 0,
  CHANGE_ADDED = 1,
  CHANGE_REMOVED = 2,
  CHANGE_MODIFIED = 3,
  CHANGE_METADATA = 4,
  CHANGE_RENAME = 5,
};

struct CChangeRecord {
  int kind = CHANGE_NONE;
  bool isDir = false;
  std::string name, path;        // a rename's new ones
  std::string oldName, oldPath;  // renames only
  uint32_t size = 0, oldSize = 0;
  int64_t creationTime = 0, writeTime = 0;
};

// Lists dir (and its subdirectories with subtree) into a new snapshot; null
// when dir itself can't be listed.
std::unique_ptr<CFolderSnapshot> ScanFolder(const std::string& dir, bool subtree);

// Every directory path in the snapshot, for following a subtree.
void CollectDirectories(const CFolderSnapshot& snapshot, std::vector<std::string>& out);

// Whether an old entry is still present at its path: decides between an
// addition and a removal when the walk meets two different names.
using CExistsTest = bool (*)(const CSnapshotEntry& entry);
bool EntryStillExists(const CSnapshotEntry& entry);

// Compares and reports to handler what the rule selects and its filter
// passes: children's changes first, then this level's, in the order made.
void CompareSnapshots(const CFolderSnapshot& oldSnap, const CFolderSnapshot& newSnap, const CTriggerRule& rule,
                      CChangeHandler& handler, CExistsTest exists = EntryStillExists);
// The records of one level, before filtering (children are compared and
// reported on the way).
std::vector<CChangeRecord> CompareLevel(const CFolderSnapshot& oldSnap, const CFolderSnapshot& newSnap,
                                        const CTriggerRule& rule, CChangeHandler& handler, CExistsTest exists);
// Filters one record by the rule's bits and Filter and reports it.
void ReportRecord(const CChangeRecord& record, const CTriggerRule& rule, CChangeHandler& handler);

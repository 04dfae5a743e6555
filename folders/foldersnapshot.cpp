// Scanning and comparing folder snapshots.
#include "folders/foldersnapshot.h"

#include <algorithm>

#include "engine/triggerrule.h"
#include "folders/dirwatcher.h"
#include "folders/pathmatchspec.h"
#include "platform/fileinfo.h"

namespace {

CChangeRecord RecordOf(int kind, const CSnapshotEntry& e) {
  CChangeRecord r;
  r.kind = kind;
  r.isDir = e.isDir;
  r.name = e.name;
  r.path = e.path;
  r.size = r.oldSize = e.size;
  r.creationTime = e.creationTime;
  r.writeTime = e.writeTime;
  return r;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return (!dir.empty() && dir.back() == '/') ? dir + name : dir + "/" + name;
}

}  // namespace

// Recurses with each subdirectory's path. Null reaches the caller only when the top directory
// can't be listed; failures further down are absorbed.
std::unique_ptr<CFolderSnapshot> ScanFolder(const std::string& dir, bool subtree) {
  std::vector<CFileInfo> files;
  if (!ListDirectory(dir, files)) return nullptr;
  // CompareLevel walks two listings side by side and relies on this order in both.
  std::sort(files.begin(), files.end(), [](const CFileInfo& a, const CFileInfo& b) { return a.name < b.name; });
  auto snap = std::make_unique<CFolderSnapshot>();
  snap->entries.reserve(files.size());
  for (CFileInfo& f : files) {
    CSnapshotEntry e;
    // The path is built first, because the next line moves the name out of f.
    e.path = JoinPath(dir, f.name);
    e.name = std::move(f.name);
    e.isDir = f.isDir;
    e.size = static_cast<uint32_t>(f.size);
    e.attributes = f.attributes & (FATTR_ARCHIVE | FATTR_READONLY | FATTR_HIDDEN);
    e.creationTime = f.creationTime;
    e.accessTime = f.accessTime;
    e.writeTime = f.writeTime;
    if (e.isDir && subtree) {
      e.child = ScanFolder(e.path, true);
      // An empty child stands for a subdirectory that can't be listed, so the comparison still
      // enters it and its former entries come out as removals.
      if (!e.child) e.child = std::make_unique<CFolderSnapshot>();
    }
    snap->entries.push_back(std::move(e));
  }
  return snap;
}

void CollectDirectories(const CFolderSnapshot& snapshot, std::vector<std::string>& out) {
  for (const CSnapshotEntry& e : snapshot.entries) {
    if (!e.isDir) continue;
    out.push_back(e.path);
    if (e.child) CollectDirectories(*e.child, out);
  }
}

// A directory entry counts as gone when a file now has its name, whereas a file entry only needs
// something at its path.
bool EntryStillExists(const CSnapshotEntry& entry) {
  if (!entry.isDir) return PathPresent(entry.path);
  std::string p = entry.path;
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return IsDirectory(p);
}

void ReportRecord(const CChangeRecord& r, const CTriggerRule& rule, CChangeHandler& handler) {
  // Indexed by the record's kind, so the order must follow the CHANGE_ values. CHANGE_NONE
  // records, left over from rename pairing, are dropped by the range test.
  static constexpr int kBit[] = {0, OPT_FOLDER_ADD, OPT_FOLDER_DELETE, OPT_FOLDER_MODIFY, OPT_FOLDER_METADATA,
                                 OPT_FOLDER_RENAME};
  if (r.kind <= CHANGE_NONE || r.kind > CHANGE_RENAME || !(rule.m_nOption & kBit[r.kind])) return;
  const std::string& filter = rule.m_strField[1];
  if (!filter.empty()) {
    const bool exclude = rule.m_nOption & OPT_FOLDER_EXCLUDE;
    // With the filter "*.tmp", a.tmp passes normally and fails when the rule excludes. A rename
    // needs only one of its names to pass, so a.tmp becoming a.txt is reported either way.
    auto passes = [&](const std::string& name) { return PathMatchSpecA(name.c_str(), filter.c_str()) != exclude; };
    if (!passes(r.name) && !(r.kind == CHANGE_RENAME && passes(r.oldName))) return;
  }
  switch (r.kind) {
    case CHANGE_ADDED: handler.FileAdded(r.path); break;
    case CHANGE_REMOVED: handler.FileRemoved(r.path); break;
    case CHANGE_MODIFIED:
    case CHANGE_METADATA: handler.FileModified(r.path); break;
    case CHANGE_RENAME: handler.FileRenamed(r.path, r.oldPath); break;
  }
}

std::vector<CChangeRecord> CompareLevel(const CFolderSnapshot& oldSnap, const CFolderSnapshot& newSnap,
                                        const CTriggerRule& rule, CChangeHandler& handler, CExistsTest exists) {
  std::vector<CChangeRecord> records;
  const bool subtree = rule.m_nOption & OPT_FOLDER_SUBTREE;
  // Index of the last added-or-removed record, for pairing renames.
  size_t lastAddRemove = SIZE_MAX;
  // Turns an addition and a removal into a rename when size, creation time and write time agree.
  // Only the latest unpaired record is a candidate. If a.txt is gone and b.txt has the same
  // values, the removal becomes CHANGE_NONE and a rename with oldName a.txt is appended.
  auto addOrRemove = [&](int kind, const CSnapshotEntry& e) {
    CChangeRecord r = RecordOf(kind, e);
    if (lastAddRemove != SIZE_MAX) {
      CChangeRecord& prev = records[lastAddRemove];
      if (prev.kind != kind && prev.size == r.size && prev.creationTime == r.creationTime &&
          prev.writeTime == r.writeTime) {
        CChangeRecord& added = kind == CHANGE_ADDED ? r : prev;
        const CChangeRecord& removed = kind == CHANGE_ADDED ? prev : r;
        CChangeRecord rename = added;
        rename.kind = CHANGE_RENAME;
        rename.oldName = removed.name;
        rename.oldPath = removed.path;
        rename.oldSize = removed.size;
        if (kind == CHANGE_ADDED) {
          // Changed before the push_back, which may reallocate records and leave prev dangling.
          prev.kind = CHANGE_NONE;
          records.push_back(std::move(rename));
        } else {
          prev = std::move(rename);
          r.kind = CHANGE_NONE;
          records.push_back(std::move(r));
        }
        // Both halves are used up, so the next record can't pair with either of them.
        lastAddRemove = SIZE_MAX;
        return;
      }
    }
    lastAddRemove = records.size();
    records.push_back(std::move(r));
  };

  size_t i = 0, j = 0;
  const auto& o = oldSnap.entries;
  const auto& n = newSnap.entries;
  // A merge walk. With old a, c and new b, c where only a is gone: a against b fails the exists
  // test and is removed, c against b passes so b is added, then c meets c.
  while (i < o.size() || j < n.size()) {
    if (i < o.size() && j < n.size()) {
      const CSnapshotEntry& a = o[i];
      const CSnapshotEntry& b = n[j];
      if (a.name == b.name) {
        // A difference in access time alone gives CHANGE_METADATA; changed attributes count as
        // CHANGE_MODIFIED.
        const bool timesOrAttrs = a.creationTime != b.creationTime || a.writeTime != b.writeTime ||
                                  a.attributes != b.attributes || a.size != b.size;
        if (timesOrAttrs || a.accessTime != b.accessTime) {
          CChangeRecord r = RecordOf(timesOrAttrs ? CHANGE_MODIFIED : CHANGE_METADATA, b);
          r.oldSize = a.size;
          records.push_back(std::move(r));
        }
        // Changes below are reported at once, while this level's records wait for the caller,
        // since a later entry may still turn one into a rename.
        if (a.isDir && b.isDir && a.child && b.child && subtree) {
          for (const CChangeRecord& r : CompareLevel(*a.child, *b.child, rule, handler, exists))
            ReportRecord(r, rule, handler);
        }
        ++i;
        ++j;
      } else if (exists(a)) {
        addOrRemove(CHANGE_ADDED, b);
        ++j;
      } else {
        addOrRemove(CHANGE_REMOVED, a);
        ++i;
      }
    } else if (i < o.size()) {
      addOrRemove(CHANGE_REMOVED, o[i++]);
    } else {
      addOrRemove(CHANGE_ADDED, n[j++]);
    }
  }
  return records;
}

void CompareSnapshots(const CFolderSnapshot& oldSnap, const CFolderSnapshot& newSnap, const CTriggerRule& rule,
                      CChangeHandler& handler, CExistsTest exists) {
  for (const CChangeRecord& r : CompareLevel(oldSnap, newSnap, rule, handler, exists)) ReportRecord(r, rule, handler);
}

// CWatchTree: what the directory watcher makes of inotify records
// (watchtree.cpp) and of listings compared with what it knew
// (watchtree_rescan.cpp). It knows which watch descriptors belong to which
// entries and subdirectories, the names each watched directory holds, the
// moves waiting for their other half and the writes not yet reported, and
// turns each record into the changes of every entry that shares its
// descriptor (through the entry's proxy). It has no thread and no
// descriptor to wait on: CWatchWorker feeds it what it read and asks it what
// is due. Used by the worker's thread alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "folders/filewrites.h"
#include "folders/knownnames.h"
#include "platform/inotify.h"

class CWatchEntry;

class CWatchTree {
 public:
  // `held` is the watcher's hold flag (CDirWatcher::Hold).
  CWatchTree(CInotify& inotify, const std::atomic<bool>& held) : m_inotify(inotify), m_bHeld(held) {}
  CWatchTree(const CWatchTree&) = delete;
  CWatchTree& operator=(const CWatchTree&) = delete;

  // Watches the entry's folder (and its subtree): 0, or the root's error,
  // and then nothing of the entry is kept.
  int Add(CWatchEntry& e);
  void Remove(CWatchEntry& e);
  // Every entry's watch ends with this error, reported as a read error.
  void FailAll(int error);
  // The mount table changed: a folder that is no longer the directory it
  // was (its file system unmounted, or another mounted over it) has lost
  // its watch, though the kernel may say nothing of it.
  void CheckMountedRoots();

  void Handle(const CInotifyRecord& r);
  // The kernel's queue is empty.
  void Drained();
  // Milliseconds until a move or a write is due, -1 when none waits.
  int NextDueMs() const;
  // Reports the moves whose other half did not come in time and the writes
  // that are due.
  void ReportDue();

  // Names of directories whose watches ended during a hold, by path.
  void TakeHeldNames(std::unordered_map<std::string, CKnownNames> names) { m_held = std::move(names); }
  std::unordered_map<std::string, CKnownNames> GiveHeldNames() { return std::move(m_held); }
  void ForgetHeldNames() { m_held.clear(); }

 private:
  struct CSub {
    CWatchEntry* entry;
    std::string rel;  // directory below the entry's root, "" for the root
  };
  struct CPendingMove {
    CInotifyRecord record;
    uint32_t tick;
  };

  // What the entry's filter asks to hear of.
  static bool WantsName(const CWatchEntry& e, bool isDir);
  static bool WantsModified(const CWatchEntry& e);
  static std::string Join(const std::string& rel, const std::string& name);

  void Fail(CWatchEntry& e, int error);
  void HandleMove(const CInotifyRecord* from, const CInotifyRecord* to);
  void FlushExpiredMoves(bool all);
  // Feeds a file's write records to m_writes and reports what is due.
  void TrackWrites(const CInotifyRecord& r, const std::vector<CSub>& subs);
  void ReportWrites(int wd, const std::string& name, unsigned changes);
  void Resync();
  // Reports a removed subdirectory's known contents as removed (its own
  // records were lost with the overflow). Returns how many.
  int ReportRemovedSubtree(CWatchEntry& e, const std::string& rel);
  // The known names of a watched directory, listed when its watch is made.
  void LearnDirectory(int wd, const std::vector<CDirStamp>& names, bool reported);
  // A directory watched again after a hold: reports what differs from the
  // names it held then. Returns the names of directories added meanwhile.
  std::set<std::string> ReportSinceHold(CWatchEntry& e, int wd, const std::string& rel, CKnownNames held,
                                        const std::vector<CDirStamp>& names);

  // Watches rel and, for a subtree entry, everything below it. With report,
  // every name found is reported as added (it appeared before its
  // directory's watch existed). Returns the root's error.
  int AddTree(CWatchEntry& e, const std::string& rel, bool report);
  void AddSub(CWatchEntry& e, int wd, const std::string& rel);
  void RemoveSub(CWatchEntry& e, int wd);
  void DropEntry(CWatchEntry& e);
  void DropSubtree(CWatchEntry& e, const std::string& rel);
  void RenameSubtree(CWatchEntry& e, const std::string& oldRel, const std::string& newRel);
  std::string FullPath(const CWatchEntry& e, const std::string& rel, const std::string& name) const;

  CInotify& m_inotify;
  const std::atomic<bool>& m_bHeld;
  std::unordered_map<int, std::vector<CSub>> m_wds;
  std::vector<CWatchEntry*> m_entries;
  std::vector<CPendingMove> m_moves;
  // Names reported by the scan of a new directory, whose own creation
  // events may still be queued.
  std::set<std::tuple<const CWatchEntry*, int, std::string>> m_scanned;
  // Per watch descriptor: the names its directory holds as far as the
  // delivered changes tell.
  std::unordered_map<int, CKnownNames> m_known;
  // Files whose writes are not yet reported, or were within the window.
  CFileWrites m_writes;
  // Set by a rescan until the queue is next drained: records that were
  // queued behind the overflow may repeat what the rescan reported.
  bool m_bResynced = false;
  // Names of directories whose watches ended during a hold, by path.
  std::unordered_map<std::string, CKnownNames> m_held;
};

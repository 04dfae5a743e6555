// CWatchWorker: the worker thread's half of CDirWatcher, on inotify. It owns
// the inotify instance and the map from watch descriptors to the entries
// (and their subdirectories) that share them; nothing here is touched by
// another thread except the doorbell.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <tuple>
#include <utility>
#include <vector>

#include "folders/filewrites.h"
#include "folders/knownnames.h"
#include "platform/inotify.h"
#include "platform/wakeup.h"

class CDirWatcher;
class CWatchEntry;

class CWatchWorker {
 public:
  explicit CWatchWorker(CDirWatcher& owner) : m_owner(owner) {}
  ~CWatchWorker();
  CWatchWorker(const CWatchWorker&) = delete;
  CWatchWorker& operator=(const CWatchWorker&) = delete;
  // 0 or errno.
  int Open();
  void Wake() { m_wake.Ring(); }
  // The thread body: returns after the end request.
  void Run();
  // Worker thread: posts message to the watcher's poster kPostDelay after
  // the first such call (once, however many came meanwhile; a call that
  // finds it overdue posts it), or when the worker ends. A command started
  // here gets to its exec before the main thread wakes beside it to log
  // what was done.
  void PostSoon(unsigned message);
  static constexpr std::chrono::milliseconds kPostDelay{2};

  // Before the thread runs / after it has ended (CDirWatcher::Hold).
  void TakeHeldNames(std::unordered_map<std::string, CKnownNames> names) { m_held = std::move(names); }
  std::unordered_map<std::string, CKnownNames> GiveHeldNames() { return std::move(m_held); }

 private:
  struct CSub {
    CWatchEntry* entry;
    std::string rel;  // directory below the entry's root, "" for the root
  };
  struct CPendingMove {
    CInotifyRecord record;
    uint32_t tick;
  };

  bool ServeRequests();
  void Start(CWatchEntry& e);
  void Stop(CWatchEntry& e);
  void Fail(CWatchEntry& e, int error);
  void ReadAll();
  void Handle(const CInotifyRecord& r);
  void HandleMove(const CInotifyRecord* from, const CInotifyRecord* to);
  void FlushExpiredMoves(bool all);
  // Feeds a file's write records to m_writes and reports what is due.
  void TrackWrites(const CInotifyRecord& r, const std::vector<CSub>& subs);
  void ReportWrites(int wd, const std::string& name, unsigned changes);
  // Posts what PostSoon holds once it is due, or all of it now.
  void PostDue(bool all);
  void Resync();
  // The mount table changed: a folder that is no longer the directory it
  // was (its file system unmounted, or another mounted over it) has lost
  // its watch, though the kernel may say nothing of it.
  void CheckMountedRoots();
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

  CDirWatcher& m_owner;
  CInotify m_inotify;
  CWakeup m_wake;
  CEpollSet m_epoll;
  int m_mountTable = -1;
  std::unordered_map<int, std::vector<CSub>> m_wds;
  std::vector<CWatchEntry*> m_entries;
  std::vector<CPendingMove> m_moves;
  std::vector<unsigned> m_soon;
  std::chrono::steady_clock::time_point m_soonDue;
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
  std::vector<char> m_buffer;
};

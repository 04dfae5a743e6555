// CWatchTree on inotify. One inotify instance serves every watch; a
// directory watched by several entries (two rules on one folder, a folder
// inside another rule's subtree) has one watch descriptor, so each
// descriptor maps to every (entry, subdirectory) that shares it and every
// record is translated once per sharer, with that entry's filter.
#include "folders/watchtree.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "folders/dirwatcher.h"
#include "folders/watchentry.h"
#include "log/activitylog.h"
#include "platform/fileinfo.h"
#include "platform/tickcount.h"
#include "platform/textconv.h"

namespace {

// A moved-from record whose moved-to half has not come within this time is
// a removal: the file left the watched tree.
constexpr uint32_t kMoveWaitMs = 20;

constexpr uint32_t kNameEvents = INO_CREATE | INO_DELETE | INO_MOVED_FROM | INO_MOVED_TO;
constexpr uint32_t kAttribFilter = FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                   FILE_NOTIFY_CHANGE_LAST_ACCESS | FILE_NOTIFY_CHANGE_CREATION |
                                   FILE_NOTIFY_CHANGE_SECURITY;

uint32_t MaskFor(const CWatchEntry& e, bool root) {
  uint32_t m = INO_DELETE_SELF | INO_MOVE_SELF | INO_ONLYDIR | INO_EXCL_UNLINK | INO_MASK_ADD;
  if (e.m_dwFilter & (FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME)) m |= kNameEvents;
  // A file's writes are reported when its writer closes it.
  if (e.m_dwFilter & FILE_NOTIFY_CHANGE_LAST_WRITE) m |= INO_MODIFY | INO_CLOSE_WRITE;
  if (e.m_dwFilter & kAttribFilter) m |= INO_ATTRIB;
  // Following the tree needs its directories' names whatever the filter.
  if (e.m_bSubtree) m |= kNameEvents;
  if (!root) m |= INO_DONT_FOLLOW;
  return m;
}

bool WantsWrites(const CWatchEntry& e, unsigned changes) {
  return ((changes & CFileWrites::kWritten) && (e.m_dwFilter & FILE_NOTIFY_CHANGE_LAST_WRITE)) ||
         ((changes & CFileWrites::kMetadata) && (e.m_dwFilter & kAttribFilter));
}

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

bool IsUnder(const std::string& rel, const std::string& dir) {
  return rel == dir || (rel.size() > dir.size() && rel.compare(0, dir.size(), dir) == 0 && rel[dir.size()] == '/');
}

}  // namespace

bool CWatchTree::WantsName(const CWatchEntry& e, bool isDir) {
  return e.m_dwFilter & (isDir ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME);
}

bool CWatchTree::WantsModified(const CWatchEntry& e) {
  return e.m_dwFilter & (FILE_NOTIFY_CHANGE_LAST_WRITE | kAttribFilter);
}

std::string CWatchTree::Join(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
}

int CWatchTree::Add(CWatchEntry& e) {
  FileIdentity(e.m_directory, e.m_rootDevice, e.m_rootInode);
  const int err = AddTree(e, "", false);
  if (err) DropEntry(e);
  else m_entries.push_back(&e);
  return err;
}

void CWatchTree::Remove(CWatchEntry& e) {
  DropEntry(e);
  std::erase(m_entries, &e);
}

void CWatchTree::FailAll(int error) {
  const std::vector<CWatchEntry*> entries = m_entries;
  for (CWatchEntry* e : entries) Fail(*e, error);
}

void CWatchTree::Drained() {
  // Every creation record that a scan anticipated has come, and so has
  // every record queued behind an overflow.
  m_scanned.clear();
  m_bResynced = false;
}

int CWatchTree::NextDueMs() const {
  int timeout = -1;
  if (!m_moves.empty()) {
    const uint32_t waited = GetTickCount() - m_moves.front().tick;
    timeout = waited >= kMoveWaitMs ? 0 : static_cast<int>(kMoveWaitMs - waited);
  }
  if (const int writes = m_writes.NextDueMs(NowMs()); writes >= 0)
    timeout = timeout < 0 ? writes : std::min(timeout, writes);
  return timeout;
}

void CWatchTree::ReportDue() {
  FlushExpiredMoves(false);
  m_writes.TakeDue(NowMs(), [this](int wd, const std::string& name, unsigned changes) {
    ReportWrites(wd, name, changes);
  });
}

void CWatchTree::CheckMountedRoots() {
  const std::vector<CWatchEntry*> entries = m_entries;
  for (CWatchEntry* e : entries) {
    if (e->m_bFailed) continue;
    uint64_t device = 0, inode = 0;
    if (!FileIdentity(e->m_directory, device, inode)) Fail(*e, ENOENT);
    else if (device != e->m_rootDevice || inode != e->m_rootInode) Fail(*e, ENODEV);
  }
}

void CWatchTree::ReportWrites(int wd, const std::string& name, unsigned changes) {
  auto it = m_wds.find(wd);
  if (it == m_wds.end()) return;
  const std::vector<CSub> subs = it->second;
  for (const CSub& s : subs)
    if (!s.entry->m_bFailed && WantsWrites(*s.entry, changes))
      s.entry->m_proxy->FileModified(FullPath(*s.entry, s.rel, name));
}

void CWatchTree::Fail(CWatchEntry& e, int error) {
  if (e.m_bFailed) return;
  e.m_bFailed = true;
  DropEntry(e);
  std::erase(m_entries, &e);
  {
    std::lock_guard<std::mutex> g(e.m_lock);
    e.m_nLastError = error;
  }
  // The main thread removes the entry when it delivers this notice.
  e.m_proxy->ReadError(error, e.m_directory);
}

std::string CWatchTree::FullPath(const CWatchEntry& e, const std::string& rel, const std::string& name) const {
  std::string path = e.m_directory;
  for (const std::string* part : {&rel, &name}) {
    if (part->empty()) continue;
    if (path.empty() || path.back() != '/') path += '/';
    path += *part;
  }
  return path;
}

void CWatchTree::AddSub(CWatchEntry& e, int wd, const std::string& rel) {
  auto& subs = m_wds[wd];
  for (CSub& s : subs) {
    if (s.entry == &e) {
      s.rel = rel;
      return;
    }
  }
  subs.push_back({&e, rel});
  e.m_wds.insert(wd);
}

void CWatchTree::RemoveSub(CWatchEntry& e, int wd) {
  e.m_wds.erase(wd);
  auto it = m_wds.find(wd);
  if (it == m_wds.end()) return;
  std::string path;
  for (const CSub& s : it->second)
    if (s.entry == &e) path = FullPath(e, s.rel, "");
  std::erase_if(it->second, [&e](const CSub& s) { return s.entry == &e; });
  if (it->second.empty()) {
    m_inotify.RemoveWatch(wd);
    m_wds.erase(it);
    m_writes.DirectoryGone(wd);
    auto known = m_known.find(wd);
    if (known == m_known.end()) return;
    if (m_bHeld && !path.empty()) m_held[path] = std::move(known->second);
    m_known.erase(known);
  }
}

void CWatchTree::DropEntry(CWatchEntry& e) {
  const std::vector<int> wds(e.m_wds.begin(), e.m_wds.end());
  for (int wd : wds) RemoveSub(e, wd);
  std::erase_if(m_scanned, [&e](const auto& key) { return std::get<0>(key) == &e; });
}

void CWatchTree::DropSubtree(CWatchEntry& e, const std::string& rel) {
  std::vector<int> gone;
  for (int wd : e.m_wds)
    for (const CSub& s : m_wds[wd])
      if (s.entry == &e && IsUnder(s.rel, rel)) gone.push_back(wd);
  for (int wd : gone) RemoveSub(e, wd);
}

void CWatchTree::RenameSubtree(CWatchEntry& e, const std::string& oldRel, const std::string& newRel) {
  for (int wd : e.m_wds)
    for (CSub& s : m_wds[wd])
      if (s.entry == &e && IsUnder(s.rel, oldRel)) s.rel = newRel + s.rel.substr(oldRel.size());
}

int CWatchTree::AddTree(CWatchEntry& e, const std::string& top, bool reportTop) {
  // Each directory with whether its names are reported as added: a
  // directory that appeared during a hold is new with all it holds.
  std::vector<std::pair<std::string, bool>> pending{{top, reportTop}};
  bool first = true;
  int rootError = 0;
  int skipped = 0;
  std::string firstSkipped;
  while (!pending.empty()) {
    const auto [dirRel, report] = std::move(pending.back());
    pending.pop_back();
    int err = 0;
    const int wd = m_inotify.AddWatch(FullPath(e, dirRel, ""), MaskFor(e, dirRel.empty()), err);
    if (wd < 0) {
      if (first) return err;
      if (err == ENOSPC && skipped++ == 0) firstSkipped = FullPath(e, dirRel, "");
      continue;
    }
    first = false;
    AddSub(e, wd, dirRel);
    const bool known = m_known.count(wd) > 0;
    if (known && !e.m_bSubtree) continue;
    std::vector<CDirStamp> names;
    ListNameStamps(FullPath(e, dirRel, ""), names);
    std::set<std::string> addedDirs;
    auto held = known || report || m_held.empty() ? m_held.end() : m_held.find(FullPath(e, dirRel, ""));
    if (held != m_held.end()) {
      CKnownNames before = std::move(held->second);
      m_held.erase(held);
      addedDirs = ReportSinceHold(e, wd, dirRel, std::move(before), names);
    } else if (!known) {
      LearnDirectory(wd, names, report);
    }
    if (!e.m_bSubtree) continue;
    for (const CDirStamp& n : names) {
      if (report) {
        m_scanned.emplace(&e, wd, n.name);
        if (WantsName(e, n.isDir)) e.m_proxy->FileAdded(FullPath(e, dirRel, n.name));
      }
      if (n.isDir) pending.emplace_back(Join(dirRel, n.name), report || addedDirs.count(n.name) > 0);
    }
  }
  if (skipped && !e.m_bLimitLogged) {
    // Once per folder: a tree that keeps growing would repeat it for every
    // new subfolder.
    e.m_bLimitLogged = true;
    LogInfo(WFormat(L"Not all subfolders of %s are watched: the system's limit of %d folder watches "
                    L"(fs.inotify.max_user_watches) is reached; %d subfolders are not watched, the first %s",
                    e.m_directory, static_cast<int>(InotifyWatchLimit()), skipped, firstSkipped));
  }
  return rootError;
}

void CWatchTree::Handle(const CInotifyRecord& r) {
  if (r.mask & INO_Q_OVERFLOW) {
    FlushExpiredMoves(true);
    LogInfo(L"The folder change queue overflowed; the watched folders are rescanned for the changes it lost");
    Resync();
    return;
  }
  auto it = m_wds.find(r.wd);
  if (it == m_wds.end()) return;
  const std::vector<CSub> subs = it->second;

  if (r.mask & (INO_IGNORED | INO_DELETE_SELF | INO_MOVE_SELF | INO_UNMOUNT)) {
    // A root that goes away ends its watch; a subdirectory's own records
    // add nothing to what its parent reports.
    const int error = (r.mask & INO_UNMOUNT) ? ENODEV : ENOENT;
    for (const CSub& s : subs)
      if (s.rel.empty()) Fail(*s.entry, error);
    if (r.mask & INO_IGNORED) {
      for (const CSub& s : subs) s.entry->m_wds.erase(r.wd);
      m_wds.erase(r.wd);
      m_known.erase(r.wd);
      m_writes.DirectoryGone(r.wd);
    }
    return;
  }
  if (r.mask & INO_MOVED_FROM) {
    m_moves.push_back({r, GetTickCount()});
    return;
  }
  if (r.mask & INO_MOVED_TO) {
    for (auto m = m_moves.begin(); m != m_moves.end(); ++m) {
      if (m->record.cookie == r.cookie) {
        const CInotifyRecord from = std::move(m->record);
        m_moves.erase(m);
        HandleMove(&from, &r);
        return;
      }
    }
    HandleMove(nullptr, &r);
    return;
  }

  const bool isDir = r.mask & INO_ISDIR;
  CKnownNames& known = m_known[r.wd];
  const CKnownName* was = known.Find(r.name);
  const std::string dirPath = FullPath(*subs.front().entry, subs.front().rel, "");
  // Behind a rescan, a record may tell what the rescan already reported.
  bool repeat = false;
  uint64_t stamp = 0;
  if (m_bResynced) {
    if (r.mask & INO_CREATE) repeat = was && was->reported;
    if (r.mask & INO_DELETE) repeat = !was;
    if (r.mask & (INO_MODIFY | INO_ATTRIB)) {
      stamp = ChangeStamp(FullPath(*subs.front().entry, subs.front().rel, r.name));
      repeat = was && was->stamp == stamp;
    }
  }
  for (const CSub& s : subs) {
    CWatchEntry& e = *s.entry;
    if (e.m_bFailed) continue;
    const std::string path = FullPath(e, s.rel, r.name);
    if (r.mask & INO_CREATE) {
      // A name the scan of its new parent found is reported, and its
      // subtree watched and scanned, already.
      const bool seen = m_scanned.erase({&e, r.wd, r.name}) > 0;
      if (seen || repeat) continue;
      if (WantsName(e, isDir)) e.m_proxy->FileAdded(path);
      if (isDir && e.m_bSubtree) AddTree(e, Join(s.rel, r.name), true);
    }
    if (repeat) continue;
    if ((r.mask & INO_DELETE) && WantsName(e, isDir)) e.m_proxy->FileRemoved(path);
  }
  if (!isDir && !repeat) TrackWrites(r, subs);
  // Kept up to date after the handlers have the change, off its path.
  if (r.mask & INO_DELETE) {
    known.Erase(r.name);
    m_writes.Removed(r.wd, r.name);
  } else if (r.mask & (INO_CREATE | INO_MODIFY | INO_ATTRIB)) {
    if (!stamp) stamp = ChangeStamp(dirPath + "/" + r.name);
    if (stamp) known.Set(r.name, stamp, isDir, true);
  }
}

void CWatchTree::HandleMove(const CInotifyRecord* from, const CInotifyRecord* to) {
  struct CSides {
    CWatchEntry* entry;
    const std::string* fromRel = nullptr;
    const std::string* toRel = nullptr;
  };
  std::vector<CSub> fromSubs, toSubs;
  if (from) {
    auto it = m_wds.find(from->wd);
    if (it != m_wds.end()) fromSubs = it->second;
  }
  if (to) {
    auto it = m_wds.find(to->wd);
    if (it != m_wds.end()) toSubs = it->second;
  }
  std::vector<CSides> sides;
  auto sideOf = [&sides](CWatchEntry* e) -> CSides& {
    for (CSides& s : sides)
      if (s.entry == e) return s;
    sides.push_back({e});
    return sides.back();
  };
  for (const CSub& s : fromSubs) sideOf(s.entry).fromRel = &s.rel;
  for (const CSub& s : toSubs) sideOf(s.entry).toRel = &s.rel;

  const bool isDir = ((from ? from->mask : to->mask) & INO_ISDIR) != 0;
  // What the watcher knew of both names; behind a rescan, a move that the
  // rescan already reported (the old name gone, the new one there) is not
  // reported again.
  const bool knewFrom = from && m_known.count(from->wd) && m_known[from->wd].Find(from->name);
  const CKnownName* knownTo = to && m_known.count(to->wd) ? m_known[to->wd].Find(to->name) : nullptr;
  const bool repeat = m_bResynced && !knewFrom && (!to || (knownTo && knownTo->reported));
  if (from && m_known.count(from->wd)) m_known[from->wd].Erase(from->name);
  // Writes still to be reported follow the file to its new name.
  if (from && to) m_writes.Moved(from->wd, from->name, to->wd, to->name);
  else if (from) m_writes.Removed(from->wd, from->name);
  else if (to) m_writes.Removed(to->wd, to->name);
  if (to && m_wds.count(to->wd)) {
    const CSub& sub = m_wds[to->wd].front();
    if (const uint64_t stamp = ChangeStamp(FullPath(*sub.entry, sub.rel, to->name)))
      m_known[to->wd].Set(to->name, stamp, isDir, true);
  }
  if (repeat) return;
  for (const CSides& side : sides) {
    CWatchEntry& e = *side.entry;
    if (e.m_bFailed) continue;
    const bool names = WantsName(e, isDir);
    const bool tree = isDir && e.m_bSubtree;
    // The scan of a new parent that found the name under its new name has
    // reported its arrival (and covered its subtree) already.
    const bool seen = side.toRel && m_scanned.erase({&e, to->wd, to->name}) > 0;
    if (side.fromRel && side.toRel) {
      if (names && !seen)
        e.m_proxy->FileRenamed(FullPath(e, *side.fromRel, from->name), FullPath(e, *side.toRel, to->name));
      if (tree) RenameSubtree(e, Join(*side.fromRel, from->name), Join(*side.toRel, to->name));
    } else if (side.fromRel) {
      if (names) e.m_proxy->FileRemoved(FullPath(e, *side.fromRel, from->name));
      if (tree) DropSubtree(e, Join(*side.fromRel, from->name));
    } else {
      // A folder moved in brings its files: each is an addition.
      if (names && !seen) e.m_proxy->FileAdded(FullPath(e, *side.toRel, to->name));
      if (tree) AddTree(e, Join(*side.toRel, to->name), !seen);
    }
  }
}

void CWatchTree::FlushExpiredMoves(bool all) {
  const uint32_t now = GetTickCount();
  while (!m_moves.empty() && (all || now - m_moves.front().tick >= kMoveWaitMs)) {
    const CInotifyRecord from = std::move(m_moves.front().record);
    m_moves.erase(m_moves.begin());
    HandleMove(&from, nullptr);
  }
}

void CWatchTree::TrackWrites(const CInotifyRecord& r, const std::vector<CSub>& subs) {
  constexpr uint32_t kWriteEvents = INO_CREATE | INO_MODIFY | INO_ATTRIB | INO_CLOSE_WRITE;
  if (!(r.mask & kWriteEvents)) return;
  if (std::none_of(subs.begin(), subs.end(), [](const CSub& s) {
        return WantsWrites(*s.entry, CFileWrites::kWritten | CFileWrites::kMetadata);
      }))
    return;
  const uint64_t now = NowMs();
  unsigned changes = 0;
  if (r.mask & INO_CREATE) m_writes.Created(r.wd, r.name, now);
  if (r.mask & INO_MODIFY) m_writes.Written(r.wd, r.name, now);
  if (r.mask & INO_ATTRIB) changes |= m_writes.Metadata(r.wd, r.name, now);
  if (r.mask & INO_CLOSE_WRITE) changes |= m_writes.Closed(r.wd, r.name, now);
  if (changes) ReportWrites(r.wd, r.name, changes);
}

// CWatchTree: what a directory's listing tells against the names the
// watcher knew of it: the rescan after the kernel's queue overflowed, and
// the report of what changed while the watches were held.
#include <string>
#include <vector>

#include "folders/dirwatcher.h"
#include "folders/watchentry.h"
#include "folders/watchtree.h"
#include "log/activitylog.h"
#include "platform/fileinfo.h"
#include "platform/textconv.h"

std::set<std::string> CWatchTree::ReportSinceHold(CWatchEntry& e, int wd, const std::string& rel, CKnownNames held,
                                                     const std::vector<CDirStamp>& names) {
  CKnownNames& known = m_known[wd];
  known = std::move(held);
  const CNameDiff diff = known.Resync(names);
  std::set<std::string> addedDirs;
  for (const auto& [name, isDir] : diff.removed) {
    // What a removed subdirectory held was in its own watch's names.
    if (isDir && e.m_bSubtree) m_held.erase(FullPath(e, rel, name));
    if (WantsName(e, isDir)) e.m_proxy->FileRemoved(FullPath(e, rel, name));
  }
  for (const CDirStamp& n : diff.added) {
    // A creation record queued since the watch was made may repeat it.
    m_scanned.emplace(&e, wd, n.name);
    if (n.isDir) addedDirs.insert(n.name);
    if (WantsName(e, n.isDir)) e.m_proxy->FileAdded(FullPath(e, rel, n.name));
  }
  if (WantsModified(e))
    for (const CDirStamp& n : diff.modified) e.m_proxy->FileModified(FullPath(e, rel, n.name));
  return addedDirs;
}

void CWatchTree::LearnDirectory(int wd, const std::vector<CDirStamp>& names, bool reported) {
  CKnownNames& known = m_known[wd];
  for (const CDirStamp& n : names) known.Set(n.name, n.stamp, n.isDir, reported);
}

int CWatchTree::ReportRemovedSubtree(CWatchEntry& e, const std::string& rel) {
  int count = 0;
  for (int wd : std::vector<int>(e.m_wds.begin(), e.m_wds.end())) {
    auto subs = m_wds.find(wd);
    auto known = m_known.find(wd);
    if (subs == m_wds.end() || known == m_known.end()) continue;
    for (const CSub& s : subs->second) {
      if (s.entry != &e || s.rel != rel) continue;
      for (const std::string& dir : known->second.Directories()) count += ReportRemovedSubtree(e, Join(rel, dir));
      const CNameDiff gone = CKnownNames(known->second).Resync({});
      for (const auto& [name, isDir] : gone.removed) {
        if (WantsName(e, isDir)) e.m_proxy->FileRemoved(FullPath(e, rel, name));
        ++count;
      }
    }
  }
  return count;
}

void CWatchTree::Resync() {
  // Every directory is listed again and compared with what the delivered
  // records told: what changed meanwhile is reported now. Lost records may
  // also have announced new directories (whose watches are missing) or the
  // loss of a root.
  int added = 0, removed = 0, modified = 0, folders = 0;
  std::vector<int> wds;
  for (const auto& [wd, subs] : m_wds) wds.push_back(wd);
  for (int wd : wds) {
    auto it = m_wds.find(wd);
    if (it == m_wds.end() || it->second.empty()) continue;
    const std::vector<CSub> subs = it->second;
    std::vector<CDirStamp> now;
    if (!ListNameStamps(FullPath(*subs.front().entry, subs.front().rel, ""), now)) continue;
    ++folders;
    const CNameDiff diff = m_known[wd].Resync(now);
    added += static_cast<int>(diff.added.size());
    removed += static_cast<int>(diff.removed.size());
    modified += static_cast<int>(diff.modified.size());
    for (const CSub& s : subs) {
      CWatchEntry& e = *s.entry;
      if (e.m_bFailed) continue;
      for (const auto& [name, isDir] : diff.removed) {
        if (isDir && e.m_bSubtree) {
          removed += ReportRemovedSubtree(e, Join(s.rel, name));
          DropSubtree(e, Join(s.rel, name));
        }
        if (WantsName(e, isDir)) e.m_proxy->FileRemoved(FullPath(e, s.rel, name));
      }
      for (const CDirStamp& n : diff.added) {
        if (WantsName(e, n.isDir)) e.m_proxy->FileAdded(FullPath(e, s.rel, n.name));
        if (n.isDir && e.m_bSubtree) AddTree(e, Join(s.rel, n.name), true);
      }
      if (WantsModified(e))
        for (const CDirStamp& n : diff.modified) e.m_proxy->FileModified(FullPath(e, s.rel, n.name));
    }
  }
  m_bResynced = true;

  const std::vector<CWatchEntry*> entries = m_entries;
  for (CWatchEntry* e : entries) {
    if (e->m_bFailed) continue;
    if (!IsDirectory(e->m_directory)) {
      Fail(*e, ENOENT);
      continue;
    }
    if (const int err = AddTree(*e, "", false)) Fail(*e, err);
  }
  LogInfo(WFormat(L"The rescan of %d folders after the overflow found %d changes: %d added, %d deleted, %d modified",
                  folders, added + removed + modified, added, removed, modified));
}

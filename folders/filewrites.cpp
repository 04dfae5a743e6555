// The write tracker's states and its queue of due times.
#include "folders/filewrites.h"

#include <algorithm>

// Keeps one state per watch and file name and decides when its changes are reported. Each event
// updates the state, DueOf derives its due time and Queue enters that in a min-heap. TakeDue pops
// what has come due and reports, requeues or forgets the state. Heap entries are not removed
// early: one counts only while its time equals the state's queued.
CFileWrites::CState* CFileWrites::Find(int wd, const std::string& name) {
  auto dir = m_files.find(wd);
  if (dir == m_files.end()) return nullptr;
  auto it = dir->second.find(name);
  return it == dir->second.end() ? nullptr : &it->second;
}

uint64_t CFileWrites::DueOf(const CState& s) {
  if (s.pending) {
    // Pending without an open write is due at once (0). For writes from 0 to 4600 without a pause,
    // min(5600, 5000) gives 5000; a report at 4500 then holds that to 5500.
    uint64_t due = s.writing ? std::min(s.lastWrite + kWindowMs, s.firstWrite + kLongestHoldMs) : 0;
    if (s.hasReported) due = std::max(due, s.reported + kWindowMs);
    return due;
  }
  // Idle: forgotten once neither its report's window nor its creation's is open.
  return std::max(s.hasReported ? s.reported + kWindowMs : 0, s.isNew ? s.created + kWindowMs : 0);
}

void CFileWrites::Queue(int wd, const std::string& name, CState& s, uint64_t due) {
  due = std::max<uint64_t>(due, 1);  // 0 means "not queued"
  // A later due time needs no entry: the earlier one pops first and TakeDue works the time out
  // again, so steady writing does not grow the heap.
  if (s.queued && s.queued <= due) return;
  s.queued = due;
  m_queue.push({due, wd, name});
}

unsigned CFileWrites::Take(CState& s, uint64_t now) {
  const unsigned changes = s.pending;
  s.pending = 0;
  s.writing = false;
  s.isNew = false;
  s.reported = now;
  s.hasReported = true;
  return changes;
}

unsigned CFileWrites::Settle(int wd, const std::string& name, CState& s, uint64_t now) {
  const uint64_t due = DueOf(s);
  const unsigned changes = s.pending && due <= now ? Take(s, now) : 0;
  // After a report nothing is pending, so this queues the moment the state can be forgotten.
  Queue(wd, name, s, changes ? DueOf(s) : due);
  return changes;
}

void CFileWrites::Created(int wd, const std::string& name, uint64_t now) {
  CState& s = m_files[wd][name];
  // The heap entry outlives the reset, so its time must too, or the name would be queued twice.
  const uint64_t queued = s.queued;
  s = CState{};
  s.queued = queued;
  s.isNew = true;
  s.created = now;
  Queue(wd, name, s, DueOf(s));
}

void CFileWrites::Written(int wd, const std::string& name, uint64_t now) {
  CState& s = m_files[wd][name];
  if (!s.writing) s.firstWrite = now;
  s.writing = true;
  s.lastWrite = now;
  s.pending |= kWritten;
  Queue(wd, name, s, DueOf(s));
}

unsigned CFileWrites::Closed(int wd, const std::string& name, uint64_t now) {
  CState* s = Find(wd, name);
  if (!s) return 0;
  s->writing = false;
  s->isNew = false;
  return Settle(wd, name, *s, now);
}

unsigned CFileWrites::Metadata(int wd, const std::string& name, uint64_t now) {
  CState& s = m_files[wd][name];
  // Made: part of its addition (or of the first write's report).
  if (s.isNew && !s.writing && now < s.created + kWindowMs) return 0;
  s.pending |= kMetadata;
  return Settle(wd, name, s, now);
}

void CFileWrites::Removed(int wd, const std::string& name) {
  auto dir = m_files.find(wd);
  if (dir == m_files.end()) return;
  dir->second.erase(name);
  if (dir->second.empty()) m_files.erase(dir);
}

void CFileWrites::Moved(int fromWd, const std::string& from, int toWd, const std::string& to) {
  CState* s = Find(fromWd, from);
  if (!s) {
    Removed(toWd, to);
    return;
  }
  // Copied first, because Removed destroys what s points to.
  CState moved = *s;
  Removed(fromWd, from);
  moved.queued = 0;
  CState& target = m_files[toWd][to];
  const uint64_t queued = target.queued;
  target = moved;
  // Heap entries belong to a name, so the target keeps its own time.
  target.queued = queued;
  Queue(toWd, to, target, DueOf(target));
}

void CFileWrites::DirectoryGone(int wd) { m_files.erase(wd); }

int CFileWrites::NextDueMs(uint64_t now) const {
  if (m_queue.empty()) return -1;
  const uint64_t due = m_queue.top().due;
  return due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 60000));
}

void CFileWrites::TakeDue(uint64_t now,
                          const std::function<void(int wd, const std::string& name, unsigned changes)>& report) {
  while (!m_queue.empty() && m_queue.top().due <= now) {
    const CDue entry = m_queue.top();
    m_queue.pop();
    CState* s = Find(entry.wd, entry.name);
    // A later entry of a state that an earlier one served, or of a file gone.
    if (!s || s->queued != entry.due) continue;
    // The entry has left the heap; a time left here would make Queue refuse the later one,
    // stranding the state.
    s->queued = 0;
    const uint64_t due = DueOf(*s);
    if (due > now) {
      Queue(entry.wd, entry.name, *s, due);
    } else if (s->pending) {
      const unsigned changes = Take(*s, now);
      // Requeued before the callback, after which s is not touched.
      Queue(entry.wd, entry.name, *s, DueOf(*s));
      report(entry.wd, entry.name, changes);
    } else {
      Removed(entry.wd, entry.name);
    }
  }
}

size_t CFileWrites::Size() const {
  size_t n = 0;
  for (const auto& [wd, files] : m_files) n += files.size();
  return n;
}

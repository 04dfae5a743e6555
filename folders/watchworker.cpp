// The worker thread of CDirWatcher on inotify: its wait, the watcher's
// requests, and the reads it hands to its CWatchTree.
#include "folders/watchworker.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/orvanecore.h"
#include "folders/dirwatcher.h"
#include "folders/watchentry.h"
#include "platform/fileinfo.h"

namespace {

// One thread sleeps in epoll until a tagged descriptor is ready or a deadline passes, then serves
// what it finds in a fixed order: queued start and stop requests, inotify records parsed into the
// tree, mount checks, and last the delayed posts. Open must succeed before Run, since it allocates
// the read buffer. Run leaves only through End. The request queue is shared under the owner's
// lock, and an entry's state and result under the entry's own.
enum : uint32_t { kTagWake = 0, kTagInotify = 1, kTagMounts = 2 };
constexpr size_t kBufferSize = 256 * 1024;
// Batches read before requests are looked at again during a flood.
constexpr int kReadsPerWake = 8;

}  // namespace

CWatchWorker::CWatchWorker(CDirWatcher& owner) : m_owner(owner), m_tree(m_inotify, owner.m_bHeld) {}

int CWatchWorker::Open() {
  if (const int err = m_inotify.Open()) return err;
  // The fallback keeps a failure from returning 0, which the caller would take for success.
  if (!m_wake.Valid() || !m_epoll.Valid()) return errno ? errno : EMFILE;
  if (!m_epoll.Add(m_wake.Fd(), kTagWake) || !m_epoll.Add(m_inotify.Fd(), kTagInotify)) return errno;
  // Without the mount table, unmounts are found only where the kernel
  // reports them.
  m_mountTable = OpenMountTableWatch();
  // A failed registration is not an error for Open; the descriptor is reset to -1 so that the
  // destructor does not close it again.
  if (m_mountTable >= 0 && !m_epoll.AddPriority(m_mountTable, kTagMounts)) {
    close(m_mountTable);
    m_mountTable = -1;
  }
  m_buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  return 0;
}

CWatchWorker::~CWatchWorker() {
  if (m_mountTable >= 0) close(m_mountTable);
}

void CWatchWorker::Run() {
  std::vector<uint32_t> tags;
  for (;;) {
    int timeout = m_tree.NextDueMs();
    if (!m_soon.empty()) {
      // Rounded up so the wait does not end just before the deadline and spin on zero timeouts:
      // with 1.2 ms left and the tree due in 50 ms, the wait is 2 ms.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_soonDue - std::chrono::steady_clock::now());
      const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    bool wake = false, ready = false, mounts = false;
    int waited = -1;
    if (m_bBreak.exchange(false)) errno = EBADF;
    else waited = m_epoll.Wait(timeout, tags);
    if (waited < 0) {
      End(errno ? errno : EIO);
      return;
    }
    for (uint32_t tag : tags) {
      if (tag == kTagWake) wake = true;
      if (tag == kTagInotify) ready = true;
      if (tag == kTagMounts) mounts = true;
    }
    if (wake) {
      // Drained before the queue is taken: a request added afterwards rings again, whereas
      // draining later could swallow its ring.
      m_wake.Drain();
      if (m_owner.m_bForgetHeld.exchange(false)) m_tree.ForgetHeldNames();
      if (!ServeRequests()) {
        End(0);
        return;
      }
    }
    if (ready) {
      if (const int err = ReadAll()) {
        End(err);
        return;
      }
    }
    if (mounts) m_tree.CheckMountedRoots();
    m_tree.ReportDue();
    PostDue(false);
    if (m_owner.m_bEndAsked) {
      End(0);
      return;
    }
  }
}

void CWatchWorker::End(int error) {
  if (error) m_tree.FailAll(error);
  PostDue(true);
  m_owner.WorkerEnded(error);
}

void CWatchWorker::PostSoon(unsigned message) {
  const auto now = std::chrono::steady_clock::now();
  // Only the first message sets the deadline. With the 2 ms delay, a repeat at 1.5 ms adds nothing
  // and postpones nothing.
  if (m_soon.empty()) m_soonDue = now + kPostDelay;
  if (std::find(m_soon.begin(), m_soon.end(), message) == m_soon.end()) m_soon.push_back(message);
  // Within a long read (a burst of thousands) the loop is not back for a
  // while: what is due goes now.
  if (now >= m_soonDue) PostDue(true);
}

void CWatchWorker::PostDue(bool all) {
  if (m_soon.empty() || (!all && std::chrono::steady_clock::now() < m_soonDue)) return;
  std::vector<unsigned> due;
  // Emptied before posting, so a PostSoon call made during delivery cannot alter the list being
  // walked.
  due.swap(m_soon);
  if (m_owner.m_pPoster)
    for (unsigned message : due) m_owner.m_pPoster->PostMessage(message, 0, 0);
}

bool CWatchWorker::ServeRequests() {
  std::deque<CWatchEntry*> requests;
  {
    std::lock_guard<std::mutex> g(m_owner.m_requestLock);
    requests.swap(m_owner.m_requests);
  }
  for (auto it = requests.begin(); it != requests.end(); ++it) {
    CWatchEntry* e = *it;
    if (!e) {
      // Those behind the end are answered as the worker ends.
      std::lock_guard<std::mutex> g(m_owner.m_requestLock);
      // For a queue of A, null, B, A has been served and B returns ahead of newer requests.
      m_owner.m_requests.insert(m_owner.m_requests.begin(), it + 1, requests.end());
      return false;
    }
    int state;
    {
      std::lock_guard<std::mutex> g(e->m_lock);
      // Copied so the lock is free again when Start or Stop takes it.
      state = e->m_nState;
    }
    if (state == WATCH_STATE_START_REQUESTED) Start(*e);
    else if (state == WATCH_STATE_STOP_REQUESTED) Stop(*e);
  }
  return true;
}

void CWatchWorker::Start(CWatchEntry& e) {
  const int err = m_tree.Add(e);
  {
    std::lock_guard<std::mutex> g(e.m_lock);
    e.m_nLastError = err;
    if (!err) e.m_nState = WATCH_STATE_LISTENING;
  }
  e.m_proxy->WatchStarted(err, e.m_directory);
  std::lock_guard<std::mutex> g(e.m_lock);
  // Set after WatchStarted returns, so a waiter on m_done resumes with that callback finished,
  // whether the start succeeded or not.
  e.m_bDone = true;
  e.m_done.notify_all();
}

void CWatchWorker::Stop(CWatchEntry& e) {
  // Removed from the tree before the waiter is released.
  m_tree.Remove(e);
  std::lock_guard<std::mutex> g(e.m_lock);
  e.m_nState = WATCH_STATE_STOPPING;
  e.m_bDone = true;
  e.m_done.notify_all();
}

int CWatchWorker::ReadAll() {
  std::vector<CInotifyRecord> records;
  // Eight reads take at most 2 MiB. Running out of turns also returns 0, but Drained is called
  // only when a read finds nothing.
  for (int i = 0; i < kReadsPerWake; ++i) {
    int err = 0;
    const ssize_t n = m_inotify.Read(m_buffer.get(), kBufferSize, err);
    if (n == 0) {
      m_tree.Drained();
      return 0;
    }
    if (n < 0) return err;
    // Held: the names of the hold's start are what counts (see Hold).
    if (m_owner.m_bHeld) continue;
    records.clear();
    ParseInotifyRecords(m_buffer.get(), static_cast<size_t>(n), records);
    for (const CInotifyRecord& r : records) m_tree.Handle(r);
  }
  return 0;
}


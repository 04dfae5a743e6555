// The main-thread side of CDirWatcher: Watch and the unwatch operations, the
// handler bookkeeping, delivery of notices with the include/exclude filter,
// and the wildcard match.
#include "folders/dirwatcher.h"

#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>

#include "engine/orvanecore.h"
#include "folders/watchentry.h"
#include "folders/watchworker.h"
#include "platform/fileinfo.h"

// ---- patterns ----

std::vector<std::string> SplitPatternList(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  // For "a;;b" the items start at 0, 2 and 3: the one at 2 is empty and skipped, and start then
  // becomes 5, past the size of 4, which ends the loop. An empty list gives no items.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

namespace {

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Length of the UTF-8 sequence starting at s[i]; a stray byte counts alone.
size_t CharLength(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so
  // three; 0xF0 >> 3 is 30, so four. A sequence cut short or lacking its continuation bytes falls
  // back to 1, so the matcher always moves forward and never past the end.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

std::string_view NamePart(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool MatchesAny(std::string_view name, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns)
    if (WildcardMatch(name, p)) return true;
  return false;
}

}  // namespace

// Walks both strings once and remembers only the last star; on a mismatch that star takes one more
// character and matching resumes behind it. Earlier stars need no retry, since the last one can
// absorb whatever they would have. With "*b" and "abcb", the b at index 1 matches but leaves "cb"
// over, so the star grows until the final b ends both strings.
bool WildcardMatch(std::string_view name, std::string_view pattern) {
  size_t n = 0, p = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      ++p;
      // A star that ends the pattern takes the rest of the name, whatever it is.
      if (p == pattern.size()) return true;
      starP = p;
      starN = n;
      continue;
    }
    if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n += CharLength(name, n);
      continue;
    }
    if (p < pattern.size() && Fold(pattern[p]) == Fold(name[n])) {
      ++p;
      ++n;
      continue;
    }
    if (starP == std::string_view::npos) return false;
    // The last star takes one more character of the name.
    starN += CharLength(name, starN);
    n = starN;
    p = starP;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// ---- handlers ----

CChangeHandler::~CChangeHandler() { DetachFromWatcher(); }

// Copies the pointer under the lock and releases it before the call, because UnwatchHandler
// reaches DetachHandler, which takes the same non-recursive mutex.
void CChangeHandler::DetachFromWatcher() {
  CDirWatcher* w;
  {
    std::lock_guard<std::mutex> g(m_lock);
    w = m_pWatcher;
  }
  if (w) w->UnwatchHandler(this);
}

int CChangeHandler::WatchCount() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_nWatches;
}

CHandlerProxy::CHandlerProxy(COrvaneCore* poster, CChangeHandler* target, std::string_view include,
                             std::string_view exclude)
    : m_pPoster(poster), m_pTarget(target), m_pWorkerTarget(target), m_include(SplitPatternList(include)),
      m_exclude(SplitPatternList(exclude)) {}

// The cheap tests come first: a closed proxy or a name the patterns drop never reaches the
// handler's own hook. Only the four change kinds are offered to that hook; start results and read
// errors go on to the queue. The proxy must be owned by a shared_ptr, as Watch makes it, or
// shared_from_this would throw.
void CHandlerProxy::Post(int kind, const std::string& text1, const std::string& text2, int error) {
  if (m_bClosed || !PassesPatterns(kind, text1, text2)) return;
  if (kind < NOTICE_READ_ERROR && m_pWorkerTarget && m_pWorkerTarget->TakeOnWatcherThread(kind, text1, text2))
    return;
  auto notice = std::make_unique<CChangeNotice>();
  notice->m_owner = shared_from_this();
  notice->m_nKind = kind;
  notice->m_text1 = text1;
  notice->m_text2 = text2;
  notice->m_nError = error;
  if (m_pPoster) m_pPoster->PostMessage(WM_WATCH_NOTICE, 0, 0, std::move(notice));
}

void CHandlerProxy::FileAdded(const std::string& path) { Post(NOTICE_ADDED, path, {}, 0); }
void CHandlerProxy::FileRemoved(const std::string& path) { Post(NOTICE_REMOVED, path, {}, 0); }
void CHandlerProxy::FileModified(const std::string& path) { Post(NOTICE_MODIFIED, path, {}, 0); }
void CHandlerProxy::FileRenamed(const std::string& oldPath, const std::string& newPath) {
  Post(NOTICE_RENAMED, oldPath, newPath, 0);
}
void CHandlerProxy::ReadError(int error, const std::string& dir) { Post(NOTICE_READ_ERROR, dir, {}, error); }
void CHandlerProxy::WatchStarted(int error, const std::string& dir) {
  Post(NOTICE_WATCH_STARTED, dir, {}, error);
}

bool CHandlerProxy::PassesFilter(int kind, const std::string& path1, const std::string& path2) const {
  if (kind >= NOTICE_READ_ERROR) return true;
  // AcceptChange runs on the target, so the caller must have checked that it is not null, as
  // DeliverWatchNotice does.
  return PassesPatterns(kind, path1, path2) && m_pTarget->AcceptChange(kind, path1, path2);
}

bool CHandlerProxy::PassesPatterns(int kind, const std::string& path1, const std::string& path2) const {
  if (kind >= NOTICE_READ_ERROR) return true;
  // An empty include list admits every name, and an exclude match overrides an include match. With
  // include "*.txt", renaming "a.tmp" to "a.txt" passes through its new name.
  auto passes = [this](std::string_view name) {
    if (!m_include.empty() && !MatchesAny(name, m_include)) return false;
    return !MatchesAny(name, m_exclude);
  };
  // A rename counts when either of its names passes. The new name is taken
  // from the new path itself: in a subtree the two may lie in different
  // directories.
  return passes(NamePart(path1)) || (kind == NOTICE_RENAMED && passes(NamePart(path2)));
}

void DeliverWatchNotice(CEventPayload* payload) {
  auto* notice = dynamic_cast<CChangeNotice*>(payload);
  if (!notice || !notice->m_owner) return;
  // Holds the proxy through the calls below, since removing a failed entry also lets go of the
  // entry's proxy.
  const std::shared_ptr<CHandlerProxy> proxy = notice->m_owner;
  CChangeHandler* target = proxy->Target();
  // The target is cleared when a watch is retired or its start fails, so notices still queued for
  // it end here.
  if (!target) return;
  const std::string& t1 = notice->m_text1;
  const std::string& t2 = notice->m_text2;
  if (!proxy->PassesFilter(notice->m_nKind, t1, t2)) return;
  switch (notice->m_nKind) {
    case NOTICE_ADDED: target->FileAdded(t1); break;
    case NOTICE_REMOVED: target->FileRemoved(t1); break;
    case NOTICE_MODIFIED: target->FileModified(t1); break;
    case NOTICE_RENAMED: target->FileRenamed(t1, t2); break;
    case NOTICE_WATCH_STARTED: target->WatchStarted(notice->m_nError, t1); break;
    case NOTICE_READ_ERROR:
      // The handler may unwatch itself inside this call. RetireEntries then clears both pointers,
      // which is why they are tested only afterwards.
      target->ReadError(notice->m_nError, t1);
      // The worker has already let go of the directory; the entry goes now.
      if (proxy->m_pWatcher && proxy->m_pEntry) proxy->m_pWatcher->RemoveFailedEntry(proxy->m_pEntry);
      break;
    default: break;
  }
}

// ---- watcher ----

CDirWatcher::CDirWatcher(COrvaneCore* poster) : m_pPoster(poster) {}

// The thread has to be joined before the members go: destroying a std::thread that is still
// joinable terminates the program.
CDirWatcher::~CDirWatcher() { UnwatchAll(); }

size_t CDirWatcher::WatchCountForTests() const {
  std::lock_guard<std::mutex> g(m_tableLock);
  size_t n = 0;
  for (const auto& e : m_table)
    if (e) ++n;
  return n;
}

void CDirWatcher::BreakWorkerForTests() {
  if (m_worker) m_worker->BreakForTests();
}

void CDirWatcher::PostSoon(unsigned message) {
  // The worker's thread is the only one that touches what it holds.
  if (m_worker && OnWorkerThread())
    m_worker->PostSoon(message);
  else if (m_pPoster)
    m_pPoster->PostMessage(message, 0, 0);
}

bool CDirWatcher::PostRequest(CWatchEntry* entry) {
  {
    // The ended flag is tested and the entry queued under one lock, the same one WorkerEnded holds
    // while it sets the flag and empties the queue. A request is therefore either refused here or
    // found there, and no caller waits for an answer that cannot come.
    std::lock_guard<std::mutex> g(m_requestLock);
    if (m_bWorkerEnded) return false;
    m_requests.push_back(entry);
  }
  m_worker->Wake();
  return true;
}

void CDirWatcher::WorkerEnded(int error) {
  std::deque<CWatchEntry*> unanswered;
  {
    std::lock_guard<std::mutex> g(m_requestLock);
    m_bWorkerEnded = true;
    unanswered.swap(m_requests);
  }
  for (CWatchEntry* e : unanswered) {
    if (!e) continue;
    std::lock_guard<std::mutex> g(e->m_lock);
    // A start must not be answered with 0, which Watch would read as success, so a worker that
    // ended without an error gives ECANCELED. A stop only needs its waiter woken.
    if (e->m_nState == WATCH_STATE_START_REQUESTED) e->m_nLastError = error ? error : ECANCELED;
    else e->m_nState = WATCH_STATE_STOPPING;
    e->m_bDone = true;
    e->m_done.notify_all();
  }
}

void CDirWatcher::EndWorker() {
  // UnwatchAll on the worker's thread could only close its entries. They are retired here, on
  // another thread, where waiting is possible and their handlers can be given WatchStopped.
  if (m_bEndAsked) {
    std::vector<std::unique_ptr<CWatchEntry>> taken;
    {
      std::lock_guard<std::mutex> g(m_tableLock);
      for (auto& slot : m_table)
        if (slot && slot->m_proxy->m_bClosed) taken.push_back(std::move(slot));
    }
    RetireEntries(std::move(taken), true);
  }
  // One that has not ended yet ends once the call under way returns.
  PostRequest(nullptr);
  if (m_thread.joinable()) m_thread.join();
  // A thread id may be reused after the join; a stale one could make some later thread pass for
  // the worker.
  m_workerThread = std::thread::id();
  // The worker has ended: what it kept of a hold passes to the next one.
  if (m_bHeld) m_held = m_worker->GiveHeldNames();
  m_worker.reset();
  {
    std::lock_guard<std::mutex> g(m_requestLock);
    // A null left in the queue would end the next worker, and a flag left set would refuse all its
    // requests.
    m_requests.clear();
    m_bWorkerEnded = false;
  }
  m_bEndAsked = false;
}

// Builds the entry, makes sure a worker and its thread are running, then hands over the entry and
// waits for the answer. The handler and the table learn of the watch only after the worker has
// reported success, so a failed start leaves the handler's existing watches as they were.
int CDirWatcher::Watch(const std::string& directory, uint32_t notifyFilter, CChangeHandler* handler, bool subtree,
                       std::string_view include, std::string_view exclude) {
  if (directory.empty() || notifyFilter == 0 || !handler) return WATCH_ERROR_INVALID_PARAMETER;
  // The worker would wait for itself.
  if (OnWorkerThread()) return EDEADLK;
  if (!IsDirectory(directory)) return WATCH_ERROR_BAD_PATHNAME;

  std::unique_ptr<CWatchEntry> entry;
  try {
    auto proxy = std::make_shared<CHandlerProxy>(m_pPoster, handler, include, exclude);
    entry = std::make_unique<CWatchEntry>(proxy, directory, notifyFilter, subtree);
  } catch (const std::bad_alloc&) {
    return WATCH_ERROR_OUTOFMEMORY;
  }

  if (m_worker) {
    bool ended;
    {
      std::lock_guard<std::mutex> g(m_requestLock);
      ended = m_bWorkerEnded;
    }
    // EndWorker takes m_requestLock itself, so the flag is read in its own scope above and the
    // lock is free by now.
    if (ended || m_bEndAsked) EndWorker();
  }
  if (!m_worker) {
    auto worker = std::make_unique<CWatchWorker>(*this);
    // The worker is stored only once it has opened, so a failure here leaves m_worker empty and
    // the held names in place for the next attempt.
    if (const int err = worker->Open()) return err;
    worker->TakeHeldNames(std::move(m_held));
    m_held.clear();
    m_worker = std::move(worker);
  }
  if (!m_thread.joinable()) {
    try {
      m_thread = std::thread([this] {
        // Set by the thread itself before its loop starts, so OnWorkerThread is already right in
        // the first handler call made from there.
        m_workerThread = std::this_thread::get_id();
        OnWorkerStart();
        m_worker->Run();
        OnWorkerEnd();
      });
    } catch (const std::system_error& e) {
      // The opened worker stays in m_worker; the next Watch finds no joinable thread and tries to
      // start one again.
      return e.code().value() ? e.code().value() : WATCH_ERROR_MAX_THRDS_REACHED;
    }
  }

  CWatchEntry* raw = entry.get();
  raw->m_proxy->m_pWatcher = this;
  raw->m_proxy->m_pEntry = raw;
  {
    // The state and m_bDone are set before the request is queued. Afterwards the worker may
    // already have answered, and clearing m_bDone then would erase the answer and leave the loop
    // below waiting.
    std::lock_guard<std::mutex> g(raw->m_lock);
    raw->m_nState = WATCH_STATE_START_REQUESTED;
    raw->m_bDone = false;
  }
  // This value stands when PostRequest refuses the entry because the worker ended in the meantime.
  int error = ECANCELED;
  if (PostRequest(raw)) {
    std::unique_lock<std::mutex> g(raw->m_lock);
    while (!raw->m_bDone) raw->m_done.wait_for(g, std::chrono::seconds(10));
    raw->m_bDone = false;
    error = raw->m_nLastError;
  }
  if (error != 0) {
    // The worker holds nothing of a watch whose start failed.
    raw->m_proxy->m_pTarget = nullptr;
    raw->m_proxy->m_pEntry = nullptr;
    raw->m_proxy->m_pWatcher = nullptr;
    return error;
  }

  CDirWatcher* previous;
  {
    std::lock_guard<std::mutex> g(handler->m_lock);
    previous = handler->m_pWatcher;
  }
  // A handler belongs to one watcher at a time, so its watches in another one are removed first.
  // No handler lock is held here, since that removal takes it in DetachHandler.
  if (previous && previous != this) previous->UnwatchHandler(handler);
  {
    std::lock_guard<std::mutex> g(handler->m_lock);
    handler->m_pWatcher = this;
    ++handler->m_nWatches;
  }
  std::lock_guard<std::mutex> g(m_tableLock);
  // Slots emptied by earlier unwatches are reused before the table grows. Entries sit behind
  // unique_ptr, so pointers to them stay valid when the vector reallocates.
  for (auto& slot : m_table) {
    if (!slot) {
      slot = std::move(entry);
      return 0;
    }
  }
  m_table.push_back(std::move(entry));
  return 0;
}

void CDirWatcher::StopEntry(CWatchEntry& entry) {
  {
    std::lock_guard<std::mutex> g(entry.m_lock);
    entry.m_nState = WATCH_STATE_STOP_REQUESTED;
    entry.m_bDone = false;
  }
  // A refused request means the worker has ended and holds nothing of the entry, so there is
  // nothing to wait for. Otherwise the timeout only rechecks m_bDone; it does not give up, because
  // the caller destroys the entry afterwards.
  if (!PostRequest(&entry)) return;
  std::unique_lock<std::mutex> g(entry.m_lock);
  while (!entry.m_bDone) entry.m_done.wait_for(g, std::chrono::seconds(5));
  entry.m_bDone = false;
}

void CDirWatcher::DetachHandler(CChangeHandler* handler) {
  if (!handler) return;
  std::lock_guard<std::mutex> g(handler->m_lock);
  // The handler may have no watcher or belong to another one, whose count must not be touched.
  if (handler->m_pWatcher != this) return;
  if (--handler->m_nWatches <= 0) {
    handler->m_nWatches = 0;
    handler->m_pWatcher = nullptr;
  }
}

void CDirWatcher::RetireEntries(std::vector<std::unique_ptr<CWatchEntry>> entries, bool notifyStopped) {
  // The table lock is not held here: the worker takes it (an unwatch from
  // its own thread), and a handler's WatchStopped may call back into the
  // watcher.
  for (auto& e : entries) {
    // The entry is stopped before its proxy is cleared, so the worker makes no more calls for it.
    // The handler is detached before WatchStopped, so inside that call it no longer counts this
    // watch and may start a new one.
    StopEntry(*e);
    CHandlerProxy& proxy = *e->m_proxy;
    CChangeHandler* target = proxy.m_pTarget;
    proxy.m_pTarget = nullptr;
    proxy.m_pEntry = nullptr;
    proxy.m_pWatcher = nullptr;
    DetachHandler(target);
    if (notifyStopped && target) target->WatchStopped(e->m_directory);
  }
}

bool CDirWatcher::UnwatchHandler(CChangeHandler* handler) {
  if (OnWorkerThread()) return CloseFromWorker(handler);
  std::vector<std::unique_ptr<CWatchEntry>> taken;
  {
    std::lock_guard<std::mutex> g(m_tableLock);
    for (auto& slot : m_table)
      if (slot && slot->m_proxy->m_pTarget == handler) taken.push_back(std::move(slot));
  }
  // Read before the move below, which empties the vector.
  const bool any = !taken.empty();
  RetireEntries(std::move(taken), true);
  return any;
}

void CDirWatcher::RemoveFailedEntry(CWatchEntry* entry) {
  std::vector<std::unique_ptr<CWatchEntry>> taken;
  {
    std::lock_guard<std::mutex> g(m_tableLock);
    for (auto& slot : m_table)
      if (slot.get() == entry) taken.push_back(std::move(slot));
  }
  // No WatchStopped here: the handler has already heard of the loss through ReadError.
  RetireEntries(std::move(taken), false);
}

void CDirWatcher::ForgetHeldNames() {
  m_bHeld = false;
  m_held.clear();
  if (m_worker && m_thread.joinable()) {
    // The names a running worker holds belong to its thread, so they are not cleared from here;
    // the flag asks for it and the wake makes the worker look.
    m_bForgetHeld = true;
    m_worker->Wake();
  }
}

bool CDirWatcher::CloseFromWorker(CChangeHandler* handler) {
  bool any = false;
  std::lock_guard<std::mutex> g(m_tableLock);
  for (auto& slot : m_table) {
    // Compares m_pWorkerTarget, which is const, because m_pTarget is read and changed on the main
    // thread only. The entry stays in its slot with just the flag set, since retiring it would
    // mean waiting for this very thread.
    if (!slot || (handler && slot->m_proxy->m_pWorkerTarget != handler)) continue;
    slot->m_proxy->m_bClosed = true;
    any = true;
  }
  return any;
}

bool CDirWatcher::UnwatchAll() {
  if (OnWorkerThread()) {
    CloseFromWorker(nullptr);
    m_bEndAsked = true;
    return true;
  }
  // Without a thread there is nothing to stop, and the result tells the caller so.
  if (!m_thread.joinable()) return false;
  std::vector<std::unique_ptr<CWatchEntry>> taken;
  {
    std::lock_guard<std::mutex> g(m_tableLock);
    for (auto& slot : m_table)
      if (slot) taken.push_back(std::move(slot));
    m_table.clear();
  }
  RetireEntries(std::move(taken), true);
  EndWorker();
  // Cleared only after EndWorker, which reads the flag to decide whether to save the worker's held
  // names for the next one.
  m_bHeld = false;
  return true;
}

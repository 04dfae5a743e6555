// CDirWatcher: watches any number of directories with one inotify instance
// and one worker thread, and hands every change to a CChangeHandler on the
// main thread. The worker applies the include and exclude patterns, offers
// the change to the handler on its own thread (TakeOnWatcherThread), and
// otherwise turns it into a CChangeNotice that travels through the main
// window's queue (WM_WATCH_NOTICE); the handler's AcceptChange is applied
// when the notice is delivered. A file's writes reach FileModified once its
// writer is done with them (CFileWrites, folders/filewrites.h).
//
// Requests (start, stop, end) reach the worker through a queue and an
// eventfd; the worker answers on the entry's event and with posted notices.
// The worker never waits for the main thread, so a stop needs no message
// pumping: the main thread delivers WatchStopped itself once the worker has
// let go of the entry.
//
// The worker keeps the rules of the event sources. An unwatch returns only
// once the worker has let go of the entries, so no call for them is under
// way or comes later; UnwatchAll returns once the thread has ended. Called
// from the worker's own thread (a handler's TakeOnWatcherThread) nothing
// waits for the worker: the unwatched handlers get no further call, and the
// entries are let go of by the next call from another thread (the thread
// ends first when it was UnwatchAll); Watch is refused there. A worker
// whose wait or read failed ends its thread: every watch is reported lost
// (ReadError), so the folder manager tries them again, requests are
// answered at once instead of waited for, and the next Watch starts a new
// worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/eventpayload.h"
#include "folders/knownnames.h"

class COrvaneCore;
class CDirWatcher;
class CWatchEntry;
class CWatchWorker;

// Notify filter: the system's change-notification flags.
enum : uint32_t {
  FILE_NOTIFY_CHANGE_FILE_NAME = 0x001,
  FILE_NOTIFY_CHANGE_DIR_NAME = 0x002,
  FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x004,
  FILE_NOTIFY_CHANGE_SIZE = 0x008,
  FILE_NOTIFY_CHANGE_LAST_WRITE = 0x010,
  FILE_NOTIFY_CHANGE_LAST_ACCESS = 0x020,
  FILE_NOTIFY_CHANGE_CREATION = 0x040,
  FILE_NOTIFY_CHANGE_SECURITY = 0x100,
};

// Error codes of Watch besides the system's errno values.
enum : int {
  WATCH_ERROR_OUTOFMEMORY = 14,
  WATCH_ERROR_INVALID_PARAMETER = 87,
  WATCH_ERROR_BAD_PATHNAME = 161,
  WATCH_ERROR_MAX_THRDS_REACHED = 164,
};

// CChangeNotice kinds.
enum : int {
  NOTICE_ADDED = 1,
  NOTICE_REMOVED = 2,
  NOTICE_MODIFIED = 3,
  NOTICE_RENAMED = 4,
  NOTICE_READ_ERROR = 5,
  NOTICE_WATCH_STARTED = 6,
  NOTICE_WATCH_STOPPED = 7,
};

// Base of every receiver of changes. Paths are UTF-8. A handler that is
// destroyed while attached removes its watches first; derived classes call
// DetachFromWatcher() in their own destructor so that no call reaches a
// half-destroyed object.
// A handler is never destroyed on the worker's thread (inside one of its
// own calls).
class CChangeHandler {
 public:
  CChangeHandler() = default;
  virtual ~CChangeHandler();
  CChangeHandler(const CChangeHandler&) = delete;
  CChangeHandler& operator=(const CChangeHandler&) = delete;

  virtual void FileAdded(const std::string&) {}
  virtual void FileRemoved(const std::string&) {}
  virtual void FileRenamed(const std::string&, const std::string&) {}
  virtual void FileModified(const std::string&) {}
  virtual void ReadError(int, const std::string&) {}
  virtual void WatchStarted(int, const std::string&) {}
  virtual void WatchStopped(const std::string&) {}
  virtual bool AcceptChange(int, const std::string&, const std::string&) { return true; }
  // On the worker's thread, before a change (NOTICE_ADDED to
  // NOTICE_RENAMED) that passed the patterns is posted: true when the
  // handler has dealt with it there, and nothing is posted. The handler is
  // alive for the call: its watches are stopped, which waits for the
  // worker, before it is destroyed.
  virtual bool TakeOnWatcherThread(int, const std::string&, const std::string&) { return false; }

  void DetachFromWatcher();
  int WatchCount() const;

 private:
  friend class CDirWatcher;
  mutable std::mutex m_lock;
  CDirWatcher* m_pWatcher = nullptr;
  int m_nWatches = 0;
};

// Receives the worker's calls for one entry and posts them as notices. The
// notices hold it alive; its target is read and cleared on the main thread
// only, so a notice for a removed watch is freed undelivered.
class CHandlerProxy : public CChangeHandler, public std::enable_shared_from_this<CHandlerProxy> {
 public:
  CHandlerProxy(COrvaneCore* poster, CChangeHandler* target, std::string_view include, std::string_view exclude);

  void FileAdded(const std::string& path) override;
  void FileRemoved(const std::string& path) override;
  void FileRenamed(const std::string& oldPath, const std::string& newPath) override;
  void FileModified(const std::string& path) override;
  void ReadError(int error, const std::string& dir) override;
  void WatchStarted(int error, const std::string& dir) override;

  // Main thread.
  CChangeHandler* Target() const { return m_pTarget; }
  bool PassesFilter(int kind, const std::string& path1, const std::string& path2) const;
  // The include and exclude patterns alone (fixed at construction): any
  // thread, so the worker posts nothing they would drop.
  bool PassesPatterns(int kind, const std::string& path1, const std::string& path2) const;

 private:
  friend class CDirWatcher;
  friend void DeliverWatchNotice(CEventPayload* payload);
  void Post(int kind, const std::string& text1, const std::string& text2, int error);

  COrvaneCore* const m_pPoster;
  CChangeHandler* m_pTarget;
  // The target as it was made: the worker's, for TakeOnWatcherThread.
  CChangeHandler* const m_pWorkerTarget;
  CDirWatcher* m_pWatcher = nullptr;  // while its entry exists (main thread)
  CWatchEntry* m_pEntry = nullptr;
  // Set by an unwatch from the worker's own thread: nothing more is posted
  // or taken.
  std::atomic<bool> m_bClosed{false};
  const std::vector<std::string> m_include;
  const std::vector<std::string> m_exclude;
};

class CChangeNotice : public CEventPayload {
 public:
  std::shared_ptr<CHandlerProxy> m_owner;
  int m_nKind = 0;
  std::string m_text1;
  std::string m_text2;
  int m_nError = 0;
};

// Main thread: hands a WM_WATCH_NOTICE payload to its handler (or drops it).
void DeliverWatchNotice(CEventPayload* payload);

// ";"-separated list: empty items skipped, nothing trimmed.
std::vector<std::string> SplitPatternList(std::string_view list);
// "*" any run, "?" one character (a whole UTF-8 sequence), ASCII letters
// without regard to case; the whole name must match.
bool WildcardMatch(std::string_view name, std::string_view pattern);

class CDirWatcher {
 public:
  explicit CDirWatcher(COrvaneCore* poster);
  virtual ~CDirWatcher();
  CDirWatcher(const CDirWatcher&) = delete;
  CDirWatcher& operator=(const CDirWatcher&) = delete;

  // 0 or an error code; blocks until the worker has set the watch up.
  int Watch(const std::string& directory, uint32_t notifyFilter, CChangeHandler* handler, bool subtree,
            std::string_view include = {}, std::string_view exclude = {});
  bool UnwatchHandler(CChangeHandler* handler);
  bool UnwatchAll();
  // From a handler's TakeOnWatcherThread: posts message (no payload) a
  // moment later, once for all the changes taken meanwhile (and every few
  // ms through a long run of them), so that the main thread stays asleep
  // while a command just started there gets to its exec. Anywhere else it
  // is posted at once.
  void PostSoon(unsigned message);

  // While the settings are edited the watches deliver nothing: Hold makes
  // the worker drop the kernel's records. The names each watched directory
  // held when the hold began are kept through the UnwatchAll that follows
  // (which ends the hold), and the next watch of the same directory reports
  // what differs from them, as the rescan after an overflow does; so a
  // change made meanwhile is reported once, after the rules are in force
  // again. ForgetHeldNames ends a hold that no UnwatchAll ended and drops
  // what no new watch took (main thread).
  void Hold() { m_bHeld = true; }
  void ForgetHeldNames();

  size_t WatchCountForTests() const;
  // Tests: the worker's next wait fails as a broken descriptor's would, and
  // its thread ends.
  void BreakWorkerForTests();

 protected:
  virtual void OnWorkerStart() {}
  virtual void OnWorkerEnd() {}

 private:
  friend class CWatchWorker;
  friend void DeliverWatchNotice(CEventPayload* payload);

  bool OnWorkerThread() const { return std::this_thread::get_id() == m_workerThread.load(); }
  // False, with nothing queued, once the worker has ended: no answer will
  // come, and none is needed (it holds nothing of the entry any more).
  bool PostRequest(CWatchEntry* entry);
  // Worker thread, as its loop ends: what is queued is answered (a start
  // with `error`, or ECANCELED), and so is every later request, at once.
  void WorkerEnded(int error);
  // Joins a worker whose thread has ended (or was told to end from inside)
  // and lets it go, keeping what it held of a hold; the entries an UnwatchAll
  // from inside asked to end are retired first. Main thread.
  void EndWorker();
  // From the worker's own thread: the handler's watches (all, for null)
  // deliver nothing more; true when there were any.
  bool CloseFromWorker(CChangeHandler* handler);
  // Main thread: asks the worker to let go of the entry and waits for it.
  void StopEntry(CWatchEntry& entry);
  // Removes the entries (already out of the table) and delivers WatchStopped.
  void RetireEntries(std::vector<std::unique_ptr<CWatchEntry>> entries, bool notifyStopped);
  void RemoveFailedEntry(CWatchEntry* entry);
  void DetachHandler(CChangeHandler* handler);

  COrvaneCore* const m_pPoster;
  std::unique_ptr<CWatchWorker> m_worker;
  std::thread m_thread;

  mutable std::mutex m_tableLock;
  std::vector<std::unique_ptr<CWatchEntry>> m_table;  // a removed watch leaves an empty slot

  std::mutex m_requestLock;
  std::deque<CWatchEntry*> m_requests;  // null: end the worker
  bool m_bWorkerEnded = false;          // its loop has ended; under m_requestLock
  std::atomic<std::thread::id> m_workerThread{};
  // UnwatchAll from the worker's own thread: the loop ends after the call.
  std::atomic<bool> m_bEndAsked{false};

  std::atomic<bool> m_bHeld{false};
  std::atomic<bool> m_bForgetHeld{false};
  // Directory path -> its names when the hold began: the ended worker's,
  // until the next worker takes them at its creation.
  std::unordered_map<std::string, CKnownNames> m_held;
};

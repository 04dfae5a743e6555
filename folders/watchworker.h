// CWatchWorker: the worker thread's half of CDirWatcher, on inotify. It owns
// the inotify instance, its doorbell and epoll set, serves the watcher's
// requests and feeds what it reads to its CWatchTree; nothing here is
// touched by another thread except the doorbell.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "folders/knownnames.h"
#include "folders/watchtree.h"
#include "platform/inotify.h"
#include "platform/wakeup.h"

class CDirWatcher;
class CWatchEntry;

class CWatchWorker {
 public:
  explicit CWatchWorker(CDirWatcher& owner);
  ~CWatchWorker();
  CWatchWorker(const CWatchWorker&) = delete;
  CWatchWorker& operator=(const CWatchWorker&) = delete;
  // 0 or errno.
  int Open();
  void Wake() { m_wake.Ring(); }
  // The thread body: returns after the end request, an UnwatchAll from
  // inside, or a wait or read that failed.
  void Run();
  // Tests: the next wait fails as a broken descriptor's would.
  void BreakForTests() {
    m_bBreak = true;
    m_wake.Ring();
  }
  // Worker thread: posts message to the watcher's poster kPostDelay after
  // the first such call (once, however many came meanwhile; a call that
  // finds it overdue posts it), or when the worker ends. A command started
  // here gets to its exec before the main thread wakes beside it to log
  // what was done.
  void PostSoon(unsigned message);
  static constexpr std::chrono::milliseconds kPostDelay{2};

  // Before the thread runs / after it has ended (CDirWatcher::Hold).
  void TakeHeldNames(std::unordered_map<std::string, CKnownNames> names) { m_tree.TakeHeldNames(std::move(names)); }
  std::unordered_map<std::string, CKnownNames> GiveHeldNames() { return m_tree.GiveHeldNames(); }

 private:
  bool ServeRequests();
  void Start(CWatchEntry& e);
  void Stop(CWatchEntry& e);
  // 0, or the error of a read that failed.
  int ReadAll();
  // As the loop ends: after a failure every watch is reported lost, so that
  // each is tried again; then the requests left are answered.
  void End(int error);
  // Posts what PostSoon holds once it is due, or all of it now.
  void PostDue(bool all);

  CDirWatcher& m_owner;
  CInotify m_inotify;
  CWakeup m_wake;
  CEpollSet m_epoll;
  int m_mountTable = -1;
  CWatchTree m_tree;
  std::vector<unsigned> m_soon;
  std::chrono::steady_clock::time_point m_soonDue;
  // Left unwritten until a read fills it: the kernel writes only what a
  // read returns, so an idle watcher keeps a page or two of it resident,
  // not the whole buffer a flood needs.
  std::unique_ptr<char[]> m_buffer;
  std::atomic<bool> m_bBreak{false};
};

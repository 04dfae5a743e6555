// CSourceWorker: the thread of an event source and the one rule for its
// lifetime, which every source composes. A source is started with its change
// signal (Start) and stopped by Stop(), which returns only after the last
// signal call has finished and the thread has ended. Neither waits for the
// thread to serve anything. Stop() from inside the signal, on the worker's
// own thread, does not wait for itself: the thread ends once the call
// returns and is joined by the next Start or by the destructor. A thread
// that ended on its own (its loop gave up, or a poll failed) leaves the
// worker Ended() until it is stopped, so that its source reports itself
// unreachable (CWmiProvider::Reachable) and the layer tries again at the
// kind's next start instead of waiting on a source that no longer serves.
//
// The source's loop runs on the thread with the worker as its view: it waits
// with Poll (its own descriptors and the worker's doorbell), leaves when
// Stopping() says so, and raises the change signal with Raise(). Declare the
// worker after every member its loop uses, so that it stops first, and call
// Stop outside every lock the loop or the signal takes.
#pragma once

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/callgate.h"
#include "platform/threadname.h"
#include "platform/wakeup.h"

class CSourceWorker {
 public:
  using Loop = std::function<void(CSourceWorker&)>;

  CSourceWorker(std::string threadName, Loop loop) : m_threadName(std::move(threadName)), m_loop(std::move(loop)) {}
  // Stops the thread. A source is never destroyed from inside its own signal.
  ~CSourceWorker() { Stop(); }
  CSourceWorker(const CSourceWorker&) = delete;
  CSourceWorker& operator=(const CSourceWorker&) = delete;

  // Starts the thread with this signal; while it runs, replaces the signal
  // (returning once no call of the old one is under way). A thread that was
  // stopped (from inside its signal, or soon), or ended (or ending) on its own, is
  // joined first.
  // False when no thread can be had (no doorbell).
  bool Start(std::function<void()> signal) {
    if (OnWorkerThread()) {
      // From inside the signal: the loop goes on once the call returns,
      // unless a Stop from another thread is waiting for it to end.
      std::lock_guard<std::mutex> g(m_stopLock);
      if (m_bJoining) return false;
      m_signal.Set(std::move(signal));  // waits for no one: this thread is the only caller
      m_bStop = false;
      return true;
    }
    std::lock_guard<std::mutex> c(m_control);
    if (m_thread.joinable() && (m_bStop || m_bExited || m_bBroken)) JoinLocked();
    m_signal.Set(std::move(signal));
    if (m_thread.joinable()) return true;
    if (!m_wake.Valid()) return false;
    m_wake.Drain();
    m_bStop = false;
    m_bBroken = false;
    m_bBreakPoll = false;
    m_bExited = false;
    m_bStarted = true;
    m_thread = std::thread([this] {
      m_threadId = std::this_thread::get_id();
      SetCurrentThreadName(m_threadName.c_str());
      m_loop(*this);
      m_bExited = true;
    });
    return true;
  }

  // Returns once the last signal call has finished and the thread has
  // ended; from inside the signal, once no other call is under way.
  void Stop() {
    if (OnWorkerThread()) {
      m_bStop = true;
      m_signal.Clear();
      return;
    }
    std::lock_guard<std::mutex> c(m_control);
    JoinLocked();
  }

  // Stops without waiting for anything: the thread ends once its loop sees
  // it, and is joined by the next Start or Stop. For a source of several
  // threads, stopped from inside the signal on one of them: two of its
  // threads stopping each other from inside their calls would wait for
  // each other.
  void StopSoon() {
    m_bStop = true;
    m_wake.Ring();
    m_signal.Drop();
  }

  // A provider's SetChangeSignal: started with a signal, stopped by none.
  void SetChangeSignal(std::function<void()> signal) {
    if (signal) Start(std::move(signal));
    else Stop();
  }

  // Started and not stopped (the thread may have ended on its own). Never
  // waits, not even for a Start or Stop under way.
  bool Running() const { return m_bStarted && !m_bStop; }
  // The thread ended without being told to: the source cannot be reached.
  bool Ended() const { return m_bExited && !m_bStop; }
  // Wakes the loop's Poll (any thread).
  void Ring() { m_wake.Ring(); }

  // --- For the loop, on the worker's thread --------------------------------

  bool Stopping() const { return m_bStop || m_bBroken; }
  bool OnWorkerThread() const { return std::this_thread::get_id() == m_threadId.load(); }
  // poll() over the loop's descriptors and the doorbell (drained when it
  // rang): the number of the loop's descriptors ready, 0 on time-out or a
  // ring, -1 with errno when poll failed. `ready` is sized to `fds`.
  int Poll(const std::vector<CPollRequest>& fds, int timeoutMs, std::vector<char>& ready) {
    if (m_bBreakPoll.exchange(false)) {
      // As a descriptor gone bad would: the loop cannot wait any more.
      m_bBroken = true;
      ready.assign(fds.size(), 0);
      errno = EBADF;
      return -1;
    }
    std::vector<CPollRequest> all(fds);
    all.push_back({m_wake.Fd(), POLLIN});
    std::vector<char> r;
    int n = PollEvents(all, timeoutMs, r);
    ready.assign(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(fds.size()));
    if (n < 0) return -1;
    if (r.back()) {
      m_wake.Drain();
      --n;
    }
    return n;
  }
  // Calls the signal, if set; false when there was none to call.
  bool Raise() { return !m_bStop && m_signal.Call(); }

  // Tests: the loop's next Poll fails as a broken descriptor would, and the
  // worker ends its thread.
  void BreakPollForTests() {
    m_bBreakPoll = true;
    m_wake.Ring();
  }

 private:
  // m_control held.
  void JoinLocked() {
    if (!m_thread.joinable()) return;
    {
      std::lock_guard<std::mutex> g(m_stopLock);
      m_bJoining = true;
      m_bStop = true;
    }
    m_wake.Ring();
    m_signal.Clear();
    m_thread.join();
    {
      std::lock_guard<std::mutex> g(m_stopLock);
      m_bJoining = false;
    }
    m_bStarted = false;
    m_threadId = std::thread::id();
    m_bExited = false;
    m_bBroken = false;
  }

  const std::string m_threadName;
  const Loop m_loop;
  CWakeup m_wake;
  CCallGate<> m_signal;
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bBroken{false};
  std::atomic<bool> m_bBreakPoll{false};
  std::atomic<bool> m_bExited{false};
  std::atomic<bool> m_bStarted{false};
  std::atomic<std::thread::id> m_threadId{};  // set by the thread itself, first
  mutable std::mutex m_control;  // m_thread; Start and Stop from outside the thread
  std::mutex m_stopLock;         // m_bJoining, and m_bStop cleared from inside the signal
  bool m_bJoining = false;       // a Stop from outside waits for the thread to end
  std::thread m_thread;
};

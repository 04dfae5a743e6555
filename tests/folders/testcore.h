// A COrvaneCore for in-process tests: posted messages land in a queue that
// the test thread (standing in for the main thread) pumps. A gate can hold
// posting threads back, to let a kernel queue fill up behind them.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/orvanecore.h"
#include "engine/triggermgr.h"
#include "folders/dirwatcher.h"
#include "folders/foldermgr.h"

class CTestCore : public COrvaneCore {
 public:
  struct CMessage {
    unsigned msg;
    std::unique_ptr<CEventPayload> payload;
  };

  bool PostMessage(unsigned msg, uintptr_t, intptr_t, std::unique_ptr<CEventPayload> payload) override {
    std::unique_lock<std::mutex> g(m_lock);
    ++m_nAtGate;
    m_cv.notify_all();
    m_gateCv.wait(g, [this] { return m_bGateOpen; });
    --m_nAtGate;
    if (!m_bAccepting) return false;
    ++m_nPosted;
    m_queue.push_back({msg, std::move(payload)});
    m_cv.notify_all();
    return true;
  }

  // Stand-in for the main window's dispatch.
  std::function<void(CMessage&)> m_dispatch = [](CMessage& m) {
    if (m.msg == WM_WATCH_NOTICE) DeliverWatchNotice(m.payload.get());
  };

  // Dispatches as the main window does for a folder manager (the pointer
  // is read at each message, so it may be set later).
  template <typename Mgr>
  void RouteFolderMessages(Mgr* const& mgr) {
    m_dispatch = [&mgr](CMessage& m) {
      if (m.msg == WM_WATCH_NOTICE) DeliverWatchNotice(m.payload.get());
      if (m.msg == WM_FOLDER_EVENT) mgr->ChangeHandler(0, m.payload.get());
      if (m.msg == WM_FOLDER_FIRED) mgr->FiringsDone();
    };
  }

  // Dispatches messages until done() holds or the time is up.
  bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (done()) return true;
      CMessage m;
      {
        std::unique_lock<std::mutex> g(m_lock);
        // In slices: done() may wait for something outside the queue.
        const auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        if (!m_cv.wait_until(g, slice, [this] { return !m_queue.empty(); })) {
          if (std::chrono::steady_clock::now() >= deadline) return done();
          continue;
        }
        m = std::move(m_queue.front());
        m_queue.pop_front();
      }
      m_dispatch(m);
    }
  }
  // Dispatches for a while: for "nothing more arrives" checks.
  void PumpFor(int ms) { PumpUntil([] { return false; }, ms); }

  void SetGate(bool open) {
    std::lock_guard<std::mutex> g(m_lock);
    m_bGateOpen = open;
    m_gateCv.notify_all();
  }
  // Waits until a poster is held at the closed gate; false when the time is
  // up first.
  bool WaitUntilHeld(int timeoutMs = 10000) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return m_nAtGate > 0 && !m_bGateOpen; });
  }
  // Messages posted so far, dispatched or not.
  size_t PostedCount() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_nPosted;
  }
  void SetAccepting(bool on) {
    std::lock_guard<std::mutex> g(m_lock);
    m_bAccepting = on;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv, m_gateCv;
  std::deque<CMessage> m_queue;
  bool m_bGateOpen = true;
  bool m_bAccepting = true;
  size_t m_nPosted = 0;
  int m_nAtGate = 0;
};

// CTestCore: an application core for the object layer's and the process
// kind's tests. It records what is posted to the main window (once the test
// says the window exists) and pumps the Qt events through which the layer
// delivers notifications.
#pragma once

#include <QCoreApplication>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/orvanecore.h"
#include "wmi/wmiobject.h"

struct CPosted {
  unsigned msg = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  std::unique_ptr<CEventPayload> payload;
  const CWmiObject* Object() const { return dynamic_cast<const CWmiObject*>(payload.get()); }
};

class CTestCore : public COrvaneCore {
 public:
  bool PostMessage(unsigned msg, uintptr_t wParam, intptr_t lParam, std::unique_ptr<CEventPayload> payload) override {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_bWindow) {
      ++m_nRefused;
      return false;
    }
    m_posted.push_back(CPosted{msg, wParam, lParam, std::move(payload)});
    return true;
  }
  void SetWindow(bool exists) {
    std::lock_guard<std::mutex> g(m_lock);
    m_bWindow = exists;
  }
  // Posts refused while there was no window.
  size_t Refused() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_nRefused;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_posted.size();
  }
  std::vector<CPosted> Take() {
    std::lock_guard<std::mutex> g(m_lock);
    return std::exchange(m_posted, {});
  }
  // Pumps the main thread's events until `n` messages are there or time is up.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (Count() >= n) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Pumps for a while, for tests that expect nothing to arrive.
  void Pump(std::chrono::milliseconds time) { WaitFor(SIZE_MAX, time); }

 private:
  std::mutex m_lock;
  bool m_bWindow = true;
  std::vector<CPosted> m_posted;
  size_t m_nRefused = 0;
};

// CCallGate: a callback that one thread calls while others may replace or
// clear it. Replacing or clearing returns once no call of the old callback
// is under way on another thread, so what the old one uses may go as soon as
// that returns; a thread that replaces or clears it from inside a call of
// its own does not wait for itself. The child reaper's end handler and the
// event sources' change signals keep this one rule.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

template <class... Args>
class CCallGate {
 public:
  using Callee = std::function<void(Args...)>;

  void Set(Callee callee) {
    Callee old;
    {
      std::unique_lock<std::mutex> lk(m_lock);
      old = std::exchange(m_callee, std::move(callee));
      const std::thread::id self = std::this_thread::get_id();
      m_idle.wait(lk, [&] {
        return std::all_of(m_callers.begin(), m_callers.end(), [&](std::thread::id id) { return id == self; });
      });
    }
    // Destroyed outside the lock: what it holds may call back into its owner.
    old = nullptr;
  }
  void Clear() { Set({}); }
  // Clears it without waiting: a call under way may still be finishing.
  void Drop() {
    Callee old;
    {
      std::lock_guard<std::mutex> g(m_lock);
      old = std::exchange(m_callee, nullptr);
    }
  }

  bool Armed() const {
    std::lock_guard<std::mutex> g(m_lock);
    return static_cast<bool>(m_callee);
  }

  // Calls the callback, if one is set, outside the gate's lock; false when
  // none is.
  template <class... A>
  bool Call(A&&... args) {
    Callee callee;
    const std::thread::id self = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (!m_callee) return false;
      callee = m_callee;
      m_callers.push_back(self);
    }
    callee(std::forward<A>(args)...);
    // The copy goes before the call counts as finished: it is part of it.
    callee = nullptr;
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_callers.erase(std::find(m_callers.begin(), m_callers.end(), self));
    }
    m_idle.notify_all();
    return true;
  }

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_idle;
  Callee m_callee;
  std::vector<std::thread::id> m_callers;  // one entry per call under way
};

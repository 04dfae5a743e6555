// CEvent: a manual- or auto-reset event that threads wait on, alone or
// together with descriptors. It is an eventfd whose counter is non-zero
// exactly while the event is set, so poll() on Fd() sees it.
#pragma once

#include <initializer_list>
#include <mutex>

class CEvent {
 public:
  enum class Reset { Manual, Auto };
  explicit CEvent(Reset kind);
  ~CEvent();
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  bool Valid() const { return m_fd >= 0; }
  void Set();
  void ResetEvent();
  bool IsSet() const;
  // Waits up to timeoutMs (-1: no limit). An auto-reset event is reset by
  // the wait that sees it. True when the event was set.
  bool Wait(int timeoutMs);
  // After poll() reported Fd() readable: for an auto-reset event, takes the
  // signal (false when another waiter took it first); manual: IsSet().
  bool Consume();
  int Fd() const { return m_fd; }

 private:
  Reset m_kind;
  int m_fd = -1;
  mutable std::mutex m_lock;
  bool m_bSet = false;
};

// Waits until one of the events is set; returns its index, or -1 on time-out.
int WaitForAnyEvent(std::initializer_list<CEvent*> events, int timeoutMs);

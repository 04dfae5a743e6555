// CNameFetcher: asks a manager for its names (EnumerateNames) on a worker
// thread, so that a slow or absent source (no system bus, a large journal)
// never freezes the sheet, and hands them to a callback on the main thread.
// The destructor waits for the worker: the manager is not used by anyone
// else while the sheet is open, and must not be once it has closed.
#pragma once

#include <QObject>

#include <functional>
#include <string>
#include <thread>
#include <vector>

class CTriggerMgr;

class CNameFetcher {
 public:
  using Done = std::function<void(std::vector<std::wstring> names)>;
  CNameFetcher() = default;
  ~CNameFetcher();
  CNameFetcher(const CNameFetcher&) = delete;
  CNameFetcher& operator=(const CNameFetcher&) = delete;

  // done runs on receiver's thread; receiver must outlive this object. A
  // missing manager gives an empty list at once.
  void Start(CTriggerMgr* manager, QObject* receiver, Done done);
  bool IsRunning() const { return m_thread.joinable(); }

 private:
  std::thread m_thread;
};

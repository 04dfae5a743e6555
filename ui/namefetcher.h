// CNameFetcher: asks a manager for its names (EnumerateNames) on a worker
// thread, so that a slow or absent source (no system bus, a large journal,
// NetworkManager taking its time) never freezes the sheet, and hands them
// to a callback on the main thread. Closing the page never waits for the
// worker: a fetch still running then is abandoned, its result dropped, and
// the thread handed to the application object, which joins it before the
// managers go. Meanwhile the worker uses only EnumerateNames, which reads
// through the object layer's queries; those are safe beside the listeners
// that start again when the sheet closes.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/abandonedwork.h"

class CTriggerMgr;

class CNameFetcher {
 public:
  using Done = std::function<void(std::vector<std::wstring> names)>;
  explicit CNameFetcher(CAbandonedWork& abandoned) : m_abandoned(abandoned) {}
  ~CNameFetcher() { Abandon(); }
  CNameFetcher(const CNameFetcher&) = delete;
  CNameFetcher& operator=(const CNameFetcher&) = delete;

  // done runs on receiver's thread while this object lives, never after;
  // receiver must outlive this object. A missing manager gives an empty
  // list at once.
  void Start(CTriggerMgr* manager, QObject* receiver, Done done);
  bool IsRunning() const { return m_thread.joinable() && !m_finished->load(); }

 private:
  // What the worker and the page share: the page clears the receiver when
  // it gives up, under the lock that the worker posts under.
  struct CShared;
  void Abandon();

  CAbandonedWork& m_abandoned;
  std::shared_ptr<CShared> m_shared;
  CAbandonedWork::Finished m_finished = std::make_shared<std::atomic<bool>>(false);
  std::thread m_thread;
};

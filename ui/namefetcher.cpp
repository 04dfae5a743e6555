// The worker that fetches a kind's names for its settings page.
#include "ui/namefetcher.h"

#include <QMetaObject>

#include <mutex>

#include "engine/triggermgr.h"
#include "platform/threadname.h"

struct CNameFetcher::CShared {
  std::mutex lock;
  QObject* receiver = nullptr;
};

void CNameFetcher::Abandon() {
  if (m_shared) {
    std::lock_guard<std::mutex> g(m_shared->lock);
    m_shared->receiver = nullptr;
  }
  m_shared.reset();
  if (m_thread.joinable()) m_abandoned.Adopt(std::move(m_thread), m_finished);
}

void CNameFetcher::Start(CTriggerMgr* manager, QObject* receiver, Done done) {
  Abandon();
  if (!manager) {
    done({});
    return;
  }
  m_shared = std::make_shared<CShared>();
  m_shared->receiver = receiver;
  m_finished = std::make_shared<std::atomic<bool>>(false);
  m_thread = std::thread([manager, shared = m_shared, finished = m_finished, done = std::move(done)] {
    SetCurrentThreadName("names");
    std::vector<std::wstring> names = manager->EnumerateNames();
    {
      // The receiver cannot go while the lock is held (its page clears it
      // first); an event posted to it goes with it if it is destroyed
      // before the event is handled.
      std::lock_guard<std::mutex> g(shared->lock);
      if (shared->receiver)
        QMetaObject::invokeMethod(
            shared->receiver, [done, names = std::move(names)]() mutable { done(std::move(names)); },
            Qt::QueuedConnection);
    }
    finished->store(true);
  });
}

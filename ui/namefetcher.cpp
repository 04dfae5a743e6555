// The worker that fetches a kind's names for its settings page.
#include "ui/namefetcher.h"

#include <QMetaObject>

#include "engine/triggermgr.h"
#include "platform/threadname.h"

CNameFetcher::~CNameFetcher() {
  if (m_thread.joinable()) m_thread.join();
}

void CNameFetcher::Start(CTriggerMgr* manager, QObject* receiver, Done done) {
  if (m_thread.joinable()) m_thread.join();
  if (!manager) {
    done({});
    return;
  }
  m_thread = std::thread([manager, receiver, done = std::move(done)] {
    SetCurrentThreadName("names");
    std::vector<std::wstring> names = manager->EnumerateNames();
    // The receiver outlives this thread (its owner joins it first), so the
    // call is queued to a live object; Qt drops it if the object goes first.
    QMetaObject::invokeMethod(
        receiver, [done, names = std::move(names)]() mutable { done(std::move(names)); }, Qt::QueuedConnection);
  });
}

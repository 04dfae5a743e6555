// Folder handler operations: changes become posted CFolderEvents.
#include "folders/folderhandler.h"

#include "log/activitylog.h"
#include "engine/orvanecore.h"
#include "engine/triggerrule.h"
#include "folders/folderevent.h"
#include "folders/foldermgr.h"
#include "folders/foldersnapshot.h"
#include "platform/textconv.h"

CFolderHandler::CFolderHandler(CTriggerRule* rule, COrvaneCore* app, uint32_t startStamp, CFolderMgr* manager)
    : m_dwStartStamp(startStamp), m_pRule(rule), m_pApp(app), m_pManager(manager) {}

CFolderHandler::~CFolderHandler() { DetachFromWatcher(); }

void CFolderHandler::Post(int optionBit, const wchar_t* operation, const std::string& file1,
                          const std::string& file2) {
  if (!(m_pRule->m_nOption & optionBit)) return;
  auto event = std::make_unique<CFolderEvent>();
  event->m_strFile1 = Utf8ToWide(file1);
  event->m_strFile2 = Utf8ToWide(file2);
  event->m_strOperation = operation;
  event->m_pRule = m_pRule;
  event->m_dwStartStamp = m_dwStartStamp;
  // Straight on when this runs on the main thread (a delivered watch
  // notice). The built-in rule's firing reloads the settings, which deletes
  // this handler: it goes through the queue.
  if (m_pRule->m_bBuiltIn) m_pApp->PostMessage(WM_FOLDER_EVENT, 0, 0, std::move(event));
  else m_pApp->SendMessage(WM_FOLDER_EVENT, 0, 0, std::move(event));
}

void CFolderHandler::FileAdded(const std::string& path) { Post(OPT_FOLDER_ADD, L"ADD", path, {}); }
void CFolderHandler::FileRemoved(const std::string& path) { Post(OPT_FOLDER_DELETE, L"DELETE", path, {}); }
void CFolderHandler::FileModified(const std::string& path) { Post(OPT_FOLDER_MODIFY, L"MODIFY", path, {}); }
void CFolderHandler::FileRenamed(const std::string& oldPath, const std::string& newPath) {
  Post(OPT_FOLDER_RENAME, L"RENAME", oldPath, newPath);
}

bool CFolderHandler::TakeOnWatcherThread(int kind, const std::string& path1, const std::string& path2) {
  if (!m_pManager) return false;
  switch (kind) {
    case NOTICE_ADDED: return m_pManager->FireOnWatcherThread(*this, OPT_FOLDER_ADD, L"ADD", path1, {});
    case NOTICE_REMOVED: return m_pManager->FireOnWatcherThread(*this, OPT_FOLDER_DELETE, L"DELETE", path1, {});
    case NOTICE_MODIFIED: return m_pManager->FireOnWatcherThread(*this, OPT_FOLDER_MODIFY, L"MODIFY", path1, {});
    case NOTICE_RENAMED: return m_pManager->FireOnWatcherThread(*this, OPT_FOLDER_RENAME, L"RENAME", path1, path2);
    default: return false;
  }
}

void CFolderHandler::ReadError(int, const std::string&) {
  LogInfo(WFormat(L"Lost connection to the folder %s", m_pRule->m_strField[0]));
  m_bActive = false;
}

// A start that failed leaves the handler inactive, so that RetryWatches
// keeps trying it (Watch reported the same error to the start).
void CFolderHandler::WatchStarted(int error, const std::string&) {
  if (error == 0) m_bActive = true;
}

void CFolderHandler::WatchStopped(const std::string&) { m_bActive = false; }

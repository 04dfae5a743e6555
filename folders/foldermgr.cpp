// Starting, retrying and handling folder rules; the kind's table.
#include "folders/foldermgr.h"

#include <chrono>
#include <exception>
#include <thread>

#include "log/activitylog.h"
#include "engine/command.h"
#include "folders/folderpoller.h"
#include "folders/foldersnapshot.h"
#include "platform/fileinfo.h"
#include "platform/textconv.h"
#include "platform/tickcount.h"

constinit const CKindTable<4> CFolderMgr::kTable({{L"%NAME%"}, {L"%FILE1%"}, {L"%FILE2%"}, {L"%TYPE%"}},
                                                  {.text = L"The file %s in %s was %s",
                                                   .args = {1, 0, 3},
                                                   .timeOfDay = true});

namespace {

const wchar_t* const* const FolderPlaceholders = CFolderMgr::kTable.placeholders.data();

constexpr uint32_t kRepeatWindowMs = 1000;
// The signature file may still be being written when its change arrives.
constexpr int kReloadSettleMs = 500;

}  // namespace

uint32_t FolderNotifyFilter(int option) {
  uint32_t filter = 0;
  // Adding, deleting and renaming share the name flags, so a rule that selects only OPT_FOLDER_ADD
  // still asks for deletions too; the operation bit is tested again for each change, in Post or
  // FireOnWatcherThread.
  if (option & (OPT_FOLDER_ADD | OPT_FOLDER_DELETE | OPT_FOLDER_RENAME))
    filter |= FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
  if (option & OPT_FOLDER_MODIFY) filter |= FILE_NOTIFY_CHANGE_LAST_WRITE;
  if (option & OPT_FOLDER_METADATA)
    filter |= FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_ACCESS |
              FILE_NOTIFY_CHANGE_CREATION | FILE_NOTIFY_CHANGE_SECURITY;
  return filter;
}

// Failures 1 to 5 wait 30 s each and 6 to 10 wait 60 s, so the first ten waits add up to 450 s;
// any other count, 0 included, gives five minutes.
uint32_t RetryDelayMs(int retries) {
  if (retries >= 1 && retries <= 5) return 30000;
  if (retries >= 6 && retries <= 10) return 60000;
  return 300000;
}

CFolderMgr::CFolderMgr(COrvaneCore* pApp)
    : CTriggerMgr(pApp, &kTable.firing), m_pWatcher(std::make_unique<CDirWatcher>(pApp)) {}

// Both threads use raw handler pointers, so firing, watches and polling end before the handlers
// go. The watcher goes last because each handler's destructor still calls DetachFromWatcher.
CFolderMgr::~CFolderMgr() {
  OpenWatcherFiring(false);
  m_pWatcher->UnwatchAll();
  StopPolling();
  m_watchHandlers.clear();
  m_pollHandlers.clear();
  m_pWatcher.reset();
}

void CFolderMgr::StopPolling() {
  if (!m_pPoller) return;
  if (m_pPoller->Running()) {
    m_pApp->m_pollStopEvent.Set();
    m_pPoller->Join();
  }
  m_pPoller.reset();
  // Cleared only after the join, so that the old thread cannot miss it and the next poller does
  // not start with the stop event set.
  m_pApp->m_pollStopEvent.ResetEvent();
}

bool CFolderMgr::IsPolling() const { return m_pPoller && m_pPoller->Running(); }

size_t CFolderMgr::PolledFoldersForTests() const { return m_pPoller ? m_pPoller->ListedCount() : 0; }

bool CFolderMgr::StopListening() {
  // Before the rules may change: the watcher's thread reads them.
  OpenWatcherFiring(false);
  StopPolling();
  // The settings are being edited or reloaded: nothing fires meanwhile, and
  // the restart reports what changed in the folders since now.
  if (m_pApp->m_settingsChangeEvent.IsSet()) m_pWatcher->Hold();
  return true;
}

// FireOnWatcherThread holds the same lock from its check to its end, so once a call with false
// returns, no firing is under way and none can begin.
void CFolderMgr::OpenWatcherFiring(bool open) {
  std::lock_guard<std::mutex> g(m_firingLock);
  m_bWatcherFiring = open && m_bWatcherFiringAllowed;
}

// Returns 0 or the watcher's error. The rule's one pattern, field 1, is passed as either the
// include or the exclude filter, and the other is left empty.
int CFolderMgr::SetUpWatch(CFolderHandler& handler) {
  const CTriggerRule& rule = *handler.Rule();
  const bool exclude = rule.m_nOption & OPT_FOLDER_EXCLUDE;
  const std::string& filter = rule.m_strField[1];
  const int err = m_pWatcher->Watch(rule.m_strField[0], FolderNotifyFilter(rule.m_nOption), &handler,
                                    rule.m_nOption & OPT_FOLDER_SUBTREE, exclude ? std::string_view() : filter,
                                    exclude ? std::string_view(filter) : std::string_view());
  // Watch returns only after the worker set the watch up; its WatchStarted
  // notice is lost when no main window takes it yet (at start-up).
  if (err == 0) handler.m_bActive = true;
  return err;
}

bool CFolderMgr::StartListening() {
  ++m_nStarting;
  {
    std::lock_guard<std::mutex> g(m_firingLock);
    m_bWatcherFiring = false;
    // Stamps must differ between starts: an event of an earlier start
    // points at a rule that may be gone. A count, not the time, so that any
    // number of starts within one millisecond still get stamps of their own.
    ++m_dwStartStamp;
  }
  try {
    if (m_bListening) {
      StopPolling();
      m_pWatcher->UnwatchAll();
      m_watchHandlers.clear();
      m_pollHandlers.clear();
    }
    for (auto& owned : m_pApp->m_rules) {
      CTriggerRule& rule = *owned;
      if (rule.m_nKind != KIND_FOLDER) continue;
      const bool active =
          rule.m_bBuiltIn || (rule.m_bAllUsers ? m_pApp->m_bAllUsersHandler : m_pApp->m_bPerUserRules);
      if (!active) continue;
      auto handler = std::make_unique<CFolderHandler>(&rule, m_pApp, m_dwStartStamp, this);
      rule.m_nRetries = 0;
      if (rule.m_nOption & OPT_FOLDER_POLLED) {
        m_pollHandlers.push_back(std::move(handler));
      } else {
        m_watchHandlers.push_back(std::move(handler));
        if (SetUpWatch(*m_watchHandlers.back()) != 0)
          LogError(WFormat(L"Failed to open folder %s Please verify that the folder exists and that you have "
                           L"enough permissions to watch it",
                           rule.m_strField[0]));
        else
          LogInfo(WFormat(L"Successfully added a watch on folder %s", rule.m_strField[0]));
      }
      m_bListening = 1;
    }
    --m_nStarting;
    m_pWatcher->ForgetHeldNames();
    OpenWatcherFiring(true);
    if (!m_pollHandlers.empty()) {
      std::vector<CFolderHandler*> handlers;
      for (auto& h : m_pollHandlers) handlers.push_back(h.get());
      m_pPoller = std::make_unique<CFolderPoller>(m_pApp, std::move(handlers), m_bPollNotifications, m_nPollTickMs);
      if (!m_pPoller->Start()) m_pPoller.reset();
    }
    return true;
  } catch (const std::exception&) {
    LogInfo(L"Failed to init folder listener.");
    m_pWatcher->ForgetHeldNames();
    --m_nStarting;
    return false;
  }
}

bool CFolderMgr::RetryWatches() {
  if (!m_bListening || m_nStarting > 0 || m_watchHandlers.empty()) return true;
  const uint32_t now = GetTickCount();
  for (auto& h : m_watchHandlers) {
    if (h->m_bActive) continue;
    CTriggerRule& rule = *h->Rule();
    // The signed difference survives the tick count's wrap: with a retry due at 0xFFFFFFF0 and now
    // at 5 it is 21, so the retry runs, while a tick still ahead gives a negative number.
    if (rule.m_nRetries != 0 && static_cast<int32_t>(now - rule.m_dwRetryTick) <= 0) continue;
    // A watch that broke may still sit in the watcher until its notice is
    // delivered; never hold two for one handler.
    m_pWatcher->UnwatchHandler(h.get());
    if (SetUpWatch(*h) != 0) {
      ++rule.m_nRetries;
      // The tick is read again because setting up the watch may take time; the delay runs from the
      // failure. The count is raised first, so the first failure waits 30 s.
      rule.m_dwRetryTick = GetTickCount() + RetryDelayMs(rule.m_nRetries);
    } else {
      LogInfo(WFormat(L"Successfully added a watch on folder %s", rule.m_strField[0]));
      rule.m_nRetries = 0;
    }
  }
  return true;
}

bool CFolderMgr::IsFreshEvent(CTriggerRule& rule, int operation, const std::wstring& path, uint32_t now) {
  // A watched folder's writes already come as one modification each (the
  // watcher waits for the writer); a polled folder's are found by listings.
  return rule.m_recentEvents.Fresh(path, now, kRepeatWindowMs, operation, rule.m_nOption & OPT_FOLDER_POLLED);
}

int FolderOperationBit(const std::wstring& operation) {
  if (operation == L"ADD") return OPT_FOLDER_ADD;
  if (operation == L"DELETE") return OPT_FOLDER_DELETE;
  if (operation == L"RENAME") return OPT_FOLDER_RENAME;
  if (operation == L"MODIFY") return OPT_FOLDER_MODIFY;
  return 0;
}

bool CFolderMgr::ChangeHandler(int, CEventPayload* payload) {
  auto* event = dynamic_cast<CFolderEvent*>(payload);
  if (!event || !IsCurrentEvent(*event) || !event->m_pRule) return false;
  CTriggerRule& rule = *event->m_pRule;
  const CEventValues values = {Utf8ToWide(rule.m_strField[0]), event->m_strFile1, event->m_strFile2,
                               event->m_strOperation};
  const int operation = FolderOperationBit(event->m_strOperation);
  if (!rule.m_bBuiltIn) {
    std::lock_guard<std::mutex> g(m_firingLock);
    if (!IsFreshEvent(rule, operation, event->m_strFile1, GetTickCount())) return false;
    return FireFolderRule(rule, values);
  }
  if (!IsFreshEvent(rule, operation, event->m_strFile1, GetTickCount())) return false;

  std::this_thread::sleep_for(std::chrono::milliseconds(kReloadSettleMs));
  if (m_pApp->IsReloadAllowed(Utf8ToWide(rule.m_strField[0]))) {
    // The reload deletes the rule and this start's handlers: nothing of
    // the event may be touched afterwards.
    m_pApp->ReloadSettings();
  }
  return false;
}

bool CFolderMgr::FireFolderRule(CTriggerRule& rule, const CEventValues& values) {
  if (rule.m_bDeleted) return false;
  // With a count of 3, the first two changes return true without firing and the third fires and
  // starts again from 0; a count of 0 or 1 fires on every change. The caller holds m_firingLock.
  if (++rule.m_nHits < rule.m_nTriggerCount) return true;
  rule.m_nHits = 0;
  FireRule(rule, 0, FolderPlaceholders, values);
  return true;
}

bool CFolderMgr::FireOnWatcherThread(CFolderHandler& handler, int optionBit, const wchar_t* operation,
                                     const std::string& file1, const std::string& file2) {
  std::lock_guard<std::mutex> g(m_firingLock);
  if (!m_bWatcherFiring || handler.m_dwStartStamp != m_dwStartStamp) return false;
  CTriggerRule& rule = *handler.Rule();
  if (rule.m_bBuiltIn || (rule.m_nOption & OPT_FOLDER_DELAY_UNLOCKED)) return false;
  if (!(rule.m_nOption & optionBit)) return true;
  std::wstring path = Utf8ToWide(file1);
  if (!IsFreshEvent(rule, optionBit, path, GetTickCount()) || rule.m_bDeleted) return true;
  auto firing = std::make_unique<CFolderFiring>();
  firing->m_values = {Utf8ToWide(rule.m_strField[0]), std::move(path), Utf8ToWide(file2), std::wstring(operation)};
  if (++rule.m_nHits >= rule.m_nTriggerCount) {
    rule.m_nHits = 0;
    firing->m_bFired = true;
    firing->m_command = BuildCommand(rule.m_strCommand, FolderPlaceholders, firing->m_values);
    firing->m_command.m_strRule = RuleLabel(rule);
    firing->m_start = StartCommand(firing->m_command, m_pApp->m_reaper, &m_pApp->m_starter);
    firing->m_strFolder = rule.m_strField[0];
  }
  firing->m_pRule = &rule;
  firing->m_dwStartStamp = handler.m_dwStartStamp;
  {
    std::lock_guard<std::mutex> f(m_firedLock);
    m_fired.push_back(std::move(firing));
  }
  // Every firing asks, so that through a burst the main thread keeps up.
  m_pWatcher->PostSoon(WM_FOLDER_FIRED);
  return true;
}

size_t CFolderMgr::FiringsDone(const std::function<void()>& show) {
  std::vector<std::unique_ptr<CFolderFiring>> fired;
  {
    std::lock_guard<std::mutex> f(m_firedLock);
    // Taking the whole list at once keeps m_firedLock free during the logging and show, so the
    // watcher's thread can go on adding.
    fired.swap(m_fired);
  }
  size_t shown = 0;
  for (const auto& firing : fired) {
    if (!FiringDone(*firing)) continue;
    ++shown;
    if (show) show();
  }
  return shown;
}

bool CFolderMgr::FiringDone(const CFolderFiring& firing) {
  if (!firing.m_bFired) return true;
  FinishCommand(firing.m_start, m_pApp->m_reaper);
  if (firing.m_dwStartStamp == m_dwStartStamp) {
    ReportFired(*firing.m_pRule, 0, FolderPlaceholders, firing.m_values, firing.m_command, firing.m_start.m_pid);
  } else {
    // The settings were loaded again since: the rule may be gone.
    CTriggerRule gone;
    gone.m_nKind = KIND_FOLDER;
    gone.m_strField[0] = firing.m_strFolder;
    ReportFired(gone, 0, FolderPlaceholders, firing.m_values, firing.m_command, firing.m_start.m_pid);
  }
  return true;
}

bool CFolderMgr::IsFileUnlocked(const CFolderEvent& event) const {
  // Every probe result other than Locked counts as unlocked.
  return ProbeFileLock(WideToUtf8(event.m_strFile1)) != FileLock::Locked;
}

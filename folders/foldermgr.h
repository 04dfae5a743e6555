// CFolderMgr: the FOLDER trigger kind. One watch per watched folder rule on
// the program's one CDirWatcher, the polling thread for the rules of
// network volumes, and the handling of every change: repeats dropped,
// counted, fired; the two built-in rules reload the settings instead.
//
// A watched rule's change is decided and its command started on the
// watcher's thread, the moment the change is read, while the manager is
// listening (FireOnWatcherThread); the main thread then logs the firing and
// shows it (FiringsDone), woken a moment later by the watcher (PostSoon).
// The built-in rules, rules that wait for their file to be unlocked, polled
// rules and any change while the listeners are stopped (the settings sheet
// open) take the main thread's way, as a CFolderEvent. The rules' counts and recent changes are shared between the
// two threads under m_firingLock; the rules themselves change only while
// the listeners are stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/triggermgr.h"
#include "folders/dirwatcher.h"
#include "folders/folderevent.h"
#include "folders/folderhandler.h"

class CFolderPoller;

// Notify filter of a folder rule's option bits (0 when it selects nothing).
uint32_t FolderNotifyFilter(int option);
// The option bit of an event's operation ("ADD" ...), 0 for none.
int FolderOperationBit(const std::wstring& operation);
// Backoff before the next retry of a folder that could not be watched.
uint32_t RetryDelayMs(int retries);

class CFolderMgr : public CTriggerMgr {
 public:
  // %NAME% the rule's folder, %FILE1%, %FILE2%, %TYPE% the operation.
  static const CKindTable<4> kTable;

  explicit CFolderMgr(COrvaneCore* pApp);
  ~CFolderMgr() override;

  // The FOLDER section's key names depend on the file's "FileVersion".
  bool LoadRules(CIniFile& ini, int allUsers, int kind) override { return LoadFolderRules(ini, allUsers, kind); }
  bool SaveRules(CIniFile& ini, int allUsers, int kind) override { return SaveFolderRules(ini, allUsers, kind); }
  bool StartListening() override;
  bool ChangeHandler(int eventCode, CEventPayload* payload) override;
  // The polling thread reads the rules: it must have ended before the rule
  // list changes, not merely have been told to end.
  bool StopListening() override;

  bool RetryWatches();
  // False while file 1 exists and another process has it open.
  bool IsFileUnlocked(const CFolderEvent& event) const;
  // The event comes from the current start, so its rule still exists.
  bool IsCurrentEvent(const CFolderEvent& event) const { return event.m_dwStartStamp == m_dwStartStamp; }
  bool FireFolderRule(CTriggerRule& rule, const CEventValues& values);
  // Watcher's thread: false when the change must take the main thread's
  // way. optionBit selects the operation among the rule's.
  bool FireOnWatcherThread(CFolderHandler& handler, int optionBit, const wchar_t* operation, const std::string& file1,
                           const std::string& file2);
  // Main thread, for WM_FOLDER_FIRED: logs every firing the watcher's
  // thread has handed over since the last call, in order, and calls show
  // after each one that is to be shown. Returns how many were.
  size_t FiringsDone(const std::function<void()>& show = {});
  // Off: every change takes the main thread's way.
  void SetFiringOnWatcherThread(bool on) { m_bWatcherFiringAllowed = on; }
  // The repeat test; operation is the option bit of the event's operation.
  static bool IsFreshEvent(CTriggerRule& rule, int operation, const std::wstring& path, uint32_t now);

  // Tests: the polling thread without its change notifications (changes are
  // then found at the ticks alone), and its tick period.
  void SetPollingForTests(bool notifications, int tickMs) {
    m_bPollNotifications = notifications;
    m_nPollTickMs = tickMs;
  }
  CDirWatcher& Watcher() { return *m_pWatcher; }
  bool IsPolling() const;
  // Polled folders whose first listing the polling thread has taken.
  size_t PolledFoldersForTests() const;
  const std::vector<std::unique_ptr<CFolderHandler>>& WatchHandlers() const { return m_watchHandlers; }

 private:
  // One firing handed over: finishes its command and logs it; true when it
  // is to be shown (also a change that only counted).
  bool FiringDone(const CFolderFiring& firing);
  int SetUpWatch(CFolderHandler& handler);
  void StopPolling();
  void OpenWatcherFiring(bool open);

  // Written under m_firingLock, read there by the watcher's thread.
  uint32_t m_dwStartStamp = 0;
  std::mutex m_firingLock;
  bool m_bWatcherFiring = false;  // under m_firingLock
  // Firings handed from the watcher's thread to the main thread. One
  // WM_FOLDER_FIRED is posted when the list stops being empty, so a burst
  // wakes the main thread once, not once a file.
  std::mutex m_firedLock;
  std::vector<std::unique_ptr<CFolderFiring>> m_fired;  // under m_firedLock
  bool m_bWatcherFiringAllowed = true;
  std::vector<std::unique_ptr<CFolderHandler>> m_watchHandlers;
  std::vector<std::unique_ptr<CFolderHandler>> m_pollHandlers;
  std::unique_ptr<CDirWatcher> m_pWatcher;
  std::atomic<int> m_nStarting{0};
  std::unique_ptr<CFolderPoller> m_pPoller;
  bool m_bPollNotifications = true;
  int m_nPollTickMs = 10000;
};

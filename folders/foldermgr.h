// CFolderMgr: the FOLDER trigger kind. One watch per watched folder rule on
// the program's one CDirWatcher, the polling thread for the rules of
// network volumes, and the main-thread handling of every CFolderEvent:
// repeats dropped, counted, fired; the two built-in rules reload the
// settings instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/triggermgr.h"
#include "folders/dirwatcher.h"
#include "folders/folderevent.h"
#include "folders/folderhandler.h"

class CFolderPoller;

// The kind's placeholders, in table order.
extern const wchar_t* const FolderPlaceholders[4];

// Notify filter of a folder rule's option bits (0 when it selects nothing).
uint32_t FolderNotifyFilter(int option);
// Backoff before the next retry of a folder that could not be watched.
uint32_t RetryDelayMs(int retries);

class CFolderMgr : public CTriggerMgr {
 public:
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
  bool ReportFiring(const CTriggerRule& rule, int eventCode, const CEventValues& values,
                    const CExpandedCommand& command) override;

  bool RetryWatches();
  // False while file 1 exists and another process has it open.
  bool IsFileUnlocked(const CFolderEvent& event) const;
  // The event comes from the current start, so its rule still exists.
  bool IsCurrentEvent(const CFolderEvent& event) const { return event.m_dwStartStamp == m_dwStartStamp; }
  bool FireFolderRule(CTriggerRule& rule, const CEventValues& values);
  static bool IsFreshEvent(CTriggerRule& rule, const std::wstring& path, uint32_t now);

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
  int SetUpWatch(CFolderHandler& handler);
  void StopPolling();

  uint32_t m_dwStartStamp = 0;
  std::vector<std::unique_ptr<CFolderHandler>> m_watchHandlers;
  std::vector<std::unique_ptr<CFolderHandler>> m_pollHandlers;
  std::unique_ptr<CDirWatcher> m_pWatcher;
  std::atomic<int> m_nStarting{0};
  std::unique_ptr<CFolderPoller> m_pPoller;
  bool m_bPollNotifications = true;
  int m_nPollTickMs = 10000;
};

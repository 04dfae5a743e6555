// COrvaneCore: the part of the one application object that the subsystems
// below the application see (rules, per-kind counts, scope flags, file
// locations, coordination events, managers, and posting to the main
// thread). The application object derives from it; tests construct one
// directly.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/abandonedwork.h"
#include "engine/eventpayload.h"
#include "engine/triggerrule.h"
#include "platform/childreaper.h"
#include "platform/event.h"
#include "platform/process.h"
#include "settings/settingssigner.h"

class CTriggerMgr;

// Message ids of the main window.
enum : unsigned {
  WM_USER_BASE = 0x400,
  WM_WLAN_EVENT = 0x464,
  WM_PROCESS_EVENT = 0x465,
  WM_USB_EVENT = 0x466,
  WM_FOLDER_EVENT = 0x467,
  WM_EVENTLOG_EVENT = 0x468,
  WM_SERVICE_EVENT = 0x469,
  WM_RELOAD_SETTINGS = 0x478,
  WM_RUN_WIZARD = 0x479,
  WM_CLOSE_INSTANCE = 0x47A,
  WM_WATCH_NOTICE = 0x8400,  // directory watcher notices (folders/dirwatcher.h)
  WM_FOLDER_FIRED = 0x8401,  // a folder firing decided on the watcher's thread (folders/folderevent.h)
};

using CRuleList = std::vector<std::unique_ptr<CTriggerRule>>;

class COrvaneCore {
 public:
  COrvaneCore();
  virtual ~COrvaneCore();
  COrvaneCore(const COrvaneCore&) = delete;
  COrvaneCore& operator=(const COrvaneCore&) = delete;

  // Queues a message for the main thread; any thread may call it. False
  // (and the payload freed) when there is no main window to take it.
  virtual bool PostMessage(unsigned msg, uintptr_t wParam, intptr_t lParam,
                           std::unique_ptr<CEventPayload> payload = nullptr);
  // On the main thread the message is handled before this returns (no
  // second trip through the queue for a change that is already there);
  // from any other thread, or without a main window, it is posted.
  virtual bool SendMessage(unsigned msg, uintptr_t wParam, intptr_t lParam,
                           std::unique_ptr<CEventPayload> payload = nullptr) {
    return PostMessage(msg, wParam, lParam, std::move(payload));
  }

  // Settings: both files into the rule list, and back. The GENERAL keys,
  // the built-in rules and the per-kind counts are kept here too.
  void LoadSettings();
  bool ApplySettings(bool save);
  void ClearRules();
  void AddBuiltInRules();
  // Stops every listener, loads the settings again and restarts them; does
  // nothing (the current rules stay) when IsReloadAllowed refuses.
  void ReloadSettings();

  // Signatures of the settings files. OpenSigner opens the key containers
  // of the two settings directories (m_userDir, m_allUsersDir; the machine
  // private key only for an administrator).
  bool OpenSigner();
  struct CSignatureCheck {
    bool userOk = true;      // per-user file missing or correctly signed
    bool allUsersOk = true;  // the same for the all-users file
  };
  // Both files, each only when it exists; a missing file passes.
  CSignatureCheck CheckSignatures();
  // A change of a signature file in `changedDirectory`: may the settings be
  // reloaded? Only when both files pass the start-up check; a refusal is
  // reported through ReportReloadRefused.
  bool IsReloadAllowed(const std::wstring& changedDirectory);

  // Every manager in kind order. Stopping first sets `reason` (the shutdown
  // or settings-change event), which ends the worker threads that read the
  // rules, and resets it once they have all stopped.
  void StartAllListeners();
  void StopAllListeners(CEvent& reason);

  CTriggerMgr* Manager(int kind) const {
    return kind >= 0 && kind < kKindCount ? m_managers[static_cast<size_t>(kind)].get() : nullptr;
  }

  // Reaps every child the instance starts (commands, the log viewer, the
  // wizard), so none is left a zombie. Before the managers, which start
  // children from their threads: these outlive them.
  CChildReaper m_reaper;
  // Starts the commands of folder firings without waiting for their exec.
  CChildStarter m_starter;

  // Rules of every kind in list order (all-users rules first); owns them.
  CRuleList m_rules;
  std::array<int, kKindCount> m_nRuleCount{};
  std::array<std::unique_ptr<CTriggerMgr>, kKindCount> m_managers;
  // Name fetches of closed settings pages that are still inside a manager:
  // joined before the managers go (declared after them, so also when the
  // core itself is destroyed).
  CAbandonedWork m_abandonedWork;

  int m_nShowTrayIcon = 1;
  int m_nShowBalloons = 3;
  // GENERAL "LogCommandEnds": a command that ends well is logged too (a
  // failing one always is). Read by the reaper's thread.
  std::atomic<bool> m_bLogCommandEnds{false};
  // Writes the line for a started command's end (any thread).
  void ReportCommandEnd(const CChildEnd& end) const;
  bool m_bIsAdmin = false;
  bool m_bAllUsersHandler = false;
  bool m_bPerUserRules = true;

  // The two settings directories, and the settings files and signatures in them.
  void SetSettingsDirs(std::wstring userDir, std::wstring allUsersDir);
  std::wstring m_userDir, m_allUsersDir;
  std::wstring m_userIni, m_allUsersIni;
  std::wstring m_userSig, m_allUsersSig;

  CEvent m_shutdownEvent{CEvent::Reset::Manual};
  CEvent m_settingsChangeEvent{CEvent::Reset::Manual};
  CEvent m_pollStopEvent{CEvent::Reset::Auto};

  CSettingsSigner m_signer;

 protected:
  // A reload refused because a file failed its check; the application logs
  // the start-up warning.
  virtual void ReportReloadRefused(const CSignatureCheck& /*check*/) {}
  // Called by ApplySettings after a settings file (UTF-8 path) has been
  // written, to sign it into its signature file (the path with ".sig"),
  // and by "-sign". True when signed; failures are reported nowhere else.
  virtual bool SignSettingsFile(const std::string& iniPath);
};

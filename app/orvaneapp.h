// COrvaneApp: the one application object of Orvane. It owns everything that
// lives for the whole run (through COrvaneCore: rules, managers, events,
// file locations), runs start-up and shutdown, decides this instance's role
// among the running instances, and owns the Qt application and main window.
// What it shows on a display comes from the desktop (app/desktop.h),
// loaded from the desktop module beside the program only when a display
// is there.
#pragma once

#include <QCoreApplication>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/desktop.h"
#include "app/framehost.h"
#include "engine/orvanecore.h"
#include "log/activitylog.h"
#include "platform/allusersmutex.h"
#include "platform/filelock.h"
#include "platform/sharedmodule.h"
#include "wmi/wmiconnection.h"

class CMainFrame;
class QTimer;
class QWidget;

// Options as found in the lower-cased command line (plain substring search).
struct COrvaneOptions {
  bool closeAll = false;
  bool sign = false;  // only when "-nf" is absent
  bool service = false;
  bool nf = false;
  bool settings = false;  // open the running instance's settings sheet
  bool wait = false;      // another instance of this user runs: wait for its end
  bool journal = false;   // "--journal": firings, command ends and errors also as journal entries
};
COrvaneOptions ParseOptions(const std::string& lowerCommandLine);
// argv joined by blanks, arguments holding blanks in double quotes.
std::string JoinCommandLine(int argc, char** argv);
std::string ToLowerAscii(std::string s);

class COrvaneApp : public COrvaneCore, public CFrameHost {
 public:
  // Without a desktop factory the desktop module is loaded when there is
  // a display; a program that embeds the application may bring its own.
  COrvaneApp(int& argc, char** argv, CDesktopFactory desktop = {});
  ~COrvaneApp() override;

  // Start-up; true to run the event loop, false to end (ExitCode() tells how).
  bool InitInstance();
  // Runs the event loop until the main window closes, then shuts down.
  int Run();
  int ExitCode() const { return m_nExitCode; }

  bool PostMessage(unsigned msg, uintptr_t wParam, intptr_t lParam,
                   std::unique_ptr<CEventPayload> payload = nullptr) override;
  bool SendMessage(unsigned msg, uintptr_t wParam, intptr_t lParam,
                   std::unique_ptr<CEventPayload> payload = nullptr) override;

  // What the main window sees of the application.
  COrvaneCore& Core() override { return *this; }
  bool HasDisplay() const override { return m_bGui; }
  CDesktop* Desktop() override { return m_bGui ? m_desktop.get() : nullptr; }
  void TakeAllUsersRole() override;
  // The tray menu's commands.
  void OnCommand(unsigned commandId) override;
  // Stops the listeners, lets the user edit the settings, applies them and
  // starts the listeners again.
  void RunSettingsFrame() override;
  // A reload asked for while the sheet is open waits for it to close.
  void ReloadWhenSettingsClosed() override { m_bReloadAfterSheet = true; }
  // The settings sheet is open (the rules are being edited).
  bool IsSettingsOpen() const override { return SettingsSheet() != nullptr; }
  bool RunScriptWizard(const std::wstring& commandLine) override;
  std::unique_ptr<CEventPayload> FindProcess(int pid) override;

  // Closes every running instance of this user; returns when none is left.
  // False (told on standard error) when the socket folder cannot be used.
  static bool CloseAllInstances(const std::wstring& commandLine);

  CMainFrame* MainWnd() const { return m_pMainWnd.get(); }
  // A display that a person can answer: not "offscreen" or "minimal".
  bool IsInteractive() const { return m_bInteractive; }
  QWidget* SettingsSheet() const;
  const std::string& CommandLine() const { return m_commandLine; }
  // The object layer's connection (both namespaces and the sinks).
  CWmiConnection& Wmi() { return m_wmi; }

 protected:
  void ReportReloadRefused(const CSignatureCheck& check) override;
  // The settings files that failed their check, for the warning.
  std::vector<std::string> FailedFiles(const CSignatureCheck& check) const;

 private:
  // The lock of this user's instances; true when this instance holds it.
  bool TakeUserRole();
  void RetryUserRole();
  void CreateManagers();
  // The desktop from the factory or the module; false (and why, in the
  // log) when there is none, and the instance runs as without a display.
  bool LoadDesktop();
  // Shows the sheet modally; true when it was closed with OK.
  bool ShowSettingsSheet();
  // "-settings": asks a running instance to open its sheet; false when none
  // took the request.
  static bool AskRunningInstanceForSettings();
  // "-sign": signs the files this user may sign; says what it signed, and
  // sets exit code 1 when a file could not be signed.
  void SignForCommandLine();
  void Shutdown();
  void DetachMainWnd();

  int& m_argc;
  char** m_argv;
  std::string m_commandLine;  // lower-cased
  COrvaneOptions m_options;
  bool m_bGui = false;
  bool m_bInteractive = false;
  bool m_bReloadAfterSheet = false;
  int m_nExitCode = 0;
  bool m_bShutDown = false;
  bool m_bLockProblemLogged = false;
  bool m_bWaitingForUserRole = false;
  std::string m_userLockPath;
  CFileLock m_userLock;
  std::unique_ptr<QTimer> m_userRoleTimer;

  CActivityLog m_log;
  CAllUsersMutex m_allUsersMutex;
  CDesktopFactory m_desktopFactory;
  CSharedModule m_desktopModule;
  std::unique_ptr<CDesktop> m_desktop;
  std::unique_ptr<QCoreApplication> m_qtApp;
  CWmiConnection m_wmi;

  // Posting threads read m_pPostTarget under m_postLock; the main thread
  // clears it before the window goes away, so no post reaches a dead window.
  std::mutex m_postLock;
  CMainFrame* m_pPostTarget = nullptr;
  std::unique_ptr<CMainFrame> m_pMainWnd;
};

// The application object, for the few places outside it that need it.
COrvaneApp* OrvaneApp();

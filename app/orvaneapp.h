// COrvaneApp: the one application object of Orvane. It owns everything that
// lives for the whole run (through COrvaneCore: rules, managers, events,
// file locations), runs start-up and shutdown, decides this instance's role
// among the running instances, and owns the Qt application and main window.
#pragma once

#include <QCoreApplication>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/activitylog.h"
#include "engine/orvanecore.h"
#include "platform/allusersmutex.h"
#include "wmi/wmiconnection.h"

class CMainFrame;

// Options as found in the lower-cased command line (plain substring search).
struct COrvaneOptions {
  bool closeAll = false;
  bool sign = false;  // only when "-nf" is absent
  bool service = false;
  bool nf = false;
};
COrvaneOptions ParseOptions(const std::string& lowerCommandLine);
// argv joined by blanks, arguments holding blanks in double quotes.
std::string JoinCommandLine(int argc, char** argv);
std::string ToLowerAscii(std::string s);

class COrvaneApp : public COrvaneCore {
 public:
  COrvaneApp(int& argc, char** argv);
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

  void TakeAllUsersRole();
  // The tray menu's commands.
  void OnCommand(unsigned commandId);
  // Stops the listeners, lets the user edit the settings, applies them and
  // starts the listeners again.
  void RunSettingsFrame();
  bool RunScriptWizard(const std::wstring& commandLine);

  // Closes every running instance of this user; returns when none is left.
  static void CloseAllInstances(const std::wstring& commandLine);

  CMainFrame* MainWnd() const { return m_pMainWnd.get(); }
  bool HasDisplay() const { return m_bGui; }
  const std::string& CommandLine() const { return m_commandLine; }
  // The object layer's connection (both namespaces and the sinks).
  CWmiConnection& Wmi() { return m_wmi; }

 private:
  void CreateManagers();
  void Shutdown();
  void DetachMainWnd();

  int& m_argc;
  char** m_argv;
  std::string m_commandLine;  // lower-cased
  COrvaneOptions m_options;
  bool m_bGui = false;
  int m_nExitCode = 0;
  bool m_bShutDown = false;

  CActivityLog m_log;
  CAllUsersMutex m_allUsersMutex;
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

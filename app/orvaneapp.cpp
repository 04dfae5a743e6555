// Start-up, role taking, the script wizard and shutdown of the application.
#include "app/orvaneapp.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/mainframe.h"
#include "app/signaturewarning.h"
#include "engine/triggermgr.h"
#include "folders/foldermgr.h"
#include "platform/instancesocket.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/textconv.h"
#include "platform/x11.h"
#include "wmi/processmgr.h"
#include "wmi/usbdevicemgr.h"

namespace {

std::atomic<COrvaneApp*> g_app{nullptr};

constexpr const char* kWizardFile = "wizard.html";
constexpr const wchar_t* kWizardTitle = L"Kelmora Orvane Script wizard";
constexpr int kWizardSettleMs = 2500;

// A display that the widgets can use: an explicit Qt platform (tests use
// "offscreen"), or an X server that answers.
bool DisplayReachable() {
  const char* qpa = std::getenv("QT_QPA_PLATFORM");
  if (qpa && *qpa) return true;
  return IsX11DisplayReachable();
}

std::string PercentEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

COrvaneApp* OrvaneApp() { return g_app.load(); }

std::string ToLowerAscii(std::string s) {
  for (char& c : s) c = FoldAnsi(c);
  return s;
}

std::string JoinCommandLine(int argc, char** argv) {
  std::string out;
  for (int i = 0; i < argc; ++i) {
    if (i) out += ' ';
    const std::string a = argv[i];
    if (a.find_first_of(" \t") != std::string::npos) out += '"' + a + '"';
    else out += a;
  }
  return out;
}

COrvaneOptions ParseOptions(const std::string& lower) {
  COrvaneOptions o;
  auto has = [&lower](const char* opt) { return lower.find(opt) != std::string::npos; };
  o.closeAll = has("-closeall");
  o.nf = has("-nf");
  o.sign = has("-sign") && !o.nf;
  o.service = has("-service");
  return o;
}

COrvaneApp::COrvaneApp(int& argc, char** argv) : m_argc(argc), m_argv(argv) {
  COrvaneApp* expected = nullptr;
  g_app.compare_exchange_strong(expected, this);
}

COrvaneApp::~COrvaneApp() {
  Shutdown();
  COrvaneApp* expected = this;
  g_app.compare_exchange_strong(expected, nullptr);
}

void COrvaneApp::CloseAllInstances(const std::wstring& commandLine) {
  const std::string dir = InstanceSocketDir(false);
  if (dir.empty()) return;
  CInstanceFrame frame;
  frame.kind = static_cast<uint32_t>(FrameKind::CopyData);
  frame.code = COPYDATA_CLOSE_INSTANCE;
  frame.payload = WideToUtf16le(commandLine);
  frame.payload.append(2, '\0');
  for (;;) {
    std::vector<std::string> sockets = ListInstanceSockets(dir);
    bool any = false;
    for (const std::string& path : sockets) {
      // A socket nobody listens on was left by an instance that died.
      if (SendFrameTo(path, frame) == SendResult::Stale) unlink(path.c_str());
      else any = true;
    }
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool COrvaneApp::InitInstance() {
  // 1-3: command line and options.
  m_commandLine = ToLowerAscii(JoinCommandLine(m_argc, m_argv));
  m_options = ParseOptions(m_commandLine);
  if (m_options.closeAll) {
    CloseAllInstances(Utf8ToWide(m_commandLine));
    return false;
  }
  if (m_options.service) m_bPerUserRules = false;

  // 4-5: identity; the events are members and exist already.
  m_bIsAdmin = IsAdministrator();
  if (!m_shutdownEvent.Valid() || !m_settingsChangeEvent.Valid() || !m_pollStopEvent.Valid()) {
    m_nExitCode = 1;
    return false;
  }

  // 6-8: file locations.
  const std::string userBase = UserConfigDir();
  if (userBase.empty()) {
    m_nExitCode = 1;
    return false;
  }
  const std::string userDir = userBase + "/Orvane";
  if (!EnsureDirectory(userDir, 0700)) {
    m_nExitCode = 1;
    return false;
  }
  const std::string allDir = CommonConfigDir() + "/Orvane";
  EnsureDirectory(allDir, 0755);  // an ordinary user may not be allowed to
  m_userDir = Utf8ToWide(userDir);
  m_allUsersDir = Utf8ToWide(allDir);
  m_userIni = m_userDir + L"/Settings.ini";
  m_userSig = m_userIni + L".sig";
  m_allUsersIni = m_allUsersDir + L"/Settings.ini";
  m_allUsersSig = m_allUsersIni + L".sig";

  // 9-11: the log works from here on.
  m_log.SetPath(m_userDir + L"/Orvane.log");
  m_log.SetTerminalMirror(StandardErrorIsTerminal());
  LogInfo(L"Starting new instance of Orvane");
  if (!CanReadSystemJournal()) LogInfo(L"SeSecurityPrivilege not held. Security EventLog messages can't be detected.");

  // The Qt application: widgets only where a display can show them.
  m_bGui = DisplayReachable() && !m_options.sign;
  if (m_bGui) m_qtApp = std::make_unique<QApplication>(m_argc, m_argv);
  else m_qtApp = std::make_unique<QCoreApplication>(m_argc, m_argv);
  QCoreApplication::setApplicationName(QStringLiteral("Orvane"));
  QCoreApplication::setQuitLockEnabled(false);

  // 13: the object layer; it comes up without D-Bus or a journal too.
  if (!m_wmi.ConnectWmi(this)) {
    m_nExitCode = 1;
    return false;
  }

  // 14: the all-users role.
  if (!m_allUsersMutex.Create(allDir)) {
    LogInfo(L"Application init failed. Could not get MUTEX.");
    m_nExitCode = 1;
    return false;
  }
  TakeAllUsersRole();

  // 15: the key containers. Only root may create the machine container.
  if (!OpenSigner()) {
    if (m_bIsAdmin) {
      LogInfo(L"Failed to initialize CryptAPI, running as admin so retrying...");
      // A container that was created but still does not open is a failure too.
      if (m_signer.CreateContainer() != SIGN_OK || !m_signer.Reopen()) {
        LogInfo(L"Failed to initialize CryptAPI again, shutting down.");
        m_nExitCode = 1;
        return false;
      }
      LogInfo(L"Suceeded to initialize CryptAPI");
    } else {
      LogInfo(L"Failed to initialize CryptAPI, need to run Orvane as admin once to initialize the application");
      m_nExitCode = 1;
      return false;
    }
  }

  // 16: signatures of the files that exist.
  const CSignatureCheck check = CheckSignatures();

  // 17: "-sign" signs what this user may sign and ends, whatever the results.
  if (m_options.sign) {
    if (IsRegularFile(WideToUtf8(m_userIni))) {
      LogInfo(L"Local ini-file exists. Signing it");
      SignSettingsFile(WideToUtf8(m_userIni));
    } else {
      LogInfo(L"No local ini-file exists. Can't sign it");
    }
    if (m_bIsAdmin && IsRegularFile(WideToUtf8(m_allUsersIni))) {
      LogInfo(L"Signing all-users file");
      SignSettingsFile(WideToUtf8(m_allUsersIni));
    }
    return false;
  }

  // 18: a file that failed its check stops start-up until it is reviewed.
  bool showSheet = false;
  if (!check.userOk || !check.allUsersOk) {
    if (!AskToReviewSettings(HasDisplay(), SignatureWarningText(!check.allUsersOk, m_bIsAdmin))) {
      m_nExitCode = 1;
      return false;
    }
    showSheet = true;
  }
  if (showSheet) {
    // The settings sheet is not part of this program yet: the user reviews
    // the file and signs it by hand.
    ShowSignByHandHint(HasDisplay());
    m_nExitCode = 1;
    return false;
  }

  // 19: the managers, in kind order.
  CreateManagers();

  // 20, 22: rules and listeners.
  LogInfo(L"Read settings.");
  LoadSettings();
  LogInfo(L"Init listeners.");
  StartAllListeners();

  // 23: the main window.
  m_pMainWnd = std::make_unique<CMainFrame>(this);
  if (!m_pMainWnd->Create()) {
    m_pMainWnd.reset();
    m_nExitCode = 1;
    return false;
  }
  {
    std::lock_guard<std::mutex> g(m_postLock);
    m_pPostTarget = m_pMainWnd.get();
  }

  // 24-25.
  if (m_options.nf) RunScriptWizard(Utf8ToWide(m_commandLine));
  LogInfo(L"Initiation done. Waiting for events.");
  return true;
}

int COrvaneApp::Run() {
  const int rc = m_qtApp ? m_qtApp->exec() : 0;
  Shutdown();
  return rc;
}

bool COrvaneApp::PostMessage(unsigned msg, uintptr_t wParam, intptr_t lParam,
                             std::unique_ptr<CEventPayload> payload) {
  std::lock_guard<std::mutex> g(m_postLock);
  if (!m_pPostTarget || m_pPostTarget->IsClosing()) return false;
  QCoreApplication::postEvent(m_pPostTarget, new CMessageEvent(msg, wParam, lParam, std::move(payload)));
  return true;
}

bool COrvaneApp::SendMessage(unsigned msg, uintptr_t wParam, intptr_t lParam,
                             std::unique_ptr<CEventPayload> payload) {
  if (!QCoreApplication::instance() || QThread::currentThread() != QCoreApplication::instance()->thread())
    return PostMessage(msg, wParam, lParam, std::move(payload));
  CMainFrame* target;
  {
    std::lock_guard<std::mutex> g(m_postLock);
    target = m_pPostTarget && !m_pPostTarget->IsClosing() ? m_pPostTarget : nullptr;
  }
  if (!target) return false;
  CMessageEvent event(msg, wParam, lParam, std::move(payload));
  QCoreApplication::sendEvent(target, &event);
  return true;
}

void COrvaneApp::TakeAllUsersRole() {
  if (m_bAllUsersHandler) return;
  switch (m_allUsersMutex.TryAcquire()) {
    case CAllUsersMutex::Result::Acquired:
      m_bAllUsersHandler = true;
      LogInfo(L"No other instance found. This instance is handling AllUsers triggers.");
      break;
    case CAllUsersMutex::Result::Busy:
    case CAllUsersMutex::Result::Abandoned:
      m_bAllUsersHandler = false;
      LogInfo(L"Another instance is handling AllUsers triggers.");
      break;
    case CAllUsersMutex::Result::Failed:
      break;
  }
}

bool COrvaneApp::RunScriptWizard(const std::wstring& commandLine) {
  // The page cannot take parameters the way a program does: they travel in
  // the query of its address, and the page titles itself from them.
  const std::string path = ProgramDirectory() + "/" + kWizardFile;
  const std::string params = WideToUtf8(WFormat(L"%s %d", commandLine, static_cast<int>(getpid())));
  const std::string url = "file://" + path + "?" + PercentEncode(params.substr(0, 779));
  CSpawnRequest request;
  request.argv = {"xdg-open", url};
  const pid_t opener = SpawnChild(request);
  if (opener > 0) m_reaper.Adopt(opener);

  const std::wstring title = WFormat(L"%s %d", kWizardTitle, static_cast<int>(getpid()));
  std::this_thread::sleep_for(std::chrono::milliseconds(kWizardSettleMs));
  const std::vector<pid_t> owners = FindWindowPidsByTitle(WideToUtf8(title.substr(0, 259)));
  if (owners.empty()) return false;
  return WaitForProcessExit(owners.front(), -1);
}

void COrvaneApp::CreateManagers() {
  // One line per kind, in kind order, as each kind lands.
  m_managers[KIND_PROCESS] = std::make_unique<CProcessMgr>(this, &m_wmi);
  m_managers[KIND_USBDEVICE] = std::make_unique<CUsbDeviceMgr>(this, &m_wmi);
  m_managers[KIND_FOLDER] = std::make_unique<CFolderMgr>(this);
}

void COrvaneApp::OnCommand(unsigned commandId) {
  switch (commandId) {
    case ID_VIEW_LOG: {
      CSpawnRequest request;
      request.argv = {"xdg-open", WideToUtf8(m_log.Path())};
      const pid_t viewer = SpawnChild(request);
      if (viewer > 0) m_reaper.Adopt(viewer);
      break;
    }
    case ID_SETTINGS:
      if (m_pMainWnd) m_pMainWnd->Tray().SetEnabled(false);
      RunSettingsFrame();
      if (m_pMainWnd) m_pMainWnd->Tray().SetEnabled(true);
      break;
    case ID_APP_EXIT:
      if (m_pMainWnd) m_pMainWnd->Close();
      break;
    default:
      break;
  }
}

void COrvaneApp::RunSettingsFrame() {
  StopAllListeners(m_settingsChangeEvent);
  if (m_bGui) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("Orvane Settings"),
                    QStringLiteral("The settings sheet is not available in this version.\n"
                                   "Edit %1 by hand, then run \"Orvane -sign\".")
                        .arg(QString::fromStdWString(m_userIni)),
                    QMessageBox::Ok);
    box.setObjectName(QStringLiteral("SettingsNotAvailable"));
    box.exec();
  }
  StartAllListeners();
}

void COrvaneApp::DetachMainWnd() {
  std::lock_guard<std::mutex> g(m_postLock);
  m_pPostTarget = nullptr;
}

void COrvaneApp::Shutdown() {
  if (m_bShutDown) return;
  m_bShutDown = true;
  DetachMainWnd();
  m_pMainWnd.reset();  // undelivered messages and their payloads go with it

  StopAllListeners(m_shutdownEvent);
  for (auto& m : m_managers) m.reset();
  ClearRules();
  m_wmi.Disconnect();
  LogInfo(L"Closing this instance of Orvane");
  m_signer.Release();
  m_qtApp.reset();
}

// Start-up, role taking, the script wizard and shutdown of the application.
#include "app/orvaneapp.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <cstdlib>
#include <thread>

#include "app/instanceserver.h"
#include "app/mainframe.h"
#include "app/signaturewarning.h"
#include "engine/triggermgr.h"
#include "folders/foldermgr.h"
#include "platform/instancesocket.h"
#include "platform/journal.h"
#include "platform/localpage.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/textconv.h"
#include "platform/wformat.h"
#include "platform/x11.h"
#include "wmi/eventlogmgr.h"
#include "wmi/processmgr.h"
#include "wmi/usbdevicemgr.h"
#include "wmi/servicemgr.h"
#include "wmi/wlanmgr.h"

namespace {

std::atomic<COrvaneApp*> g_app{nullptr};

constexpr const char* kWizardFile = "wizard.html";
constexpr const wchar_t* kWizardTitle = L"Kelmora Orvane Script wizard";
constexpr int kWizardSettleMs = 2500;
// How often an instance waiting for the user's role looks again.
constexpr int kUserRoleRetryMs = 1000;

// A display that the widgets can use: an explicit Qt platform (tests use
// "offscreen"), or an X server that answers.
bool DisplayReachable() {
  const char* qpa = std::getenv("QT_QPA_PLATFORM");
  if (qpa && *qpa) return true;
  return IsX11DisplayReachable();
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
  o.settings = has("-settings");
  o.wait = has("-wait");
  o.journal = has("-journal");
  return o;
}

COrvaneApp::COrvaneApp(int& argc, char** argv, CDesktopFactory desktop)
    : m_argc(argc), m_argv(argv), m_desktopFactory(std::move(desktop)) {
  COrvaneApp* expected = nullptr;
  g_app.compare_exchange_strong(expected, this);
}

COrvaneApp::~COrvaneApp() {
  Shutdown();
  // Before the log goes: the reaper's thread writes to it.
  m_reaper.SetEndHandler({});
  COrvaneApp* expected = this;
  g_app.compare_exchange_strong(expected, nullptr);
}

bool COrvaneApp::CloseAllInstances(const std::wstring& commandLine) {
  const std::string dir = InstanceSocketDir(false);
  if (dir.empty()) {
    // Instances may run without a socket there: say so rather than end as
    // if none were left.
    const std::string path = InstanceSocketDirPath();
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) return true;
    std::fprintf(stderr, "Orvane: %s belongs to another user or is open to others; instances of yours could not be reached.\n",
                 path.c_str());
    return false;
  }
  CInstanceFrame frame;
  frame.kind = static_cast<uint32_t>(FrameKind::CopyData);
  frame.code = COPYDATA_CLOSE_INSTANCE;
  frame.payload = WideToUtf16le(commandLine);
  frame.payload.append(2, '\0');
  std::set<std::string> unreachable;
  for (;;) {
    std::vector<std::string> sockets = ListInstanceSockets(dir);
    bool any = false;
    for (const std::string& path : sockets) {
      // A socket nobody listens on was left by an instance that died.
      const SendResult sent = SendFrameTo(path, frame);
      if (sent == SendResult::Stale) unlink(path.c_str());
      else any = true;
      if (sent == SendResult::Failed && unreachable.insert(path).second)
        std::fprintf(stderr, "Orvane: the instance at %s could not be reached; waiting for it.\n", path.c_str());
    }
    if (!any) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool COrvaneApp::InitInstance() {
  // 1-3: command line and options.
  m_commandLine = ToLowerAscii(JoinCommandLine(m_argc, m_argv));
  m_options = ParseOptions(m_commandLine);
  if (m_options.closeAll) {
    if (!CloseAllInstances(Utf8ToWide(m_commandLine))) m_nExitCode = 1;
    return false;
  }
  if (m_options.service) m_bPerUserRules = false;
  // "-settings": the running instance opens its sheet; without one, this
  // process becomes the instance and opens its own.
  if (m_options.settings && AskRunningInstanceForSettings()) return false;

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
  SetSettingsDirs(Utf8ToWide(userDir), Utf8ToWide(allDir));

  // 9-11: the log works from here on.
  m_log.SetPath(m_userDir + L"/Orvane.log");
  m_log.SetTerminalMirror(StandardErrorIsTerminal());
  m_log.SetJournal(m_options.journal || RunningUnderSystemd());
  m_reaper.SetEndHandler([this](const CChildEnd& end) { ReportCommandEnd(end); });
  LogInfo(L"Starting new instance of Orvane");
  if (!CanReadSystemJournal()) LogInfo(L"SeSecurityPrivilege not held. Security EventLog messages can't be detected.");

  // One instance of a user handles that user's rules: a plain start ends
  // when another runs; "-wait" stays and takes over when it ends.
  m_userLockPath = userDir + "/Orvane.lock";
  if (m_bPerUserRules && !m_options.sign && !TakeUserRole()) {
    LogInfo(L"Another instance of Orvane is running for this user.");
    if (!m_options.wait) return false;
    LogInfo(L"Waiting for it to end before handling this user's triggers.");
    m_bPerUserRules = false;
    m_bWaitingForUserRole = true;
  }
  // The signer's helper starts while the object layer comes up.
  m_signer.Prepare();

  // The Qt application: widgets only where a display can show them, from
  // the desktop, which is loaded only then.
  m_bGui = DisplayReachable() && !m_options.sign && LoadDesktop();
  // A program that embeds the application (the tests) may bring its own.
  if (QCoreApplication::instance()) m_bGui = m_bGui && m_desktop->Adopt(QCoreApplication::instance());
  else if (m_bGui) m_qtApp = m_desktop->CreateApplication(m_argc, m_argv);
  else m_qtApp = std::make_unique<QCoreApplication>(m_argc, m_argv);
  QCoreApplication::setApplicationName(QStringLiteral("Orvane"));
  QCoreApplication::setQuitLockEnabled(false);
  m_bInteractive = m_bGui && m_desktop->IsInteractive();

  // 13: the object layer; it comes up without D-Bus or a journal too. An
  // ordinary user's instance (not the service host) watches the user's own
  // services too; root's and the service host's only the system's.
  if (!m_wmi.ConnectWmi(this, !m_bIsAdmin && !m_options.service)) {
    m_nExitCode = 1;
    return false;
  }

  // 14: the all-users role.
  if (!m_allUsersMutex.Create(allDir, m_bIsAdmin)) {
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
      if (m_options.sign)
        std::fprintf(stderr, "Orvane: nothing was signed: the signing keys could not be opened or made in %s\n",
                     WideToUtf8(m_userDir).c_str());
      m_nExitCode = 1;
      return false;
    }
  }

  // 16: signatures of the files that exist.
  const CSignatureCheck check = CheckSignatures();

  // 17: "-sign" signs what this user may sign and ends.
  if (m_options.sign) {
    SignForCommandLine();
    return false;
  }

  // 18: a file that failed its check stops start-up until it is reviewed.
  bool showSheet = false;
  if (!check.userOk || !check.allUsersOk) {
    const std::wstring warning = SignatureWarningText(FailedFiles(check), !check.allUsersOk, m_bIsAdmin);
    const bool review = m_bInteractive ? m_desktop->AskToReviewSettings(warning) : (TellSignatureWarning(warning), false);
    if (!review) {
      m_nExitCode = 1;
      return false;
    }
    showSheet = true;
  }

  // 19: the managers, in kind order.
  CreateManagers();

  // 20: rules.
  LogInfo(L"Read settings.");
  LoadSettings();

  // 21: the user reviews the settings; OK saves and signs them.
  if (showSheet) {
    if (!ShowSettingsSheet()) {
      m_nExitCode = 1;
      return false;
    }
    ApplySettings(true);
  }

  // 22: listeners (those ApplySettings started stay as they are).
  LogInfo(L"Init listeners.");
  StartAllListeners();

  // 23: the main window.
  m_pMainWnd = std::make_unique<CMainFrame>(*this);
  if (!m_pMainWnd->Create()) {
    m_pMainWnd.reset();
    m_nExitCode = 1;
    return false;
  }
  {
    std::lock_guard<std::mutex> g(m_postLock);
    m_pPostTarget = m_pMainWnd.get();
  }

  if (m_bWaitingForUserRole) {
    m_userRoleTimer = std::make_unique<QTimer>();
    QObject::connect(m_userRoleTimer.get(), &QTimer::timeout, [this] { RetryUserRole(); });
    m_userRoleTimer->start(kUserRoleRetryMs);
  }

  // 24-25.
  if (m_options.nf) RunScriptWizard(Utf8ToWide(m_commandLine));
  if (m_options.settings) PostMessage(COPYDATA_OPEN_SETTINGS, 0, 0);
  // Signing is needed again only when the settings change.
  m_signer.Rest();
  LogInfo(L"Initiation done. Waiting for events.");
  return true;
}

int COrvaneApp::Run() {
  const int rc = QCoreApplication::instance() ? QCoreApplication::exec() : 0;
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

bool COrvaneApp::TakeUserRole() {
  switch (m_userLock.TryLock(m_userLockPath, 0600)) {
    case CFileLock::Result::Locked:
      return true;
    case CFileLock::Result::Busy:
      return false;
    case CFileLock::Result::Unusable:
      break;
  }
  // Only the user can put something there; without the lock this instance
  // cannot tell, and handles the rules as it always did.
  LogInfo(WFormat(L"The instance lock cannot be used: %s.", Utf8ToWide(m_userLock.Problem())));
  return true;
}

void COrvaneApp::RetryUserRole() {
  if (!m_bWaitingForUserRole || !TakeUserRole()) return;
  m_bWaitingForUserRole = false;
  m_userRoleTimer->stop();
  m_bPerUserRules = !m_options.service;
  LogInfo(L"The other instance of this user has ended. This instance is handling this user's triggers.");
  // Folder watches exist only for the rules in scope; the other kinds
  // test the scope as each event comes.
  if (CTriggerMgr* folders = Manager(KIND_FOLDER)) folders->StartListening();
}

std::vector<std::string> COrvaneApp::FailedFiles(const CSignatureCheck& check) const {
  std::vector<std::string> failed;
  if (!check.userOk) failed.push_back(WideToUtf8(m_userIni));
  if (!check.allUsersOk) failed.push_back(WideToUtf8(m_allUsersIni));
  return failed;
}

void COrvaneApp::ReportReloadRefused(const CSignatureCheck& check) {
  LogInfo(SignatureWarningText(FailedFiles(check), !check.allUsersOk, m_bIsAdmin));
}

void COrvaneApp::TakeAllUsersRole() {
  if (m_bAllUsersHandler) {
    // An ordinary user's instance holds the role only until root's appears:
    // root's all-users rules must not run with a user's rights.
    if (m_allUsersMutex.ShouldYield()) {
      m_allUsersMutex.Release();
      m_bAllUsersHandler = false;
      LogInfo(L"Another instance is handling AllUsers triggers.");
    }
    return;
  }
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
    case CAllUsersMutex::Result::Unusable:
      // Someone else's file in the lock's place: this instance's own rules
      // go on; the all-users rules are left to root's instance.
      m_bAllUsersHandler = false;
      if (!m_bLockProblemLogged)
        LogInfo(WFormat(L"The all-users lock cannot be used: %s. AllUsers triggers are left to another instance.",
                        Utf8ToWide(m_allUsersMutex.Problem())));
      m_bLockProblemLogged = true;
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
  const std::string url = "file://" + path + "?" + PercentEncode(params.substr(0, 779), "-_.~");
  // xdg-open would drop the query: the page is reached through a redirect.
  const std::string openable = OpenableAddress(url);
  CSpawnRequest request;
  request.argv = {"xdg-open", openable.empty() ? url : openable};
  const pid_t opener = SpawnChild(request);
  if (opener > 0) m_reaper.Adopt(opener);

  const std::wstring title = WFormat(L"%s %d", kWizardTitle, static_cast<int>(getpid()));
  std::this_thread::sleep_for(std::chrono::milliseconds(kWizardSettleMs));
  const std::vector<pid_t> owners = FindWindowPidsByTitle(WideToUtf8(title.substr(0, 259)));
  if (owners.empty()) return false;
  return WaitForProcessExit(owners.front(), -1);
}

std::unique_ptr<CEventPayload> COrvaneApp::FindProcess(int pid) {
  return QueryFirstObject(m_wmi.Cimv2Services(), WFormat(L"select * from win32_process where handle=%d", pid));
}

void COrvaneApp::CreateManagers() {
  // One line per kind, in kind order, as each kind lands.
  m_managers[KIND_WLAN] = std::make_unique<CWLANMgr>(this, &m_wmi);
  m_managers[KIND_PROCESS] = std::make_unique<CProcessMgr>(this, &m_wmi);
  m_managers[KIND_USBDEVICE] = std::make_unique<CUsbDeviceMgr>(this, &m_wmi);
  m_managers[KIND_FOLDER] = std::make_unique<CFolderMgr>(this);
  m_managers[KIND_EVENTLOG] = std::make_unique<CEventLogMgr>(this, &m_wmi);
  m_managers[KIND_SERVICE] = std::make_unique<CServiceMgr>(this, &m_wmi);
}

void COrvaneApp::OnCommand(unsigned commandId) {
  switch (commandId) {
    case ID_VIEW_LOG:
      if (!m_desktop) break;
      m_desktop->ViewLogFile(WideToUtf8(m_log.Path()), [this](const std::vector<std::string>& argv) {
        CSpawnRequest request;
        request.argv = argv;
        const pid_t viewer = SpawnChild(request);
        if (viewer > 0) m_reaper.Adopt(viewer);
        return viewer > 0;
      });
      break;
    case ID_SETTINGS:
      RunSettingsFrame();
      break;
    case ID_APP_EXIT:
      if (m_pMainWnd) m_pMainWnd->Close();
      break;
    default:
      break;
  }
}

bool COrvaneApp::AskRunningInstanceForSettings() {
  const std::string dir = InstanceSocketDir(false);
  if (dir.empty()) return false;
  CInstanceFrame frame;
  frame.kind = static_cast<uint32_t>(FrameKind::CopyData);
  frame.code = COPYDATA_OPEN_SETTINGS;
  frame.payload.assign(2, '\0');  // an empty text
  for (const std::string& path : ListInstanceSockets(dir))
    if (SendFrameTo(path, frame) == SendResult::Sent) return true;
  return false;
}

QWidget* COrvaneApp::SettingsSheet() const { return m_desktop ? m_desktop->SettingsSheet() : nullptr; }

bool COrvaneApp::LoadDesktop() {
  if (m_desktopFactory) {
    m_desktop = m_desktopFactory();
    return m_desktop != nullptr;
  }
  // Only the file beside the program, never one found on a search path.
  const std::string dir = ProgramDirectory();
  const std::string path = dir + "/" + ORVANE_DESKTOP_MODULE;
  auto refuse = [this, &path](const std::string& why) {
    m_desktopModule.Close();
    LogError(WFormat(L"The desktop module %s cannot be used: %s. This instance runs without its tray icon and settings sheet.",
                     Utf8ToWide(path), Utf8ToWide(why)));
    return false;
  };
  if (dir.empty() || dir[0] != '/') return refuse("the program's own directory is not known");
  if (!m_desktopModule.Open(path)) return refuse(m_desktopModule.Error());
  const auto entryOf = m_desktopModule.Function<DesktopEntryFunction>(kDesktopEntryName);
  if (!entryOf) return refuse(std::string(m_desktopModule.Error()));
  const CDesktopModuleEntry* entry = entryOf();
  if (!entry || !entry->create || !entry->version || std::string(entry->version) != ORVANE_VERSION)
    return refuse("it belongs to another version of Orvane");
  // Once used it stays: Qt's libraries register themselves with Qt Core.
  m_desktopModule.Stay();
  m_desktop = entry->create();
  return m_desktop != nullptr;
}

bool COrvaneApp::ShowSettingsSheet() {
  if (!m_bInteractive) {
    LogInfo(L"The settings sheet needs a display that a person can answer.");
    return false;
  }
  // The USB page shows the last device event; its listener is stopped
  // while the sheet is open, so the event it shows cannot change meanwhile.
  CLastUsbEvent usb;
  if (auto* mgr = dynamic_cast<CUsbDeviceMgr*>(m_managers[KIND_USBDEVICE].get())) {
    usb.text = mgr->LastEvent().text;
    usb.code = mgr->LastEvent().code;
  }
  return m_desktop->ShowSettingsSheet(*this, usb);
}

void COrvaneApp::RunSettingsFrame() {
  // A second request while the sheet is open brings it to the front.
  if (IsSettingsOpen()) {
    m_desktop->RaiseSettingsSheet();
    return;
  }
  if (!m_bInteractive) {
    LogInfo(L"The settings sheet needs a display that a person can answer.");
    return;
  }
  // The tray menu (and its "Exit") does nothing while the sheet is open.
  if (m_pMainWnd) m_pMainWnd->Tray().SetEnabled(false);
  StopAllListeners(m_settingsChangeEvent);
  m_bReloadAfterSheet = false;
  const bool ok = ShowSettingsSheet();
  ApplySettings(ok);
  // Files changed by others while the sheet was open: OK has just written
  // ours over them; after Cancel they are read now.
  if (!ok && m_bReloadAfterSheet) ReloadSettings();
  m_bReloadAfterSheet = false;
  if (m_pMainWnd) m_pMainWnd->Tray().SetEnabled(true);
}

void COrvaneApp::SignForCommandLine() {
  // A person typed this: say on the terminal what was signed, and fail
  // loudly when a file stays unsigned (the log may be as unwritable as the
  // signature).
  auto sign = [this](const std::wstring& ini) {
    const std::string path = WideToUtf8(ini);
    const int rc = m_signer.SignFile(path, path + ".sig");
    if (rc == SIGN_OK) {
      std::printf("Orvane: signed %s\n", path.c_str());
      return;
    }
    std::fprintf(stderr, "Orvane: could not sign %s: %s\n", path.c_str(), CSettingsSigner::SignFailureText(rc));
    LogError(WFormat(L"Could not sign %s.", path));
    m_nExitCode = 1;
  };
  if (IsRegularFile(WideToUtf8(m_userIni))) {
    LogInfo(L"Local ini-file exists. Signing it");
    sign(m_userIni);
  } else {
    LogInfo(L"No local ini-file exists. Can't sign it");
    std::printf("Orvane: no settings file to sign at %s\n", WideToUtf8(m_userIni).c_str());
  }
  if (m_bIsAdmin && IsRegularFile(WideToUtf8(m_allUsersIni))) {
    LogInfo(L"Signing all-users file");
    sign(m_allUsersIni);
  }
  std::fflush(stdout);
}

void COrvaneApp::DetachMainWnd() {
  std::lock_guard<std::mutex> g(m_postLock);
  m_pPostTarget = nullptr;
}

void COrvaneApp::Shutdown() {
  if (m_bShutDown) return;
  m_bShutDown = true;
  m_userRoleTimer.reset();
  DetachMainWnd();
  m_pMainWnd.reset();  // undelivered messages and their payloads go with it

  StopAllListeners(m_shutdownEvent);
  // A name fetch that a closed settings page left may still be in a manager.
  m_abandonedWork.Join();
  for (auto& m : m_managers) m.reset();
  ClearRules();
  m_wmi.Disconnect();
  LogInfo(L"Closing this instance of Orvane");
  RemoveRedirectPages();
  m_signer.Release();
  m_qtApp.reset();
}

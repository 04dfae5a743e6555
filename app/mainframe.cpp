// Main-window dispatch: posted messages to their managers, the role timer.
#include "app/mainframe.h"

#include <QCoreApplication>

#include <signal.h>

#include "engine/orvanecore.h"
#include "engine/triggermgr.h"
#include "folders/dirwatcher.h"
#include "folders/foldermgr.h"
#include "log/activitylog.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/textconv.h"

namespace {
// Milliseconds between two looks at the all-users role: a role given up just after one tick is
// noticed at the next, about 5 seconds later.
constexpr int kPollTimerMs = 5000;
}  // namespace

CMessageEvent::CMessageEvent(unsigned msg, uintptr_t wParam, intptr_t lParam,
                             std::unique_ptr<CEventPayload> payload)
    : QEvent(EventType()), m_msg(msg), m_wParam(wParam), m_lParam(lParam), m_payload(std::move(payload)) {}

// The local static registers the number once, on first use, even when several threads post their
// first message together. A second registration would give a number that customEvent does not
// recognise.
QEvent::Type CMessageEvent::EventType() {
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

CMainFrame::CMainFrame(CFrameHost& host)
    : m_host(host),
      m_trayIcon(std::make_unique<CTrayIcon>()),
      m_server([this](unsigned msg, std::unique_ptr<CEventPayload> payload) {
        // Requests are queued instead of handled here, so they reach Dispatch as other posted
        // messages do and are refused once the window is closing.
        m_host.Core().PostMessage(msg, 0, 0, std::move(payload));
      }) {
  // The timers are only set up here: Create starts this one, and HandleFolderEvent starts the hold
  // timer when there is something to hold.
  m_pollTimer.setInterval(kPollTimerMs);
  QObject::connect(&m_pollTimer, &QTimer::timeout, this, [this] { OnPollTimer(); });
  m_holdTimer.setInterval(1000);
  QObject::connect(&m_holdTimer, &QTimer::timeout, this, [this] { OnHoldTimer(); });
}

CMainFrame::~CMainFrame() = default;

bool CMainFrame::Create() {
  // The icon exists only on a desktop that can show it, and when wanted.
  CDesktop* desktop = m_host.Desktop();
  // Otherwise the plain icon from the constructor stays, so ShowNotification still has an object
  // to ask.
  if (m_host.HasDisplay() && desktop && m_host.Core().m_nShowTrayIcon != 0)
    m_trayIcon = desktop->CreateTray("Orvane", [this](unsigned id) { m_host.OnCommand(id); });
  m_pollTimer.start();

  const std::string socketDir = InstanceSocketDir(true);
  // Neither socket failure ends creation: the instance can handle its triggers without one, so
  // both are only logged.
  if (socketDir.empty())
    LogError(WFormat(L"The folder %s belongs to another user or is open to others; this instance has no socket, "
                     L"and \"Orvane -closeall\" cannot reach it.",
                     Utf8ToWide(InstanceSocketDirPath())));
  else if (!m_server.Listen(socketDir))
    LogError(L"The instance socket could not be opened; \"Orvane -closeall\" cannot reach this instance.");
  const int sigFd = InstallTerminationPipe();
  if (sigFd >= 0) {
    // The notifier turns a signal into an event-loop activation, so the handler runs as ordinary
    // main-thread code and may post messages or close the window.
    m_signalNotifier = std::make_unique<QSocketNotifier>(sigFd, QSocketNotifier::Read);
    QObject::connect(m_signalNotifier.get(), &QSocketNotifier::activated, this, [this] { OnTerminationSignal(); });
  }
  return true;
}

void CMainFrame::Close() {
  if (m_bClosing) return;
  // Set before the rest: from here the application's PostMessage refuses new messages, and a
  // repeated Close() returns above.
  m_bClosing = true;
  // Others stop finding this instance at once, as a destroyed window
  // disappears before the process has finished shutting down.
  m_server.Close();
  m_pollTimer.stop();
  m_holdTimer.stop();
  // This only asks the event loop to end; the window is destroyed later, in the application's
  // Shutdown().
  QCoreApplication::quit();
}

void CMainFrame::OnTerminationSignal() {
  bool end = false, reload = false;
  // Reads until 0, so signals that arrived together are settled at once: two SIGHUPs make one
  // reload, and a SIGHUP with any other signal closes without reloading.
  for (int sig; (sig = ReadTerminationSignal(m_signalNotifier->socket())) != 0;) {
    if (sig == SIGHUP) reload = true;
    else end = true;
  }
  if (end) Close();
  else if (reload) m_host.Core().PostMessage(WM_RELOAD_SETTINGS, 0, 0, nullptr);
}

void CMainFrame::customEvent(QEvent* event) {
  if (event->type() != CMessageEvent::EventType()) return;
  Dispatch(*static_cast<CMessageEvent*>(event));
}

void CMainFrame::Dispatch(CMessageEvent& m) {
  switch (m.m_msg) {
    case WM_RUN_WIZARD: {
      // A missing payload, or one of another type, gives the wizard an empty text.
      const auto* text = dynamic_cast<CTextPayload*>(m.m_payload.get());
      m_host.RunScriptWizard(text ? text->text : std::wstring());
      break;
    }
    case WM_CLOSE_INSTANCE:
      Close();
      break;
    case WM_RELOAD_SETTINGS:
      // Not under the open sheet, which holds the rules being edited.
      if (m_host.IsSettingsOpen()) m_host.ReloadWhenSettingsClosed();
      else m_host.Core().ReloadSettings();
      break;
    case COPYDATA_OPEN_SETTINGS:
      m_host.RunSettingsFrame();
      break;
    case WM_PROCESS_EVENT:
      OnProcessEvent(m);
      break;
    case WM_WLAN_EVENT:
      HandleEvent(KIND_WLAN, static_cast<int>(m.m_lParam), m.m_payload.get());
      break;
    case WM_USB_EVENT:
      HandleEvent(KIND_USBDEVICE, static_cast<int>(m.m_lParam), m.m_payload.get());
      break;
    case WM_EVENTLOG_EVENT:
      HandleEvent(KIND_EVENTLOG, static_cast<int>(m.m_lParam), m.m_payload.get());
      break;
    case WM_SERVICE_EVENT:
      HandleEvent(KIND_SERVICE, static_cast<int>(m.m_lParam), m.m_payload.get());
      break;
    case WM_FOLDER_EVENT:
      HandleFolderEvent(m);
      break;
    case WM_WATCH_NOTICE:
      DeliverWatchNotice(m.m_payload.get());
      break;
    case WM_FOLDER_FIRED:
      if (auto* folders = dynamic_cast<CFolderMgr*>(m_host.Core().Manager(KIND_FOLDER)))
        folders->FiringsDone([this] { ShowNotification(); });
      break;
    default:
      break;
  }
  // A folder event put on hold has already moved its payload out; the reset then does nothing.
  m.m_payload.reset();
}

void CMainFrame::OnProcessEvent(CMessageEvent& m) {
  // The monitor posts only a process id: the instance is looked up now, and
  // a process that has ended meanwhile drops the event.
  std::unique_ptr<CEventPayload> found;
  CEventPayload* object = m.m_payload.get();
  // Codes 2 and 3 carry the process id in wParam, the others bring the object as payload. The
  // looked-up object is owned by found and lives until HandleEvent has returned.
  if (m.m_lParam == 2 || m.m_lParam == 3) {
    found = m_host.FindProcess(static_cast<int>(m.m_wParam));
    object = found.get();
  }
  if (object) HandleEvent(KIND_PROCESS, static_cast<int>(m.m_lParam), object);
}

// The payload is only lent to the manager; the caller still owns it. A kind without a manager is
// ignored, and the notification follows only when ChangeHandler returns true.
void CMainFrame::HandleEvent(int kind, int eventCode, CEventPayload* payload) {
  CTriggerMgr* manager = m_host.Core().Manager(kind);
  if (manager && manager->ChangeHandler(eventCode, payload)) ShowNotification();
}

// The order of the tests matters: the rule pointer is read only after IsCurrentEvent has accepted
// the event, and the file is tested only when the rule asks for it.
void CMainFrame::HandleFolderEvent(CMessageEvent& m) {
  auto* folders = dynamic_cast<CFolderMgr*>(m_host.Core().Manager(KIND_FOLDER));
  auto* event = dynamic_cast<CFolderEvent*>(m.m_payload.get());
  if (!folders || !event) return;
  // An event of an earlier start has lost its rule; ChangeHandler drops it.
  if (folders->IsCurrentEvent(*event) && (event->m_pRule->m_nOption & OPT_FOLDER_DELAY_UNLOCKED) &&
      !folders->IsFileUnlocked(*event)) {
    // Taking the payload out of the message keeps the event alive after Dispatch ends.
    m_heldEvents.push_back(std::move(m.m_payload));
    // A running timer is not restarted: an event held 600 ms after the first is tested again about
    // 400 ms later, so steady arrivals cannot put off the earlier ones.
    if (!m_holdTimer.isActive()) m_holdTimer.start();
    return;
  }
  if (folders->ChangeHandler(0, event)) ShowNotification();
}

void CMainFrame::OnHoldTimer() {
  std::vector<std::unique_ptr<CEventPayload>> held;
  // The swap leaves an empty list and the timer is stopped, so HandleFolderEvent can hold events
  // that are still locked and start a new wait.
  held.swap(m_heldEvents);
  m_holdTimer.stop();
  // Each event goes through the full test again, including whether its rule is still current. A
  // file unlocked after 2.5 seconds passes at about the third tick.
  for (auto& event : held) m_host.Core().PostMessage(WM_FOLDER_EVENT, 0, 0, std::move(event));
}

void CMainFrame::ShowNotification() {
  if (!m_trayIcon->IsShown()) return;
  const std::string text = WideToUtf8(GetNotifyText());
  m_trayIcon->SetTooltipText(text);
  // The count never goes down: with a setting of 3, the fourth firing changes only the tooltip.
  // Firings without a shown icon returned above and use up no balloon.
  if (m_balloonCount < m_host.Core().m_nShowBalloons) {
    ++m_balloonCount;
    m_trayIcon->ShowBalloon(text, "Orvane", 10000);
  }
}

void CMainFrame::OnPollTimer() {
  COrvaneCore& core = m_host.Core();
  // TakeAllUsersRole may change the flag either way, so the old value is needed to see a gain.
  const bool wasHandler = core.m_bAllUsersHandler;
  m_host.TakeAllUsersRole();
  if (!wasHandler && core.m_bAllUsersHandler) {
    // Folder watches exist only for rules in scope, and gaining the role brings the all-users
    // rules into it. On other ticks the folder manager only retries its watches.
    if (CTriggerMgr* folders = m_host.Core().Manager(KIND_FOLDER)) folders->StartListening();
  } else if (auto* folders = dynamic_cast<CFolderMgr*>(m_host.Core().Manager(KIND_FOLDER))) {
    folders->RetryWatches();
  }
}

// Main-window dispatch and the instance-socket server.
#include "app/mainframe.h"

#include <signal.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "log/activitylog.h"
#include "app/orvaneapp.h"
#include "engine/triggermgr.h"
#include "folders/dirwatcher.h"
#include "folders/foldermgr.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/textconv.h"
#include "platform/wformat.h"
#include "wmi/wmiconnection.h"

namespace {
constexpr int kPollTimerMs = 5000;
// A peer that sends part of a frame and then nothing is dropped after this.
constexpr int kConnectionIdleMs = 2000;
constexpr size_t kMaxConnections = 32;
}  // namespace

CMessageEvent::CMessageEvent(unsigned msg, uintptr_t wParam, intptr_t lParam,
                             std::unique_ptr<CEventPayload> payload)
    : QEvent(EventType()), m_msg(msg), m_wParam(wParam), m_lParam(lParam), m_payload(std::move(payload)) {}

QEvent::Type CMessageEvent::EventType() {
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

bool AcceptInstanceFrame(const CInstanceFrame& frame, unsigned& msg, std::wstring& text) {
  if (frame.kind == static_cast<uint32_t>(FrameKind::CopyData)) {
    if (frame.code != COPYDATA_RUN_WIZARD && frame.code != COPYDATA_CLOSE_INSTANCE &&
        frame.code != COPYDATA_OPEN_SETTINGS)
      return false;
    const std::string& p = frame.payload;
    // cbData includes the terminator: an even count of at least one unit
    // that ends in a zero unit.
    if (p.size() < 2 || p.size() % 2 != 0 || p[p.size() - 1] != 0 || p[p.size() - 2] != 0) return false;
    std::wstring decoded = Utf16leToWide(std::string_view(p).substr(0, p.size() - 2));
    text = decoded.substr(0, decoded.find(L'\0'));
    msg = frame.code;
    return true;
  }
  if (frame.kind == static_cast<uint32_t>(FrameKind::PostedMessage)) {
    if (frame.code != WM_RELOAD_SETTINGS) return false;
    text.clear();
    msg = frame.code;
    return true;
  }
  return false;
}

CMainFrame::CMainFrame(COrvaneApp* app) : m_pApp(app) {
  m_pollTimer.setInterval(kPollTimerMs);
  QObject::connect(&m_pollTimer, &QTimer::timeout, this, [this] { OnPollTimer(); });
  m_holdTimer.setInterval(1000);
  QObject::connect(&m_holdTimer, &QTimer::timeout, this, [this] { OnHoldTimer(); });
  m_connectionReaper.setInterval(kConnectionIdleMs / 4);
  QObject::connect(&m_connectionReaper, &QTimer::timeout, this, [this] {
    // A peer still connected this long after its connection was accepted
    // is idle or stalled.
    const auto limit = std::chrono::steady_clock::now() - std::chrono::milliseconds(kConnectionIdleMs);
    std::vector<int> stale;
    for (auto& [fd, c] : m_connections)
      if (c.accepted < limit) stale.push_back(fd);
    for (int fd : stale) DropConnection(fd);
  });
}

CMainFrame::~CMainFrame() {
  while (!m_connections.empty()) DropConnection(m_connections.begin()->first);
}

bool CMainFrame::Create() {
  // The icon exists only on a desktop that can show it, and when wanted.
  if (m_pApp->HasDisplay() && m_pApp->m_nShowTrayIcon != 0) {
    m_trayIcon.Create("Orvane", OrvaneIcon(), [this](unsigned id) { m_pApp->OnCommand(id); });
    // Double click opens the settings, the entry a user looks for first.
    m_trayIcon.SetDefaultMenuItem(1, true);
  }
  m_pollTimer.start();

  const std::string dir = InstanceSocketDir(true);
  if (dir.empty() || !m_listener.Listen(dir)) {
    LogError(L"The instance socket could not be opened; \"Orvane -closeall\" cannot reach this instance.");
  } else {
    m_acceptNotifier = std::make_unique<QSocketNotifier>(m_listener.Fd(), QSocketNotifier::Read);
    QObject::connect(m_acceptNotifier.get(), &QSocketNotifier::activated, this, [this] { OnAccept(); });
  }
  const int sigFd = InstallTerminationPipe();
  if (sigFd >= 0) {
    m_signalNotifier = std::make_unique<QSocketNotifier>(sigFd, QSocketNotifier::Read);
    QObject::connect(m_signalNotifier.get(), &QSocketNotifier::activated, this, [this] { OnTerminationSignal(); });
  }
  return true;
}

void CMainFrame::Close() {
  if (m_bClosing) return;
  m_bClosing = true;
  // Others stop finding this instance at once, as a destroyed window
  // disappears before the process has finished shutting down.
  m_acceptNotifier.reset();
  m_listener.Close();
  m_pollTimer.stop();
  m_holdTimer.stop();
  QCoreApplication::quit();
}

void CMainFrame::OnTerminationSignal() {
  bool end = false, reload = false;
  for (int sig; (sig = ReadTerminationSignal(m_signalNotifier->socket())) != 0;) {
    if (sig == SIGHUP) reload = true;
    else end = true;
  }
  if (end) Close();
  else if (reload) m_pApp->PostMessage(WM_RELOAD_SETTINGS, 0, 0, nullptr);
}

void CMainFrame::customEvent(QEvent* event) {
  if (event->type() != CMessageEvent::EventType()) return;
  Dispatch(*static_cast<CMessageEvent*>(event));
}

void CMainFrame::Dispatch(CMessageEvent& m) {
  switch (m.m_msg) {
    case WM_RUN_WIZARD: {
      const auto* text = dynamic_cast<CTextPayload*>(m.m_payload.get());
      m_pApp->RunScriptWizard(text ? text->text : std::wstring());
      break;
    }
    case WM_CLOSE_INSTANCE:
      Close();
      break;
    case WM_RELOAD_SETTINGS:
      // Not under the open sheet, which holds the rules being edited.
      if (m_pApp->IsSettingsOpen()) m_pApp->ReloadWhenSettingsClosed();
      else m_pApp->ReloadSettings();
      break;
    case COPYDATA_OPEN_SETTINGS:
      m_pApp->RunSettingsFrame();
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
    default:
      break;
  }
  m.m_payload.reset();
}

void CMainFrame::OnProcessEvent(CMessageEvent& m) {
  // The monitor posts only a process id: the instance is looked up now, and
  // a process that has ended meanwhile drops the event.
  std::unique_ptr<CWmiObject> found;
  CEventPayload* object = m.m_payload.get();
  if (m.m_lParam == 2 || m.m_lParam == 3) {
    const std::wstring query = WFormat(L"select * from win32_process where handle=%d", static_cast<int>(m.m_wParam));
    found = QueryFirstObject(m_pApp->Wmi().Cimv2Services(), query);
    object = found.get();
  }
  if (object) HandleEvent(KIND_PROCESS, static_cast<int>(m.m_lParam), object);
}

void CMainFrame::HandleEvent(int kind, int eventCode, CEventPayload* payload) {
  CTriggerMgr* manager = m_pApp->Manager(kind);
  if (manager && manager->ChangeHandler(eventCode, payload)) ShowNotification();
}

void CMainFrame::HandleFolderEvent(CMessageEvent& m) {
  auto* folders = dynamic_cast<CFolderMgr*>(m_pApp->Manager(KIND_FOLDER));
  auto* event = dynamic_cast<CFolderEvent*>(m.m_payload.get());
  if (!folders || !event) return;
  // An event of an earlier start has lost its rule; ChangeHandler drops it.
  if (folders->IsCurrentEvent(*event) && (event->m_pRule->m_nOption & OPT_FOLDER_DELAY_UNLOCKED) &&
      !folders->IsFileUnlocked(*event)) {
    m_heldEvents.push_back(std::move(m.m_payload));
    if (!m_holdTimer.isActive()) m_holdTimer.start();
    return;
  }
  if (folders->ChangeHandler(0, event)) ShowNotification();
}

void CMainFrame::OnHoldTimer() {
  std::vector<std::unique_ptr<CEventPayload>> held;
  held.swap(m_heldEvents);
  m_holdTimer.stop();
  for (auto& event : held) m_pApp->PostMessage(WM_FOLDER_EVENT, 0, 0, std::move(event));
}

void CMainFrame::ShowNotification() {
  if (!m_trayIcon.IsShown()) return;
  const std::string text = WideToUtf8(GetNotifyText());
  m_trayIcon.SetTooltipText(text);
  if (m_balloonCount < m_pApp->m_nShowBalloons) {
    ++m_balloonCount;
    m_trayIcon.ShowBalloon(text, "Orvane", 10000);
  }
}

void CMainFrame::OnPollTimer() {
  const bool wasHandler = m_pApp->m_bAllUsersHandler;
  m_pApp->TakeAllUsersRole();
  if (!wasHandler && m_pApp->m_bAllUsersHandler) {
    if (CTriggerMgr* folders = m_pApp->Manager(KIND_FOLDER)) folders->StartListening();
  } else if (auto* folders = dynamic_cast<CFolderMgr*>(m_pApp->Manager(KIND_FOLDER))) {
    folders->RetryWatches();
  }
}

void CMainFrame::OnAccept() {
  for (;;) {
    const int fd = m_listener.Accept();
    if (fd < 0) return;
    // Another user's process, or a flood of connections, gets nothing.
    if (!PeerIsSameUser(fd) || m_connections.size() >= kMaxConnections) {
      close(fd);
      continue;
    }
    Connection c;
    c.fd = fd;
    c.accepted = std::chrono::steady_clock::now();
    c.notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(c.notifier.get(), &QSocketNotifier::activated, this, [this, fd] { OnReadable(fd); });
    m_connections.emplace(fd, std::move(c));
    if (!m_connectionReaper.isActive()) m_connectionReaper.start();
  }
}

void CMainFrame::OnReadable(int fd) {
  auto it = m_connections.find(fd);
  if (it == m_connections.end()) return;
  Connection& c = it->second;
  bool ended = false;
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.buffer.append(buf, static_cast<size_t>(n));
      if (c.buffer.size() <= kFrameHeaderSize + kMaxFramePayload) continue;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      break;
    }
    ended = true;  // end of stream, error, or more than any frame can hold
    break;
  }
  CInstanceFrame frame;
  size_t consumed = 0;
  FrameParse r;
  while ((r = ParseFrame(c.buffer, frame, consumed)) == FrameParse::Complete) {
    c.buffer.erase(0, consumed);
    unsigned msg = 0;
    std::wstring text;
    if (AcceptInstanceFrame(frame, msg, text) && !m_bClosing) {
      // WM_COPYDATA: the text is copied into the posted message.
      m_pApp->PostMessage(msg, 0, 0, msg == WM_RELOAD_SETTINGS ? nullptr : std::make_unique<CTextPayload>(text));
    }
  }
  if (ended || r == FrameParse::Malformed) DropConnection(fd);
}

void CMainFrame::DropConnection(int fd) {
  auto it = m_connections.find(fd);
  if (it == m_connections.end()) return;
  it->second.notifier.reset();
  close(fd);
  m_connections.erase(it);
  if (m_connections.empty()) m_connectionReaper.stop();
}

// CMainFrame: the hidden main window. Every event source hands its events to
// the main thread by posting messages here; the handlers pass each event to
// its kind's manager. It also runs the 5-second role timer and owns the
// instance-socket server, whose requests arrive here as messages too. It
// sees the application only through CFrameHost.
#pragma once

#include <QEvent>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <vector>

#include "app/desktop.h"
#include "app/framehost.h"
#include "app/instanceserver.h"
#include "engine/eventpayload.h"

// A posted message; owns its payload, so Qt's deletion of undelivered events
// frees it too.
class CMessageEvent : public QEvent {
 public:
  CMessageEvent(unsigned msg, uintptr_t wParam, intptr_t lParam, std::unique_ptr<CEventPayload> payload);
  static QEvent::Type EventType();

  unsigned m_msg;
  uintptr_t m_wParam;
  intptr_t m_lParam;
  std::unique_ptr<CEventPayload> m_payload;
};

class CMainFrame : public QObject {
 public:
  explicit CMainFrame(CFrameHost& host);
  ~CMainFrame() override;

  // WM_CREATE: timers, tray, instance socket. False when creation failed.
  bool Create();
  // WM_CLOSE: stops taking requests and ends the event loop.
  void Close();
  bool IsClosing() const { return m_bClosing; }

  // Handles one message now (the dispatch of a posted message).
  void Dispatch(CMessageEvent& message);

  // After a firing: the tooltip and, for the first "ShowBalloons" firings of
  // the instance, a balloon.
  void ShowNotification();
  // The tray icon; without one on this display, an icon that shows nothing.
  CTrayIcon& Tray() { return *m_trayIcon; }
  bool IsTrayShown() const { return m_trayIcon->IsShown(); }
  int BalloonCount() const { return m_balloonCount; }

 protected:
  void customEvent(QEvent* event) override;

 private:
  void OnPollTimer();
  void OnTerminationSignal();
  void OnProcessEvent(CMessageEvent& message);

  // An event for a manager: its ChangeHandler, then the notification.
  void HandleEvent(int kind, int eventCode, CEventPayload* payload);
  // WM_FOLDER_EVENT: held while its file is locked, else handled.
  void HandleFolderEvent(CMessageEvent& message);
  void OnHoldTimer();

  CFrameHost& m_host;
  std::unique_ptr<CTrayIcon> m_trayIcon;
  int m_balloonCount = 0;
  QTimer m_pollTimer;
  QTimer m_holdTimer;
  std::vector<std::unique_ptr<CEventPayload>> m_heldEvents;  // folder events waiting for their file
  bool m_bClosing = false;

  CInstanceServer m_server;
  std::unique_ptr<QSocketNotifier> m_signalNotifier;
};

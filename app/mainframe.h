// CMainFrame: the hidden main window. Every event source hands its events to
// the main thread by posting messages here; the handlers pass each event to
// its kind's manager. It also runs the 5-second role timer and serves the
// requests of other processes that arrive on the instance socket.
#pragma once

#include <QEvent>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/systemtray.h"
#include "engine/eventpayload.h"
#include "platform/instancesocket.h"

class COrvaneApp;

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

// Requests accepted over the instance socket.
enum : uint32_t { COPYDATA_RUN_WIZARD = 0x479, COPYDATA_CLOSE_INSTANCE = 0x47A, COPYDATA_OPEN_SETTINGS = 0x47B };

// Checks one frame from another process: copy data with code 0x479, 0x47A
// or 0x47B (open the settings sheet)
// and a terminated UTF-16LE text, or the posted 0x478. On success sets the
// message id and (for copy data) the text up to its terminator.
bool AcceptInstanceFrame(const CInstanceFrame& frame, unsigned& msg, std::wstring& text);

class CMainFrame : public QObject {
 public:
  explicit CMainFrame(COrvaneApp* app);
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
  CSystemTray& Tray() { return m_trayIcon; }
  bool IsTrayShown() const { return m_trayIcon.IsShown(); }
  int BalloonCount() const { return m_balloonCount; }

 protected:
  void customEvent(QEvent* event) override;

 private:
  struct Connection {
    int fd = -1;
    std::chrono::steady_clock::time_point accepted;
    std::unique_ptr<QSocketNotifier> notifier;
    std::string buffer;
  };
  void OnAccept();
  void OnReadable(int fd);
  void DropConnection(int fd);
  void OnPollTimer();
  void OnTerminationSignal();
  void OnProcessEvent(CMessageEvent& message);

  // An event for a manager: its ChangeHandler, then the notification.
  void HandleEvent(int kind, int eventCode, CEventPayload* payload);
  // WM_FOLDER_EVENT: held while its file is locked, else handled.
  void HandleFolderEvent(CMessageEvent& message);
  void OnHoldTimer();

  COrvaneApp* m_pApp;
  CSystemTray m_trayIcon;
  int m_balloonCount = 0;
  QTimer m_pollTimer;
  QTimer m_holdTimer;
  std::vector<std::unique_ptr<CEventPayload>> m_heldEvents;  // folder events waiting for their file
  bool m_bClosing = false;

  CInstanceListener m_listener;
  std::unique_ptr<QSocketNotifier> m_acceptNotifier;
  std::map<int, Connection> m_connections;
  QTimer m_connectionReaper;
  std::unique_ptr<QSocketNotifier> m_signalNotifier;
};

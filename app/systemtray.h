// CSystemTray: the notification-area icon with its tooltip, balloons and the
// tray menu ("View log file...", "Orvane Settings...", separator, "Exit").
// A double click runs the default entry; nothing reacts while disabled (the
// settings frame is open).
//
// The desktop's tray host may start after us (autostart at login) or
// restart: the icon follows the status-notifier watcher on the session bus,
// made when it appears and removed when it goes. Qt settles once per
// process whether that host exists, so nothing asks Qt before the host is
// there, unless an X11 notification area is there already.
#pragma once

#include <QAction>
#include <QDBusServiceWatcher>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>

#include "app/desktop.h"

constexpr unsigned kTrayMenuId = 130;

constexpr size_t kTooltipLimit = 127;
constexpr size_t kBalloonTextLimit = 255;
constexpr size_t kBalloonTitleLimit = 63;

class CSystemTray : public QObject, public CTrayIcon {
 public:
  using CommandHandler = std::function<void(unsigned commandId)>;

  CSystemTray() = default;
  ~CSystemTray() override;

  // Adds the icon; false when no system tray is available yet (the icon
  // then comes when the tray host appears).
  bool Create(const std::string& tooltip, const QIcon& icon, CommandHandler onCommand);
  // Kept for an icon made later when none is shown.
  bool SetTooltipText(const std::string& text) override;
  bool ShowBalloon(const std::string& text, const std::string& title, int timeoutMs) override;
  bool SetDefaultMenuItem(unsigned item, bool byPosition);
  bool IsShown() const override { return m_bShown; }

  // The command a double click runs (0: none).
  unsigned DefaultCommand() const;
  // What a click on a menu entry or a double click does.
  void RunCommand(unsigned commandId) override;
  void OnActivated(QSystemTrayIcon::ActivationReason reason);

  QMenu* Menu() const { return m_menu.get(); }
  QSystemTrayIcon* Icon() const { return m_icon.get(); }
  const std::string& Tooltip() const { return m_tooltip; }

 private:
  void ShowWhenHostReady();
  void ShowIcon();
  void RemoveIcon();

  bool m_bShown = false;
  unsigned m_nDefaultItem = 0;
  bool m_bDefaultByPosition = true;
  std::string m_tooltip;
  std::unique_ptr<QMenu> m_menu;
  std::unique_ptr<QSystemTrayIcon> m_icon;
  QIcon m_image;
  std::unique_ptr<QDBusServiceWatcher> m_hostWatcher;
  QTimer m_hostRetry;  // the watcher is there but has no host registered yet
  CommandHandler m_onCommand;
};

// The program's icon (resources/orvane.svg and its PNG sizes).
QIcon OrvaneIcon();

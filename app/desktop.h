// CDesktop: what an instance shows to a person on a display: the Qt
// application with widgets, the tray icon, the start-up warning box, the
// settings sheet and the log file's window. Its implementation and every
// library it needs (Qt Widgets and Gui, and through them X11, fonts and
// OpenGL) live in the desktop module, loaded only when a display can show
// them; an instance without one never maps them. CTrayIcon is the tray
// icon as the main window sees it; the icon of an instance without a tray
// is this base, which shows nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class COrvaneCore;
class QCoreApplication;
class QWidget;

// Command ids of the tray menu's entries.
enum : unsigned {
  ID_VIEW_LOG = 32776,
  ID_SETTINGS = 32774,
  ID_APP_EXIT = 57665,
};

class CTrayIcon {
 public:
  virtual ~CTrayIcon() = default;
  // Nothing reacts while disabled (the settings sheet is open).
  void SetEnabled(bool enabled) { m_bEnabled = enabled; }
  bool IsEnabled() const { return m_bEnabled; }
  virtual bool IsShown() const { return false; }
  // Kept for an icon made later when none is shown.
  virtual bool SetTooltipText(const std::string&) { return false; }
  virtual bool ShowBalloon(const std::string&, const std::string&, int) { return false; }
  // What a click on a menu entry or a double click does.
  virtual void RunCommand(unsigned) {}

 protected:
  bool m_bEnabled = true;
};

// The USB page shows the last device event (code < 0: none yet).
struct CLastUsbEvent {
  std::wstring text;
  int code = -1;
};

class CDesktop {
 public:
  using CommandHandler = std::function<void(unsigned commandId)>;
  // Starts argv as a child (the caller reaps it); false when it could not.
  using ProgramStarter = std::function<bool(const std::vector<std::string>& argv)>;

  virtual ~CDesktop() = default;

  // The application with widgets, its window icon set; closing the last
  // window does not end it (the main window is no widget).
  virtual std::unique_ptr<QCoreApplication> CreateApplication(int& argc, char** argv) = 0;
  // Whether an application that the embedding program made itself can
  // show widgets; if so it is set up as CreateApplication's would be.
  virtual bool Adopt(QCoreApplication* app) = 0;
  // A person can answer: not the "offscreen" or "minimal" platform.
  virtual bool IsInteractive() const = 0;

  // The notification-area icon with its menu; commands go to onCommand.
  virtual std::unique_ptr<CTrayIcon> CreateTray(const std::string& tooltip, CommandHandler onCommand) = 0;
  // The unsigned-settings warning as a box; true for Yes (review).
  virtual bool AskToReviewSettings(const std::wstring& text) = 0;
  // The settings sheet, modal; true when closed with OK.
  virtual bool ShowSettingsSheet(COrvaneCore& core, const CLastUsbEvent& usb) = 0;
  // The open sheet (null when none), and bringing it to the front.
  virtual QWidget* SettingsSheet() const = 0;
  virtual void RaiseSettingsSheet() = 0;
  // The activity log in a window.
  virtual void ViewLogFile(const std::string& path, ProgramStarter start) = 0;
};

using CDesktopFactory = std::function<std::unique_ptr<CDesktop>()>;

// What the desktop module exports, under kDesktopEntryName; the version
// must be this program's, or the module is refused.
struct CDesktopModuleEntry {
  const char* version;
  std::unique_ptr<CDesktop> (*create)();
};
inline constexpr const char* kDesktopEntryName = "OrvaneDesktopEntry";
using DesktopEntryFunction = const CDesktopModuleEntry* (*)();

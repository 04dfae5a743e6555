// CFrameHost: what the main window needs of the application and no more:
// the core (rules, managers, the tray and balloon settings, posting,
// reloading), whether there is a display, the tray commands, the script
// wizard, the settings sheet, the all-users role and the lookup of a process that has started.
// COrvaneApp implements it; a test gives the window a host of its own.
#pragma once

#include <memory>
#include <string>

class CDesktop;
class COrvaneCore;
class CEventPayload;

class CFrameHost {
 public:
  virtual ~CFrameHost() = default;

  virtual COrvaneCore& Core() = 0;
  virtual bool HasDisplay() const = 0;
  // What shows things on the display (the tray icon); null without one.
  virtual CDesktop* Desktop() { return nullptr; }
  // A tray menu entry was chosen (or the icon double-clicked).
  virtual void OnCommand(unsigned commandId) = 0;
  virtual bool RunScriptWizard(const std::wstring& commandLine) = 0;
  // The settings sheet: open it (or raise it when it is open already);
  // whether it is open; a reload asked for while it is open waits for it to
  // close, since the sheet holds the rules being edited.
  virtual void RunSettingsFrame() = 0;
  virtual bool IsSettingsOpen() const = 0;
  virtual void ReloadWhenSettingsClosed() = 0;
  // Takes the all-users role if no other instance holds it.
  virtual void TakeAllUsersRole() = 0;
  // The process with this id as the object layer's instance; null when it
  // has ended (or cannot be read).
  virtual std::unique_ptr<CEventPayload> FindProcess(int pid) = 0;
};

// CDesktopHandlers: the desktop's programs for a type of file, as the
// freedesktop.org desktop entries and mimeapps.list files in the XDG data
// and config directories say: the default handler of a MIME type, every
// entry that says it opens that type, and the command line an entry runs
// for one file. ViewFileInWindow uses them to show a text file (the
// activity log) in a window: a default handler that needs a terminal shows
// nothing when started from the tray, so another handler that opens a
// window is used, or that one inside a terminal emulator, and the user is
// told when no program can.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWidget;

struct CDesktopEntry {
  QString id;        // "org.gnome.TextEditor.desktop"
  QString exec;      // the Exec line as written
  QString tryExec;   // a program that must exist, or empty
  bool terminal = false;
  bool hidden = false;  // Hidden or NoDisplay: not for menus, still usable
  bool deleted = false; // Hidden=true: as if not installed
  QStringList mimeTypes;
};

class CDesktopHandlers {
 public:
  // The [Desktop Entry] group of an entry's text; none for an entry that is
  // no application or has no Exec line.
  static std::optional<CDesktopEntry> ParseEntry(const QString& id, const QString& text);
  // The argument vector for one file: the field codes %f %F %u %U take the
  // file (appended when there is none), %% is a percent sign, the other
  // codes go.
  static QStringList CommandFor(const CDesktopEntry& entry, const QString& file);

  // The entry of an installed application by its id.
  std::optional<CDesktopEntry> Entry(const QString& id) const;
  // The default application of a MIME type (mimeapps.list, then the older
  // defaults.list), if installed.
  std::optional<CDesktopEntry> DefaultFor(const QString& mimeType) const;
  // Every installed application that opens the type, by id.
  std::vector<CDesktopEntry> HandlersOf(const QString& mimeType) const;
  // Whether the entry's program can be started (TryExec, else Exec's first
  // word, on PATH).
  static bool Runnable(const CDesktopEntry& entry);

 private:
  QStringList ApplicationDirs() const;
  QStringList MimeAppsFiles() const;
};

// How a file was shown.
enum class ViewResult {
  Desktop,        // by xdg-open: the default handler opens a window
  OtherHandler,   // by another handler of the type that opens a window
  InTerminal,     // the default handler inside a terminal emulator
  None,           // no program could: the user was told
};

// Starts argv as a child (the caller reaps it); false when it could not.
using CProgramStarter = std::function<bool(const std::vector<std::string>& argv)>;

// Shows a file in a window; with no program able to, a message owned by
// parent says so and where the file is.
ViewResult ViewFileInWindow(const QString& path, const QString& mimeType, const CProgramStarter& start,
                            QWidget* parent = nullptr);

// Desktop entries, default applications, and showing a file in a window.
#include "ui/desktophandlers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>

namespace {

QString ReadText(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

// The lines "key=value" of one group of a desktop-style file.
QList<std::pair<QString, QString>> GroupLines(const QString& text, const QString& group) {
  QList<std::pair<QString, QString>> out;
  bool in = false;
  for (const QString& raw : text.split(QLatin1Char('\n'))) {
    const QString line = raw.trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    if (line.startsWith(QLatin1Char('['))) {
      in = line == QLatin1Char('[') + group + QLatin1Char(']');
      continue;
    }
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (in && eq > 0) out.push_back({line.left(eq).trimmed(), line.mid(eq + 1).trimmed()});
  }
  return out;
}

QStringList EnvDirs(const char* name, const QString& fallback) {
  const QString value = qEnvironmentVariable(name);
  QStringList dirs;
  for (const QString& d : (value.isEmpty() ? fallback : value).split(QLatin1Char(':'), Qt::SkipEmptyParts))
    if (QDir::isAbsolutePath(d)) dirs << d;
  return dirs;
}

QString EnvDir(const char* name, const QString& fallback) {
  const QString value = qEnvironmentVariable(name);
  return QDir::isAbsolutePath(value) ? value : QDir::homePath() + fallback;
}

}  // namespace

std::optional<CDesktopEntry> CDesktopHandlers::ParseEntry(const QString& id, const QString& text) {
  CDesktopEntry e;
  e.id = id;
  QString type;
  for (const auto& [key, value] : GroupLines(text, QStringLiteral("Desktop Entry"))) {
    if (key == QLatin1String("Type")) type = value;
    else if (key == QLatin1String("Exec")) e.exec = value;
    else if (key == QLatin1String("TryExec")) e.tryExec = value;
    else if (key == QLatin1String("Terminal")) e.terminal = value == QLatin1String("true");
    else if (key == QLatin1String("Hidden")) e.deleted = value == QLatin1String("true");
    else if (key == QLatin1String("NoDisplay")) e.hidden = value == QLatin1String("true");
    else if (key == QLatin1String("MimeType")) e.mimeTypes = value.split(QLatin1Char(';'), Qt::SkipEmptyParts);
  }
  if (type != QLatin1String("Application") || e.exec.isEmpty()) return std::nullopt;
  e.hidden = e.hidden || e.deleted;
  return e;
}

QStringList CDesktopHandlers::CommandFor(const CDesktopEntry& entry, const QString& file) {
  QStringList out;
  bool placed = false;
  for (const QString& word : QProcess::splitCommand(entry.exec)) {
    if (word == QLatin1String("%f") || word == QLatin1String("%F") || word == QLatin1String("%u") ||
        word == QLatin1String("%U")) {
      if (!placed) out << file;
      placed = true;
      continue;
    }
    QString arg;
    bool dropped = false;
    for (qsizetype i = 0; i < word.size(); ++i) {
      if (word[i] != QLatin1Char('%') || i + 1 >= word.size()) {
        arg += word[i];
        continue;
      }
      const QChar code = word[++i];
      if (code == QLatin1Char('%')) arg += QLatin1Char('%');
      else if (QStringLiteral("fFuU").contains(code) && !placed) arg += file, placed = true;
      else dropped = true;  // %i %c %k and the deprecated codes
    }
    if (!arg.isEmpty() || !dropped) out << arg;
  }
  if (!placed && !out.isEmpty()) out << file;
  return out;
}

QStringList CDesktopHandlers::ApplicationDirs() const {
  QStringList dirs = {EnvDir("XDG_DATA_HOME", QStringLiteral("/.local/share")) + QStringLiteral("/applications")};
  for (const QString& d : EnvDirs("XDG_DATA_DIRS", QStringLiteral("/usr/local/share:/usr/share")))
    dirs << d + QStringLiteral("/applications");
  return dirs;
}

QStringList CDesktopHandlers::MimeAppsFiles() const {
  QStringList desktops;
  for (const QString& d : qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'), Qt::SkipEmptyParts))
    desktops << d.toLower();
  QStringList dirs = {EnvDir("XDG_CONFIG_HOME", QStringLiteral("/.config"))};
  dirs << EnvDirs("XDG_CONFIG_DIRS", QStringLiteral("/etc/xdg"));
  dirs << ApplicationDirs();
  QStringList files;
  for (const QString& dir : dirs) {
    for (const QString& desktop : desktops) files << dir + QLatin1Char('/') + desktop + QStringLiteral("-mimeapps.list");
    files << dir + QStringLiteral("/mimeapps.list");
  }
  // The older name, in the application folders only.
  for (const QString& dir : ApplicationDirs()) files << dir + QStringLiteral("/defaults.list");
  return files;
}

std::optional<CDesktopEntry> CDesktopHandlers::Entry(const QString& id) const {
  if (id.isEmpty() || id.contains(QLatin1Char('/')) || !id.endsWith(QLatin1String(".desktop"))) return std::nullopt;
  // "vendor-app.desktop" may live as vendor/app.desktop.
  for (const QString& dir : ApplicationDirs()) {
    for (const QString& rel : {id, QString(id).replace(QLatin1Char('-'), QLatin1Char('/'))}) {
      const QString path = dir + QLatin1Char('/') + rel;
      if (!QFileInfo(path).isFile()) continue;
      auto entry = ParseEntry(id, ReadText(path));
      if (!entry || entry->deleted) return std::nullopt;  // the first one found rules
      return entry;
    }
  }
  return std::nullopt;
}

std::optional<CDesktopEntry> CDesktopHandlers::DefaultFor(const QString& mimeType) const {
  for (const QString& file : MimeAppsFiles()) {
    const QString text = ReadText(file);
    if (text.isEmpty()) continue;
    for (const auto& [key, value] : GroupLines(text, QStringLiteral("Default Applications"))) {
      if (key != mimeType) continue;
      for (const QString& id : value.split(QLatin1Char(';'), Qt::SkipEmptyParts))
        if (auto entry = Entry(id.trimmed())) return entry;
    }
  }
  return std::nullopt;
}

std::vector<CDesktopEntry> CDesktopHandlers::HandlersOf(const QString& mimeType) const {
  std::vector<CDesktopEntry> out;
  QSet<QString> seen;
  for (const QString& dir : ApplicationDirs()) {
    QStringList ids = QDir(dir).entryList({QStringLiteral("*.desktop")}, QDir::Files, QDir::Name);
    for (const QString& id : ids) {
      if (seen.contains(id)) continue;  // an earlier folder's entry of that id rules
      seen.insert(id);
      auto entry = ParseEntry(id, ReadText(dir + QLatin1Char('/') + id));
      if (entry && !entry->deleted && entry->mimeTypes.contains(mimeType)) out.push_back(*entry);
    }
  }
  return out;
}

bool CDesktopHandlers::Runnable(const CDesktopEntry& entry) {
  QString program = entry.tryExec;
  if (program.isEmpty()) {
    const QStringList words = QProcess::splitCommand(entry.exec);
    if (words.isEmpty()) return false;
    program = words.front();
  }
  if (QDir::isAbsolutePath(program)) return QFileInfo(program).isExecutable();
  return !QStandardPaths::findExecutable(program).isEmpty();
}

namespace {

std::vector<std::string> ToArgv(const QStringList& words) {
  std::vector<std::string> argv;
  for (const QString& w : words) argv.push_back(w.toStdString());
  return argv;
}

}  // namespace

ViewResult ViewFileInWindow(const QString& path, const QString& mimeType, const CProgramStarter& start,
                            QWidget* parent) {
  const CDesktopHandlers handlers;
  const std::optional<CDesktopEntry> preferred = handlers.DefaultFor(mimeType);
  // A default that opens a window (or none that we know of: the desktop
  // may know better) goes through xdg-open, as every other file does.
  if ((!preferred || !preferred->terminal) && start({"xdg-open", path.toStdString()})) return ViewResult::Desktop;
  for (const CDesktopEntry& e : handlers.HandlersOf(mimeType)) {
    if (e.terminal || !CDesktopHandlers::Runnable(e)) continue;
    if (start(ToArgv(CDesktopHandlers::CommandFor(e, path)))) return ViewResult::OtherHandler;
  }
  if (preferred && preferred->terminal && CDesktopHandlers::Runnable(*preferred) &&
      !QStandardPaths::findExecutable(QStringLiteral("x-terminal-emulator")).isEmpty()) {
    std::vector<std::string> argv = {"x-terminal-emulator", "-e"};
    for (const std::string& a : ToArgv(CDesktopHandlers::CommandFor(*preferred, path))) argv.push_back(a);
    if (start(argv)) return ViewResult::InTerminal;
  }
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Orvane"),
                  QStringLiteral("No program here can show the log file in a window.\n\nThe log is %1.").arg(path),
                  QMessageBox::Ok, parent);
  box.setObjectName(QStringLiteral("NoViewer"));
  box.exec();
  return ViewResult::None;
}

// The tray icon on QSystemTrayIcon.
#include "app/systemtray.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QFile>

#include "platform/x11.h"

namespace {

// Keeps a menu, image and tooltip ready from Create on, while the icon itself comes and goes with
// the desktop's tray host. Session-bus signals and a retry timer lead to ShowWhenHostReady, which
// makes the icon once a host is registered; RemoveIcon undoes that and leaves the rest for the
// next host. Menu clicks and double clicks both end in RunCommand, which passes the id to the
// handler given to Create.
QString Cut(const std::string& utf8, size_t limit) {
  QString s = QString::fromStdString(utf8);
  if (static_cast<size_t>(s.size()) > limit) s.truncate(static_cast<qsizetype>(limit));
  return s;
}

struct MenuEntry {
  const char* text;
  unsigned id;  // 0: separator
};
constexpr MenuEntry kTrayMenu[] = {
    {"View log file...", ID_VIEW_LOG},
    {"Orvane Settings...", ID_SETTINGS},
    {nullptr, 0},
    {"Exit", ID_APP_EXIT},
};

}  // namespace

QIcon OrvaneIcon() {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const QString png = QStringLiteral(":/orvane/orvane-%1.png").arg(size);
    if (QFile::exists(png)) icon.addFile(png, QSize(size, size));
  }
  // The SVG is added only when none of the PNG sizes was found in the resources.
  if (icon.isNull()) icon.addFile(QStringLiteral(":/orvane/orvane.svg"));
  return icon;
}

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

bool WatcherPresent() {
  QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
  return bus && bus->isServiceRegistered(kWatcherService);
}

bool HostRegistered() {
  QDBusInterface props(kWatcherService, QStringLiteral("/StatusNotifierWatcher"),
                       QStringLiteral("org.freedesktop.DBus.Properties"), QDBusConnection::sessionBus());
  // The call blocks its thread, so a watcher that doesn't answer holds it for two seconds at most;
  // a timeout then counts as no host.
  props.setTimeout(2000);
  const QDBusReply<QDBusVariant> r = props.call(QStringLiteral("Get"), kWatcherService,
                                                QStringLiteral("IsStatusNotifierHostRegistered"));
  return r.isValid() && r.value().variant().toBool();
}

}  // namespace

CSystemTray::~CSystemTray() { RemoveIcon(); }

bool CSystemTray::Create(const std::string& tooltip, const QIcon& icon, CommandHandler onCommand) {
  // The old icon must go before m_menu is replaced below, since it holds a plain pointer to that
  // menu.
  RemoveIcon();
  m_onCommand = std::move(onCommand);
  m_image = icon;
  m_tooltip = Cut(tooltip, kTooltipLimit).toStdString();
  m_menu = std::make_unique<QMenu>();
  for (const MenuEntry& e : kTrayMenu) {
    if (!e.text) {
      m_menu->addSeparator();
      continue;
    }
    QAction* a = m_menu->addAction(QString::fromUtf8(e.text));
    a->setData(e.id);
    const unsigned id = e.id;
    QObject::connect(a, &QAction::triggered, this, [this, id] { RunCommand(id); });
  }
  // State is applied each time the menu opens, so SetEnabled and SetDefaultMenuItem needn't touch
  // the actions. Separators carry no id and read as 0, which the def != 0 test keeps from matching
  // when there is no default.
  QObject::connect(m_menu.get(), &QMenu::aboutToShow, this, [this] {
    const unsigned def = DefaultCommand();
    for (QAction* a : m_menu->actions()) {
      // While disabled the menu offers nothing.
      a->setEnabled(m_bEnabled);
      QFont f = a->font();
      f.setBold(def != 0 && a->data().toUInt() == def);
      a->setFont(f);
    }
  });
  m_hostWatcher = std::make_unique<QDBusServiceWatcher>(
      kWatcherService, QDBusConnection::sessionBus(),
      QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration);
  QObject::connect(m_hostWatcher.get(), &QDBusServiceWatcher::serviceRegistered, this,
                   [this] { ShowWhenHostReady(); });
  // Its items go with it; a new host learns of ours only from a new icon.
  QObject::connect(m_hostWatcher.get(), &QDBusServiceWatcher::serviceUnregistered, this, [this] { RemoveIcon(); });
  m_hostRetry.setSingleShot(true);
  m_hostRetry.setInterval(1000);
  QObject::connect(&m_hostRetry, &QTimer::timeout, this, [this] { ShowWhenHostReady(); });
  // With a watcher on the bus its host decides, even if an X11 tray exists too; the X11 tray is
  // used only without one. With neither, the result is false and the serviceRegistered signal
  // brings the icon later.
  if (WatcherPresent())
    ShowWhenHostReady();
  else if (HasXEmbedTray())
    ShowIcon();
  return m_bShown;
}

// Reached from Create, the bus signal and the timer, so it must do nothing when an icon already
// exists. The single-shot timer is rearmed on each pass while the watcher has no host, and the
// polling ends once the watcher is gone.
void CSystemTray::ShowWhenHostReady() {
  if (m_icon || !WatcherPresent()) return;
  if (!HostRegistered()) {
    m_hostRetry.start();
    return;
  }
  ShowIcon();
}

void CSystemTray::ShowIcon() {
  if (m_icon || !QSystemTrayIcon::isSystemTrayAvailable()) return;
  m_icon = std::make_unique<QSystemTrayIcon>(m_image);
  m_icon->setContextMenu(m_menu.get());
  m_icon->setToolTip(QString::fromStdString(m_tooltip));
  QObject::connect(m_icon.get(), &QSystemTrayIcon::activated, this,
                   [this](QSystemTrayIcon::ActivationReason r) { OnActivated(r); });
  m_icon->show();
  m_bShown = true;
}

// Stopping the timer keeps a pending retry from running after the removal. It also works when no
// icon was ever made.
void CSystemTray::RemoveIcon() {
  m_hostRetry.stop();
  if (m_icon) m_icon->hide();
  m_icon.reset();
  m_bShown = false;
}

bool CSystemTray::SetTooltipText(const std::string& text) {
  // Stored before the shown check, because ShowIcon reads m_tooltip when it makes the icon.
  m_tooltip = Cut(text, kTooltipLimit).toStdString();
  if (!m_bShown) return false;
  m_icon->setToolTip(QString::fromStdString(m_tooltip));
  return true;
}

bool CSystemTray::ShowBalloon(const std::string& text, const std::string& title, int timeoutMs) {
  if (!m_bShown) return false;
  m_icon->showMessage(Cut(title, kBalloonTitleLimit), Cut(text, kBalloonTextLimit), QSystemTrayIcon::NoIcon,
                      timeoutMs);
  return true;
}

bool CSystemTray::SetDefaultMenuItem(unsigned item, bool byPosition) {
  m_nDefaultItem = item;
  m_bDefaultByPosition = byPosition;
  return true;
}

// By position, 1 gives ID_SETTINGS, while 2 (the separator) and anything from 4 up give 0.
// Otherwise the stored item is itself the command id and is returned unchecked.
unsigned CSystemTray::DefaultCommand() const {
  if (!m_bDefaultByPosition) return m_nDefaultItem;
  constexpr size_t n = sizeof kTrayMenu / sizeof kTrayMenu[0];
  return m_nDefaultItem < n ? kTrayMenu[m_nDefaultItem].id : 0;
}

void CSystemTray::RunCommand(unsigned commandId) {
  if (!m_bEnabled || commandId == 0 || !m_onCommand) return;
  m_onCommand(commandId);
}

void CSystemTray::OnActivated(QSystemTrayIcon::ActivationReason reason) {
  if (!m_bEnabled) return;
  if (reason == QSystemTrayIcon::DoubleClick) RunCommand(DefaultCommand());
}

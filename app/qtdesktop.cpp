// The desktop on Qt Widgets: application, tray, warning box, sheet, log window.
#include "app/qtdesktop.h"

#include <QApplication>
#include <QMessageBox>

#include "app/signaturewarning.h"
#include "app/systemtray.h"
#include "ui/allcontrolssheet.h"
#include "ui/desktophandlers.h"
#include "ui/genericctrlpage.h"

namespace {
constexpr int kUsbSheetTab = 1;  // the sheet's tabs: WLAN, USB, Process, ...

void SetUp() {
  QApplication::setWindowIcon(OrvaneIcon());
  // The main window is no widget, so the sheet is the last window Qt
  // knows: closing it must not end the instance.
  QGuiApplication::setQuitOnLastWindowClosed(false);
}
}  // namespace

bool AskToReviewSettings(bool hasDisplay, const std::wstring& text) {
  if (!hasDisplay) {
    TellSignatureWarning(text);
    return false;
  }
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Warning"), QString::fromStdWString(text),
                  QMessageBox::Yes | QMessageBox::No);
  // Enter, pressed by reflex, goes on to the review, which changes nothing
  // until OK; only No (or Escape) ends the program.
  box.setDefaultButton(QMessageBox::Yes);
  box.setEscapeButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

std::unique_ptr<CDesktop> CreateQtDesktop() { return std::make_unique<CQtDesktop>(); }

std::unique_ptr<QCoreApplication> CQtDesktop::CreateApplication(int& argc, char** argv) {
  auto app = std::make_unique<QApplication>(argc, argv);
  SetUp();
  return app;
}

bool CQtDesktop::Adopt(QCoreApplication* app) {
  if (!qobject_cast<QApplication*>(app)) return false;
  SetUp();
  return true;
}

bool CQtDesktop::IsInteractive() const {
  // Nobody can answer a box on "offscreen" or "minimal": there the program
  // behaves as without a display, though widgets still work.
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

std::unique_ptr<CTrayIcon> CQtDesktop::CreateTray(const std::string& tooltip, CommandHandler onCommand) {
  auto tray = std::make_unique<CSystemTray>();
  tray->Create(tooltip, OrvaneIcon(), std::move(onCommand));
  // Double click opens the settings, the entry a user looks for first.
  tray->SetDefaultMenuItem(1, true);
  return tray;
}

bool CQtDesktop::AskToReviewSettings(const std::wstring& text) { return ::AskToReviewSettings(true, text); }

bool CQtDesktop::ShowSettingsSheet(COrvaneCore& core, const CLastUsbEvent& usb) {
  CAllControlsSheet sheet(&core, QStringLiteral("Orvane Settings"));
  if (usb.code >= 0) {
    if (auto* page = dynamic_cast<CGenericCtrlPage*>(sheet.Page(kUsbSheetTab)))
      page->ShowLastUsbEvent(QString::fromStdWString(usb.text), usb.code);
  }
  m_pSheet = &sheet;
  const bool ok = sheet.DoModal() == QDialog::Accepted;
  m_pSheet = nullptr;
  return ok;
}

QWidget* CQtDesktop::SettingsSheet() const { return m_pSheet; }

void CQtDesktop::RaiseSettingsSheet() {
  if (!m_pSheet) return;
  m_pSheet->setWindowState(m_pSheet->windowState() & ~Qt::WindowMinimized);
  m_pSheet->show();
  m_pSheet->raise();
  m_pSheet->activateWindow();
}

void CQtDesktop::ViewLogFile(const std::string& path, ProgramStarter start) {
  // A default text handler that needs a terminal shows nothing from here:
  // another handler, or a terminal emulator, or a message.
  ViewFileInWindow(QString::fromStdString(path), QStringLiteral("text/plain"), start);
}

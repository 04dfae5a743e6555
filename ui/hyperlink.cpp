// The link label: its look by state, the mouse and keyboard, and opening.
#include "ui/hyperlink.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProcess>
#include <QStandardPaths>
#include <QTextStream>
#include <QUrl>

#include "platform/localpage.h"

namespace {

// Implements a label that opens an address, coloured from a few state flags and style bits. Mouse
// and focus events change the flags and call ApplyLook, which puts the colour chosen by
// CurrentColour into the palette. A click or the space bar leads to GotoURL, which passes the
// address to a replaceable opener, marks the link visited on success and otherwise beeps and shows
// the reason. The default opener tries the desktop first and then starts the program registered
// for HTML itself.
constexpr int kOpened = 33;
// Failure codes must stay at 32 or below, the bound GotoURL tests, and should have a text in
// LinkErrorText.
constexpr int kNoAssociation = 31;
constexpr int kFileNotFound = 2;
constexpr int kHandlerQueryMs = 2000;

// The Exec line of the desktop entry that handles HTML documents, cut where
// the document's place holder stands; empty when there is none.
QString HtmlHandlerCommand() {
  QProcess query;
  query.start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("text/html")});
  // False on a timeout and also when xdg-mime cannot be started. The second wait lets a killed
  // process end before the QProcess is destroyed; the caller is blocked for up to 2 seconds in
  // each wait.
  if (!query.waitForFinished(kHandlerQueryMs)) {
    query.kill();
    query.waitForFinished(kHandlerQueryMs);
    return {};
  }
  const QString id = QString::fromUtf8(query.readAllStandardOutput()).trimmed();
  // Only a plain file name is looked up in the applications folders; an answer with a slash counts
  // as no handler.
  if (id.isEmpty() || id.contains(QLatin1Char('/'))) return {};
  const QString entry = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, id);
  QFile file(entry);
  if (entry.isEmpty() || !file.open(QIODevice::ReadOnly)) return {};
  QTextStream in(&file);
  bool inMain = false;
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    // Each group header switches the flag, so Exec lines of other groups, such as a desktop
    // entry's extra actions, are passed over.
    if (line.startsWith(QLatin1Char('['))) inMain = line == QLatin1String("[Desktop Entry]");
    else if (inMain && line.startsWith(QLatin1String("Exec="))) {
      QString exec = line.mid(5);
      // The quoted forms come first so that the opening quote is cut too: viewer "%u" becomes
      // viewer, while a search for %u alone would leave a stray quote at the end.
      for (const char* code : {"\"%u\"", "\"%U\"", "\"%f\"", "\"%F\"", "%u", "%U", "%f", "%F"}) {
        const qsizetype at = exec.indexOf(QLatin1String(code));
        if (at >= 0) {
          exec.truncate(at);
          break;
        }
      }
      return exec.trimmed();
    }
  }
  return {};
}

}  // namespace

// The codes follow the results of the Windows ShellExecute call, where a value above 32 means
// success.
QString LinkErrorText(int code) {
  switch (code) {
    case 0: return QStringLiteral("The operating system is out\nof memory or resources.");
    case 2: return QStringLiteral("The specified file was not found.");
    case 3: return QStringLiteral("The specified path was not found.");
    case 5: return QStringLiteral("The operating system denied\naccess to the specified file.");
    case 8: return QStringLiteral("There was not enough memory to complete the operation.");
    case 11: return QStringLiteral("The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image).");
    case 26: return QStringLiteral("A sharing violation occurred. ");
    case 27: return QStringLiteral("The filename association is\nincomplete or invalid.");
    case 28: return QStringLiteral("The DDE transaction could not\nbe completed because the request timed out.");
    case 29: return QStringLiteral("The DDE transaction failed.");
    case 30:
      return QStringLiteral(
          "The DDE transaction could not\nbe completed because other DDE transactions\nwere being processed.");
    case 31: return QStringLiteral("There is no application associated\nwith the given filename extension.");
    case 32: return QStringLiteral("The specified dynamic-link library was not found.");
    default: return QStringLiteral("Unknown Error (%1) occurred.").arg(code);
  }
}

int OpenWithDesktop(const QString& link) {
  if (link.isEmpty()) return kFileNotFound;
  // A local page's anchor or query would be dropped on the way: such an
  // address is opened through a redirect page.
  const QString openable = QString::fromStdString(OpenableAddress(link.toStdString()));
  const QString address = openable.isEmpty() ? link : openable;
  const QUrl url = QUrl::fromUserInput(address, QDir::currentPath(), QUrl::AssumeLocalFile);
  if (url.isValid() && QDesktopServices::openUrl(url)) return kOpened;
  // The program registered for HTML documents, with the address appended.
  const QString command = HtmlHandlerCommand();
  if (command.isEmpty()) return kNoAssociation;
  QStringList argv = QProcess::splitCommand(command);
  if (argv.isEmpty()) return kNoAssociation;
  const QString program = argv.takeFirst();
  argv << address;
  return QProcess::startDetached(program, argv) ? kOpened : kFileNotFound;
}

CHyperLink::CHyperLink(QWidget* parent) : QLabel(parent), m_opener(OpenWithDesktop) {
  // Tab alone gives focus here; a click does so only through HLS_FOCUS_ON_CLICK in
  // mousePressEvent.
  setFocusPolicy(Qt::TabFocus);
  setTextFormat(Qt::PlainText);
  ApplyLook();
}

void CHyperLink::Attach() {
  if (m_strURL.isEmpty()) m_strURL = text();
  if (text().isEmpty()) setText(m_strURL);
  QFont f = font();
  f.setUnderline(m_nLinkStyle & HLS_UNDERLINE);
  setFont(f);
  // The size is measured with the label's font, so this follows the text and font changes above.
  FitText();
  if (m_nLinkStyle & HLS_NO_HAND_CURSOR) unsetCursor();
  else setCursor(Qt::PointingHandCursor);
  setToolTip(m_strURL);
  setToolTipDuration(10000);
  ApplyLook();
}

void CHyperLink::SetURL(const QString& address) {
  m_strURL = address;
  FitText();
  setToolTip(m_strURL);
}

void CHyperLink::SetLinkStyle(unsigned style) {
  m_nLinkStyle = style;
  Attach();
}

void CHyperLink::FitText() {
  // Without the bit, the fixed size left by an earlier fit is lifted, so SetLinkStyle can switch
  // fitting off again.
  if (!(m_nLinkStyle & HLS_FIT_TEXT)) {
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    return;
  }
  // The layout keeps the centre or the edge that the alignment asks for.
  const QSize fit = fontMetrics().size(Qt::TextSingleLine, text()) + QSize(2 * frameWidth(), 2 * frameWidth());
  setFixedSize(fit);
}

QColor CHyperLink::CurrentColour() const {
  // Hover wins over active, and active over visited. HLS_DEFAULT is 0x15, without the hover bit
  // 0x02, so a visited link that is active and under the mouse shows kActiveColour.
  if (m_bOver && (m_nLinkStyle & HLS_HOVER_COLOUR)) return kHoverColour;
  if (m_bActive && !(m_nLinkStyle & HLS_NO_ACTIVE_COLOUR)) return kActiveColour;
  return m_bVisited ? kVisitedColour : kLinkColour;
}

// The colour is stored in the palette and not worked out while painting, so this must run after
// each change of a state flag or of the style.
void CHyperLink::ApplyLook() {
  QPalette p = palette();
  p.setColor(QPalette::WindowText, CurrentColour());
  setPalette(p);
  setAutoFillBackground(false);
  update();
}

int CHyperLink::GotoURL() {
  // Calling an empty std::function would throw, so a missing opener is reported as code 31.
  const int result = m_opener ? m_opener(m_strURL) : kNoAssociation;
  if (result > 32) {
    m_bVisited = true;
    ApplyLook();
    return result;
  }
  QApplication::beep();
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Orvane"),
                  QStringLiteral("Can't open link:\n\n") + LinkErrorText(result), QMessageBox::Ok, window());
  box.setObjectName(QStringLiteral("LinkError"));
  box.exec();
  return result;
}

void CHyperLink::enterEvent(QEnterEvent* event) {
  m_bOver = true;
  ApplyLook();
  QLabel::enterEvent(event);
}

void CHyperLink::leaveEvent(QEvent* event) {
  m_bOver = false;
  ApplyLook();
  QLabel::leaveEvent(event);
}

void CHyperLink::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QLabel::mousePressEvent(event);
  if (m_nLinkStyle & HLS_FOCUS_ON_CLICK) setFocus(Qt::MouseFocusReason);
  if (m_nLinkStyle & HLS_OPEN_ON_PRESS) GotoURL();
  m_bActive = true;
  ApplyLook();
}

void CHyperLink::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QLabel::mouseReleaseEvent(event);
  // With HLS_OPEN_ON_PRESS the press has already opened the link, and the release must not open it
  // again. m_bActive stays set afterwards; focusOutEvent clears it.
  if (m_bActive && !(m_nLinkStyle & HLS_OPEN_ON_PRESS)) GotoURL();
}

void CHyperLink::focusInEvent(QFocusEvent* event) {
  m_bActive = true;
  ApplyLook();
  QLabel::focusInEvent(event);
}

void CHyperLink::focusOutEvent(QFocusEvent* event) {
  m_bOver = false;
  m_bActive = false;
  ApplyLook();
  QLabel::focusOutEvent(event);
}

void CHyperLink::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space) GotoURL();
  else QLabel::keyPressEvent(event);
}

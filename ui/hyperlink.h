// CHyperLink: a label that looks and behaves like a web link: underlined,
// coloured by state (link, active, visited, hover), a hand cursor and a
// tooltip with its address, opened by a click or the space bar. A failed
// open beeps and says why.
#pragma once

#include <QColor>
#include <QLabel>
#include <QString>

#include <functional>

// Link style bits.
enum : unsigned {
  HLS_UNDERLINE = 0x01,
  HLS_HOVER_COLOUR = 0x02,
  HLS_FIT_TEXT = 0x04,
  HLS_OPEN_ON_PRESS = 0x08,
  HLS_FOCUS_ON_CLICK = 0x10,
  HLS_NO_HAND_CURSOR = 0x20,
  HLS_NO_ACTIVE_COLOUR = 0x40,
  HLS_DEFAULT = 0x15,
};

// Opens an address; a result above 32 is success, anything else one of the
// error codes of LinkErrorText.
using CLinkOpener = std::function<int(const QString& address)>;

// The text for an opener's error code ("Unknown Error (%d) occurred." for
// codes without their own text).
QString LinkErrorText(int code);
// The desktop's opener: QDesktopServices, then the program registered for
// HTML documents.
int OpenWithDesktop(const QString& address);

class CHyperLink : public QLabel {
 public:
  static inline const QColor kLinkColour{0, 0, 255};
  static inline const QColor kActiveColour{0, 128, 128};
  static inline const QColor kVisitedColour{128, 0, 128};
  static inline const QColor kHoverColour{255, 0, 0};

  explicit CHyperLink(QWidget* parent = nullptr);

  // What attaching to a page's static text does: an empty address takes
  // the text and an empty text the address; font, size, cursor, tooltip.
  void Attach();
  void SetURL(const QString& address);
  const QString& URL() const { return m_strURL; }
  void SetLinkStyle(unsigned style);
  unsigned LinkStyle() const { return m_nLinkStyle; }
  // Tests and the pages' owner may replace the opener.
  void SetOpener(CLinkOpener opener) { m_opener = std::move(opener); }
  int GotoURL();

  bool IsActive() const { return m_bActive; }
  bool IsOver() const { return m_bOver; }
  bool IsVisited() const { return m_bVisited; }
  QColor CurrentColour() const;

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void ApplyLook();
  void FitText();

  bool m_bActive = false;
  bool m_bOver = false;
  bool m_bVisited = false;
  unsigned m_nLinkStyle = HLS_DEFAULT;
  QString m_strURL;
  CLinkOpener m_opener;
};

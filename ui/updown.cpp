// The up-down control: two arrow buttons and the arrow keys.
#include "ui/updown.h"

#include <QEvent>
#include <QKeyEvent>
#include <QToolButton>
#include <QVBoxLayout>

CUpDown::CUpDown(QWidget* parent) : QWidget(parent), m_up(new QToolButton(this)), m_down(new QToolButton(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (QToolButton* b : {m_up, m_down}) {
    b->setAutoRepeat(true);
    b->setFocusPolicy(Qt::NoFocus);
    // The pair is as tall as the box it serves (the page sets the height),
    // each arrow half of it, however the page is stretched.
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Ignored);
    b->setMinimumHeight(0);
    layout->addWidget(b);
  }
  m_up->setArrowType(Qt::UpArrow);
  m_down->setArrowType(Qt::DownArrow);
  m_up->setObjectName(QStringLiteral("up"));
  m_down->setObjectName(QStringLiteral("down"));
  connect(m_up, &QToolButton::clicked, this, [this] { Step(-1); });
  connect(m_down, &QToolButton::clicked, this, [this] { Step(+1); });
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void CUpDown::Step(int delta) {
  // Without a handler the step is dropped, since calling an empty std::function would throw.
  if (isEnabled() && m_onDelta) m_onDelta(delta);
}

void CUpDown::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Up) Step(-1);
  else if (event->key() == Qt::Key_Down) Step(+1);
  else QWidget::keyPressEvent(event);
}

void CUpDown::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) {
    m_up->setEnabled(isEnabled());
    m_down->setEnabled(isEnabled());
  }
  QWidget::changeEvent(event);
}

// CUpDown: an up-down control attached to nothing. Its arrows (buttons or
// the arrow keys) report a position change: -1 for up, +1 for down, as a
// control with the default range (top 0, bottom 100) reports them.
#pragma once

#include <QWidget>

#include <functional>

class QToolButton;

class CUpDown : public QWidget {
 public:
  explicit CUpDown(QWidget* parent = nullptr);
  void SetHandler(std::function<void(int delta)> onDelta) { m_onDelta = std::move(onDelta); }
  QToolButton* UpButton() const { return m_up; }
  QToolButton* DownButton() const { return m_down; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void Step(int delta);
  QToolButton* m_up;
  QToolButton* m_down;
  std::function<void(int)> m_onDelta;
};

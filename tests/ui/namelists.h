// Shared by the name-list tests: waiting for a page's list, reading a
// combo box's entries, and driving a page through its widgets.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QStringList>
#include <QTest>

#include <chrono>
#include <string>
#include <thread>

#include "platform/textconv.h"
#include "tests/ui/uitest.h"

inline QStringList Items(QComboBox* combo) {
  QStringList out;
  for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
  return out;
}

// The bytes a list entry stands for: characters that stood for bytes that
// were not UTF-8 turn back into those bytes.
inline std::string EntryBytes(const QString& text) {
  std::wstring wide;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t u = text[i].unicode();
    if (QChar::isHighSurrogate(u) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
      wide += wchar_t(QChar::surrogateToUcs4(u, text[i + 1].unicode()));
      ++i;
    } else {
      wide += wchar_t(u);
    }
  }
  return WideToUtf8(wide);
}

inline void Click(QWidget* page, const char* id) {
  QAbstractButton* b = Get<QAbstractButton>(page, id);
  QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(std::min(8, b->width() / 2), b->height() / 2));
}

inline void Type(QWidget* page, const char* id, const QString& text) {
  QWidget* w = Get<QWidget>(page, id);
  QLineEdit* e = qobject_cast<QComboBox*>(w) ? static_cast<QComboBox*>(w)->lineEdit() : static_cast<QLineEdit*>(w);
  e->clear();
  QTest::keyClicks(e, text);
}

inline void Choose(QWidget* page, const char* id, int index) {
  auto* combo = Get<QComboBox>(page, id);
  combo->setCurrentIndex(index);
  Q_EMIT combo->activated(index);
}

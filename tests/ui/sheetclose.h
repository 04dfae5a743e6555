// The ways a person closes the settings sheet, for the tests that close it
// by each of them.
#pragma once

#include <QApplication>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QPushButton>

#include <functional>
#include <vector>

#include "ui/allcontrolssheet.h"

// Every way a person closes the sheet, each with its name.
struct CSheetClose {
  const char* name;
  std::function<void(CAllControlsSheet&)> close;
};
inline const std::vector<CSheetClose>& SheetClosePaths() {
  static const std::vector<CSheetClose> paths = {
      {"OK", [](CAllControlsSheet& s) { s.Buttons()->button(QDialogButtonBox::Ok)->click(); }},
      {"Cancel", [](CAllControlsSheet& s) { s.Buttons()->button(QDialogButtonBox::Cancel)->click(); }},
      {"Escape",
       [](CAllControlsSheet& s) {
         QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
         QApplication::sendEvent(&s, &escape);
       }},
      {"window closed", [](CAllControlsSheet& s) { s.close(); }},
  };
  return paths;
}

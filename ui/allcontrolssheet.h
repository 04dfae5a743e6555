// CAllControlsSheet: the modal settings sheet "Orvane Settings", one tab per
// trigger kind and the Advanced tab, OK and Cancel. The pages edit the
// application's rules in place; Cancel puts every rule back as it was, OK
// leaves them for the caller to save, sign and apply. A page is built when
// its tab is first shown. Switching tabs or OK while a page is in edit mode
// first asks whether to save the rule, discard the edits or stay.
#pragma once

#include <QDialog>

#include <array>
#include <memory>
#include <vector>

#include "engine/orvanecore.h"

class QDialogButtonBox;
class QTabWidget;
class CAdvancedCtrlPage;
class CCtrlPage;

// The tabs in their order, and the kind each trigger tab edits.
inline constexpr int kSheetTabCount = 7;
inline constexpr int kAdvancedTab = 6;
inline constexpr std::array<int, kSheetTabCount - 1> kTabKinds = {KIND_WLAN,   KIND_USBDEVICE, KIND_PROCESS,
                                                                  KIND_FOLDER, KIND_SERVICE,   KIND_EVENTLOG};

class CAllControlsSheet : public QDialog {
 public:
  CAllControlsSheet(COrvaneCore* app, const QString& title, QWidget* parent = nullptr, int selectPage = 0);
  ~CAllControlsSheet() override;

  int DoModal() { return exec(); }
  QTabWidget* Tabs() const { return m_tabs; }
  QDialogButtonBox* Buttons() const { return m_buttons; }
  // The page of a trigger tab, built if it was not yet; null for Advanced.
  CCtrlPage* Page(int tab);
  CAdvancedCtrlPage* AdvancedPage();
  // The page of a tab if it has been built.
  QWidget* BuiltPage(int tab) const { return m_pages[static_cast<size_t>(tab)]; }

  void accept() override;
  void reject() override;

 private:
  QWidget* EnsurePage(int tab);
  void OnCurrentChanged(int tab);

  COrvaneCore* m_pApp;
  QTabWidget* m_tabs;
  QDialogButtonBox* m_buttons;
  std::array<QWidget*, kSheetTabCount> m_pages{};
  std::array<QWidget*, kSheetTabCount> m_holders{};
  int m_nCurrent = 0;
  bool m_bReverting = false;

  // The rules as they were when the sheet opened: the same objects get
  // their values back on Cancel, and the rules added meanwhile go.
  std::vector<std::pair<CTriggerRule*, CTriggerRule>> m_snapshot;
};

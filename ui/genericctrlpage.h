// CGenericCtrlPage: the page of the kinds that match one name (WLAN, USB
// devices, processes, services): what to wait for, the name (offered from
// the kind's manager), the regular-expression and by-id options, the
// command, and a link to the kind's section of the manual.
#pragma once

#include <memory>

#include "ui/ctrlpage.h"
#include "ui/namefetcher.h"

namespace Ui {
class GenericPage;
}
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QAbstractButton;

class CGenericCtrlPage : public CCtrlPage {
 public:
  CGenericCtrlPage(COrvaneCore* app, int kind, QWidget* parent = nullptr);
  ~CGenericCtrlPage() override;

  void ShowViewMode() override;
  void ShowEditMode() override;
  void ShowRule(const CTriggerRule& rule) override;
  bool StoreRule(CTriggerRule& rule) override;

  // The names offered so far; false until the manager has answered.
  bool NamesArrived() const { return m_bNamesArrived; }
  void OnBrowseCommand();
  // USB: the last device that came or went ("name - id"; code 1 removed,
  // else inserted); an empty text shows that there was none.
  void ShowLastUsbEvent(const QString& text, int code);
  // USB, edit mode: offers to copy the name or the id of the last event
  // into the name field (a double click on the last-event line).
  void OnCopyLastEvent();

 protected:
  bool ValidateFields() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnNames(std::vector<std::wstring> names);
  void OnNameSelected(int index);

  std::unique_ptr<Ui::GenericPage> m_ui;
  QLabel* m_labelWait;
  QComboBox* m_comboWait;
  QLabel* m_labelName;
  QComboBox* m_comboName;
  QCheckBox* m_chkRegex;
  QCheckBox* m_chkById;
  QLineEdit* m_editCommand;
  QAbstractButton* m_btnBrowse;
  QLabel* m_lastEvent;
  bool m_bNamesArrived = false;
  QString m_strLastUsbEvent;
  CNameFetcher m_fetcher;
};

// The text of a regular-expression error: the dialect's code and where in
// the pattern the parser stopped; empty when the pattern compiles.
QString RegexErrorText(const std::string& pattern);

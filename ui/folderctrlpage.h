// CFolderCtrlPage: the page of folder rules: the folder (with a folder
// browser), the include or exclude filter, the command (with a file
// browser), the operations to count, subfolders, waiting until the file is
// unlocked, and polling a network volume.
#pragma once

#include <memory>

#include "ui/ctrlpage.h"

namespace Ui {
class FolderPage;
}
class QAbstractButton;
class QLineEdit;
class QRadioButton;

class CFolderCtrlPage : public CCtrlPage {
 public:
  explicit CFolderCtrlPage(COrvaneCore* app, QWidget* parent = nullptr);
  ~CFolderCtrlPage() override;

  void ShowViewMode() override;
  void ShowEditMode() override;
  void ShowRule(const CTriggerRule& rule) override;
  bool StoreRule(CTriggerRule& rule) override;
  void OnBrowseFolder();
  void OnBrowseCommand();

 protected:
  bool ValidateFields() override;

 private:
  struct COptionBox {
    const char* id;
    int bit;
    QAbstractButton* box;
  };
  std::unique_ptr<Ui::FolderPage> m_ui;
  QLineEdit* m_editFolder;
  QLineEdit* m_editFilter;
  QLineEdit* m_editCommand;
  QAbstractButton* m_btnFolder;
  QAbstractButton* m_btnCommand;
  QRadioButton* m_radioInclude;
  QRadioButton* m_radioExclude;
  std::vector<COptionBox> m_options;
};

// CCtrlPage: base of the trigger pages of the settings sheet. A page lists
// the rules of its kind (in rule-list order) and is in view mode (the list
// is live, the fields read-only) or in edit mode (the fields editable, the
// list locked); the user saves or cancels before leaving it. The pages edit
// the rule objects of the application's rule list in place; the sheet's
// owner writes them to disk.
#pragma once

#include <QString>
#include <QWidget>

#include <string>

#include "engine/orvanecore.h"
#include "engine/triggerrule.h"

class QCheckBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class CHyperLink;
class CUpDown;

// The documentation (the manual installed beside the program) and the web
// site; the pages append their section anchors to the first.
QString DocumentationAddress();
QString WebSiteAddress();

class CCtrlPage : public QWidget {
 public:
  CCtrlPage(COrvaneCore* app, int kind, QWidget* parent);
  ~CCtrlPage() override;

  int Kind() const { return m_nPageKind; }
  bool IsEditMode() const { return m_bEditMode; }
  int Count() const { return m_nCount; }

  virtual void ShowViewMode();
  virtual void ShowEditMode();
  virtual void ShowRule(const CTriggerRule& rule);
  virtual bool StoreRule(CTriggerRule& rule);
  virtual void RefreshRuleList();
  virtual void ShowEmptyRule();
  virtual QString GetRuleListText(const CTriggerRule& rule) const;
  virtual void OnSelChangeRuleList();
  virtual void OnEdit();
  virtual void OnAdd();
  virtual void OnSave();
  virtual void OnCancelEdit();
  virtual void OnDelete();
  virtual void OnDeltaPosCount(int delta);
  virtual void OnChangeCount();
  // Leaving the page (another tab, or OK): while editing, the user saves
  // the rule, discards the edits, or stays; true when the page may be left.
  bool OnKillActive();

  // The rule of the selected entry, or none.
  CTriggerRule* SelectedRule() const;

 protected:
  // Binds the common controls of the page's Designer form and connects
  // them; the kind pages call it after building their form.
  void OnInitDialog();
  // Checks what the kind's fields hold before they are stored; false (after
  // telling the user) keeps the page in edit mode with nothing stored.
  virtual bool ValidateFields() { return true; }
  // Tells the user why the fields cannot be saved.
  void Refuse(const QString& text);
  // A field's text as stored: line breaks and other control characters
  // become blanks, as settings values are single lines.
  static std::string FieldText(const QString& text);
  // A stored text for a field, losslessly: a byte that is not UTF-8 becomes
  // a character that FieldText turns back into that byte, so showing and
  // saving an unchanged rule keeps every byte.
  static QString DisplayText(const std::string& bytes);
  // False (after telling the user) when a text is longer than a settings
  // value can hold.
  bool CheckLength(const QString& what, const QString& text);
  // A text field of view mode (read-only) or edit mode.
  static void ShowReadOnly(QLineEdit* edit, bool readOnly);
  void keyPressEvent(QKeyEvent* event) override;

  template <typename T>
  T* Control(const char* id) const {
    return findChild<T*>(QString::fromLatin1(id));
  }

  COrvaneCore* m_pApp;
  bool m_bEditExisting = false;
  bool m_bEditMode = false;
  int m_nPageKind;
  QListWidget* m_listRules = nullptr;
  QPushButton* m_btnEdit = nullptr;
  QPushButton* m_btnAdd = nullptr;
  QPushButton* m_btnSave = nullptr;
  QPushButton* m_btnCancel = nullptr;
  QPushButton* m_btnDelete = nullptr;
  QCheckBox* m_chkAllUsers = nullptr;
  QLineEdit* m_editCount = nullptr;
  CUpDown* m_spinCount = nullptr;
  CHyperLink* m_linkHelp = nullptr;
  int m_nCount = 1;
};

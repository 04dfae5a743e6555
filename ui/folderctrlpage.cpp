// The folder trigger page.
#include "ui/folderctrlpage.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QAbstractButton>
#include <QRadioButton>

#include "settings/inifile.h"
#include "ui/hyperlink.h"
#include "ui_folderpage.h"

namespace {
constexpr int kFolderOperations =
    OPT_FOLDER_ADD | OPT_FOLDER_DELETE | OPT_FOLDER_RENAME | OPT_FOLDER_MODIFY | OPT_FOLDER_METADATA;
}

// Shows a folder rule in line edits, check boxes and a radio pair, and packs them back into the
// rule on saving. m_options ties each check box to one bit of the option word, and both mode
// switches, ShowRule and StoreRule walk that table, so a new option needs just a box in the form
// and a row in the table. Include or exclude is one more bit, carried by the radio pair. The base
// class's OnSave calls ValidateFields before StoreRule, which refuses nothing itself.
CFolderCtrlPage::CFolderCtrlPage(COrvaneCore* app, QWidget* parent)
    : CCtrlPage(app, KIND_FOLDER, parent), m_ui(std::make_unique<Ui::FolderPage>()) {
  m_ui->setupUi(this);
  OnInitDialog();
  m_editFolder = Control<QLineEdit>("1004");
  m_editFilter = Control<QLineEdit>("1005");
  m_editCommand = Control<QLineEdit>("1006");
  m_btnFolder = Control<QAbstractButton>("1031");
  m_btnCommand = Control<QAbstractButton>("1030");
  m_radioInclude = Control<QRadioButton>("1014");
  m_radioExclude = Control<QRadioButton>("1015");
  // The box pointers start as null and are filled by the loop below, which must run before
  // RefreshRuleList, since ShowViewMode uses every one of them.
  m_options = {{"1035", OPT_FOLDER_ADD, nullptr},      {"1037", OPT_FOLDER_DELETE, nullptr},
               {"1036", OPT_FOLDER_RENAME, nullptr},   {"1038", OPT_FOLDER_MODIFY, nullptr},
               {"1039", OPT_FOLDER_METADATA, nullptr}, {"1020", OPT_FOLDER_SUBTREE, nullptr},
               {"1026", OPT_FOLDER_DELAY_UNLOCKED, nullptr}, {"1053", OPT_FOLDER_POLLED, nullptr}};
  for (COptionBox& o : m_options) o.box = Control<QCheckBox>(o.id);
  // Counts UTF-16 units, not bytes; the byte limit is checked in ValidateFields.
  for (QLineEdit* e : {m_editFolder, m_editFilter, m_editCommand}) e->setMaxLength(int(CIniFile::kMaxValueLength));
  connect(m_btnFolder, &QAbstractButton::clicked, this, [this] { OnBrowseFolder(); });
  connect(m_btnCommand, &QAbstractButton::clicked, this, [this] { OnBrowseCommand(); });
  m_radioInclude->setChecked(true);

  m_linkHelp->SetURL(DocumentationAddress() + QStringLiteral("#6.4"));
  m_linkHelp->Attach();
  m_bEditMode = false;
  // Comes last because it runs this class's ShowViewMode, which needs the bound controls and the
  // filled option table.
  RefreshRuleList();
}

// Defined here, where Ui::FolderPage is a complete type, as unique_ptr needs to delete it.
CFolderCtrlPage::~CFolderCtrlPage() = default;

void CFolderCtrlPage::ShowViewMode() {
  CCtrlPage::ShowViewMode();
  for (QLineEdit* e : {m_editFolder, m_editFilter, m_editCommand}) ShowReadOnly(e, true);
  for (QWidget* w : {static_cast<QWidget*>(m_btnFolder), static_cast<QWidget*>(m_btnCommand),
                     static_cast<QWidget*>(m_radioInclude), static_cast<QWidget*>(m_radioExclude)})
    w->setEnabled(false);
  for (const COptionBox& o : m_options) o.box->setEnabled(false);
}

void CFolderCtrlPage::ShowEditMode() {
  CCtrlPage::ShowEditMode();
  for (QLineEdit* e : {m_editFolder, m_editFilter, m_editCommand}) ShowReadOnly(e, false);
  for (QWidget* w : {static_cast<QWidget*>(m_btnFolder), static_cast<QWidget*>(m_btnCommand),
                     static_cast<QWidget*>(m_radioInclude), static_cast<QWidget*>(m_radioExclude)})
    w->setEnabled(true);
  for (const COptionBox& o : m_options) o.box->setEnabled(true);
  m_editFolder->setFocus();
}

void CFolderCtrlPage::ShowRule(const CTriggerRule& rule) {
  m_editFolder->setText(DisplayText(rule.m_strField[0]));
  m_editFilter->setText(DisplayText(rule.m_strField[1]));
  m_editCommand->setText(DisplayText(rule.m_strCommand));
  // Each box follows its own bit, so a rule with OPT_FOLDER_ADD and OPT_FOLDER_SUBTREE checks just
  // those two.
  for (const COptionBox& o : m_options) o.box->setChecked(rule.m_nOption & o.bit);
  const bool exclude = rule.m_nOption & OPT_FOLDER_EXCLUDE;
  // Both calls are needed: in an exclusive group, setChecked(false) does not switch off the
  // checked radio button; checking the other one does.
  m_radioExclude->setChecked(exclude);
  m_radioInclude->setChecked(!exclude);
  CCtrlPage::ShowRule(rule);
}

bool CFolderCtrlPage::ValidateFields() {
  const std::string folder = FieldText(m_editFolder->text());
  if (folder.empty()) {
    Refuse(QStringLiteral("Please enter the folder to watch."));
    return false;
  }
  if (!CheckLength(QStringLiteral("The folder"), m_editFolder->text()) ||
      !CheckLength(QStringLiteral("The filter"), m_editFilter->text()) ||
      !CheckLength(QStringLiteral("The command"), m_editCommand->text()))
    return false;
  const CTriggerRule* existing = m_bEditExisting ? SelectedRule() : nullptr;
  if (FieldText(m_editCommand->text()).empty() && (!existing || existing->m_strSpare.empty())) {
    Refuse(QStringLiteral("Please enter the command to run."));
    return false;
  }
  // A rule that counts no operation can never fire.
  bool anyOperation = false;
  for (const COptionBox& o : m_options)
    if ((o.bit & kFolderOperations) && o.box->isChecked()) anyOperation = true;
  if (!anyOperation) {
    Refuse(QStringLiteral("Please tick at least one file operation to trigger on."));
    return false;
  }
  // A folder that is not there yet is watched once it appears; say so, as
  // it may as well be a typing error.
  if (!QFileInfo(QString::fromStdString(folder)).isDir()) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Orvane"),
                    QStringLiteral("The folder \"%1\" does not exist. Orvane watches it once it appears.\n\n"
                                   "Save the rule anyway?")
                        .arg(QString::fromStdString(folder)),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName(QStringLiteral("FolderMissing"));
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) return false;
  }
  return true;
}

bool CFolderCtrlPage::StoreRule(CTriggerRule& rule) {
  CCtrlPage::StoreRule(rule);
  rule.m_strField[0] = FieldText(m_editFolder->text());
  rule.m_strField[1] = FieldText(m_editFilter->text());
  rule.m_strCommand = FieldText(m_editCommand->text());
  // Built from zero, not from the rule's old word, so a bit survives saving only if a control on
  // this page carries it.
  int option = 0;
  for (const COptionBox& o : m_options)
    if (o.box->isChecked()) option |= o.bit;
  // Only the exclude button is read; if it is off, the bit stays clear, which ShowRule shows as
  // include.
  if (m_radioExclude->isChecked()) option |= OPT_FOLDER_EXCLUDE;
  rule.m_nOption = option;
  rule.m_nKind = KIND_FOLDER;
  return true;
}

void CFolderCtrlPage::OnBrowseFolder() {
  const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Please select a folder and press 'OK'."));
  // Cancelling the dialog gives an empty string, which must not wipe the folder already entered.
  if (!folder.isEmpty()) m_editFolder->setText(folder);
}

void CFolderCtrlPage::OnBrowseCommand() {
  const QString chosen = QFileDialog::getOpenFileName(this, QString(), m_editCommand->text());
  if (!chosen.isEmpty()) m_editCommand->setText(chosen);
}

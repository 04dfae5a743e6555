// The common trigger page: rule list, the five buttons, the trigger count,
// "Apply for all users", and the switching between view and edit mode.
#include "ui/ctrlpage.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/textconv.h"
#include "settings/inifile.h"
#include "ui/hyperlink.h"
#include "ui/updown.h"

// Drives the cycle the trigger pages share: selecting an entry shows its rule, Edit or Add unlocks
// the fields, Save or Cancel locks them again. Each list entry carries the address of its rule, so
// a rule object must live as long as its entry; deleting only marks the rule. A derived page must
// build its form before OnInitDialog, and call that before RefreshRuleList, which already touches
// the bound controls. m_bEditExisting tells OnSave whether to overwrite the selected rule or
// append a new one.
QString DocumentationAddress() {
  return QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + QStringLiteral("/manual.html")).toString();
}

// The project's page is the manual's "About" section until the project has
// a site of its own.
QString WebSiteAddress() { return DocumentationAddress() + QStringLiteral("#about"); }

// The control pointers are still null here; they are set when the derived constructor calls
// OnInitDialog.
CCtrlPage::CCtrlPage(COrvaneCore* app, int kind, QWidget* parent) : QWidget(parent), m_pApp(app), m_nPageKind(kind) {}

CCtrlPage::~CCtrlPage() = default;

void CCtrlPage::OnInitDialog() {
  m_listRules = Control<QListWidget>("1002");
  m_btnEdit = Control<QPushButton>("1001");
  m_btnAdd = Control<QPushButton>("1003");
  m_btnSave = Control<QPushButton>("1007");
  m_btnCancel = Control<QPushButton>("1008");
  m_btnDelete = Control<QPushButton>("1009");
  m_chkAllUsers = Control<QCheckBox>("1044");
  m_editCount = Control<QLineEdit>("1043");
  m_spinCount = Control<CUpDown>("1040");
  m_linkHelp = Control<CHyperLink>("1051");

  m_listRules->setSortingEnabled(false);
  m_listRules->setSelectionMode(QAbstractItemView::SingleSelection);
  // One line per rule: the list need not lay out every (long) text to
  // size its entries, which matters with a thousand rules.
  m_listRules->setUniformItemSizes(true);
  connect(m_listRules, &QListWidget::itemSelectionChanged, this, [this] { OnSelChangeRuleList(); });
  connect(m_btnEdit, &QPushButton::clicked, this, [this] { OnEdit(); });
  connect(m_btnAdd, &QPushButton::clicked, this, [this] { OnAdd(); });
  connect(m_btnSave, &QPushButton::clicked, this, [this] { OnSave(); });
  connect(m_btnCancel, &QPushButton::clicked, this, [this] { OnCancelEdit(); });
  connect(m_btnDelete, &QPushButton::clicked, this, [this] { OnDelete(); });
  // Numbers only, as the count's edit box takes nothing else.
  m_editCount->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_editCount));
  m_editCount->setMaximumWidth(m_editCount->fontMetrics().horizontalAdvance(QStringLiteral("0000000")));
  connect(m_editCount, &QLineEdit::textChanged, this, [this] { OnChangeCount(); });
  m_spinCount->SetHandler([this](int delta) { OnDeltaPosCount(delta); });
  // The arrows sit against the box, as tall as it is.
  m_spinCount->setFixedHeight(m_editCount->sizeHint().height());
  for (QWidget* w : findChildren<QWidget*>()) w->setToolTipDuration(10000);
}

CTriggerRule* CCtrlPage::SelectedRule() const {
  const QList<QListWidgetItem*> items = m_listRules->selectedItems();
  if (items.isEmpty()) return nullptr;
  // Turns the address stored by RefreshRuleList back into the pointer; both sides must use
  // quintptr, or the variant yields 0.
  return reinterpret_cast<CTriggerRule*>(items.front()->data(Qt::UserRole).value<quintptr>());
}

void CCtrlPage::ShowViewMode() {
  m_bEditMode = false;
  const bool selected = SelectedRule() != nullptr;
  m_btnEdit->setEnabled(selected);
  m_btnDelete->setEnabled(selected);
  m_btnAdd->setEnabled(true);
  m_spinCount->setEnabled(false);
  m_editCount->setEnabled(false);
  m_btnSave->setEnabled(false);
  m_btnCancel->setEnabled(false);
  m_listRules->setEnabled(true);
  m_chkAllUsers->setEnabled(false);
}

void CCtrlPage::ShowEditMode() {
  m_btnEdit->setEnabled(false);
  m_btnAdd->setEnabled(false);
  m_btnDelete->setEnabled(false);
  m_btnSave->setEnabled(true);
  m_btnCancel->setEnabled(true);
  // Without administrator rights the box stays locked and StoreRule writes back the value it
  // shows.
  m_chkAllUsers->setEnabled(m_pApp->m_bIsAdmin);
  m_spinCount->setEnabled(true);
  m_editCount->setEnabled(true);
  m_bEditMode = true;
  // The list is locked because OnSave takes its target from the selection, which must not change
  // during an edit.
  m_listRules->setEnabled(false);
}

void CCtrlPage::ShowRule(const CTriggerRule& rule) {
  // The rule's count is unsigned, the page's an int: 4294967295 is shown as 2147483647.
  m_nCount = rule.m_nTriggerCount > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(rule.m_nTriggerCount);
  m_chkAllUsers->setChecked(rule.m_bAllUsers != 0);
  m_editCount->setText(QString::number(m_nCount));
}

bool CCtrlPage::StoreRule(CTriggerRule& rule) {
  // Reads the box once more, so that m_nCount is what the user sees. It lies between 0 and
  // INT_MAX, so the cast below keeps its value.
  OnChangeCount();
  rule.m_bAllUsers = m_chkAllUsers->isChecked() ? 1 : 0;
  rule.m_nTriggerCount = static_cast<unsigned>(m_nCount);
  return true;
}

void CCtrlPage::RefreshRuleList() {
  // Without the blocker, clearing the list could emit a selection change and run
  // OnSelChangeRuleList in the middle of the rebuild.
  const QSignalBlocker block(m_listRules);
  m_listRules->clear();
  for (const auto& rule : m_pApp->m_rules) {
    // Skipped rules take no row, so a row is not an index into m_rules: with kinds WLAN, USB, WLAN
    // the USB page's row 0 is m_rules[1].
    if (rule->m_bDeleted || rule->m_bBuiltIn || rule->m_nKind != m_nPageKind) continue;
    auto* item = new QListWidgetItem(GetRuleListText(*rule), m_listRules);
    item->setData(Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(rule.get())));
  }
  m_listRules->clearSelection();
  m_listRules->setCurrentRow(-1, QItemSelectionModel::Clear);
  // Nothing is selected now, so this leaves Edit and Delete disabled until the user picks an
  // entry.
  ShowViewMode();
}

void CCtrlPage::ShowEmptyRule() {
  const CTriggerRule empty;
  ShowRule(empty);
}

QString CCtrlPage::GetRuleListText(const CTriggerRule& rule) const {
  return DisplayText(rule.m_strField[0]);
}

void CCtrlPage::OnSelChangeRuleList() {
  const CTriggerRule* rule = SelectedRule();
  // With nothing selected (after a deletion, or a new rule cancelled) the
  // fields show a fresh rule, never the values just thrown away.
  if (!rule) {
    ShowEmptyRule();
    return;
  }
  ShowRule(*rule);
  ShowViewMode();
}

void CCtrlPage::OnEdit() {
  m_bEditExisting = true;
  ShowEditMode();
}

void CCtrlPage::OnAdd() {
  m_bEditExisting = false;
  ShowEmptyRule();
  ShowEditMode();
}

void CCtrlPage::Refuse(const QString& text) {
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Orvane"), text, QMessageBox::Ok, this);
  box.setObjectName(QStringLiteral("FieldError"));
  box.exec();
}

std::string CCtrlPage::FieldText(const QString& text) {
  // Through the wide form, so that a character standing for a byte that is
  // not UTF-8 (a network name taken from the list) becomes that byte again.
  std::wstring wide;
  wide.reserve(size_t(text.size()));
  for (qsizetype i = 0; i < text.size(); ++i) {
    char32_t c = text[i].unicode();
    // Joins a surrogate pair into one code point, D83D DE00 into 1F600, and skips its second half.
    // A surrogate without its partner passes through unchanged.
    if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate())
      c = QChar::surrogateToUcs4(char16_t(c), text[++i].unicode());
    if (c < 0x20 || c == 0x7f || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) c = U' ';
    wide += wchar_t(c);
  }
  return WideToUtf8(wide);
}

QString CCtrlPage::DisplayText(const std::string& bytes) {
  const std::wstring wide = Utf8ToWide(bytes);
  QString text;
  text.reserve(qsizetype(wide.size()));
  for (wchar_t w : wide) {
    const char32_t c = char32_t(w);
    // The reverse of the joining in FieldText: 1F600 becomes D83D DE00.
    if (c > 0xFFFF) {
      text += QChar(QChar::highSurrogate(c));
      text += QChar(QChar::lowSurrogate(c));
    } else {
      text += QChar(char16_t(c));  // an escaped byte stays a lone surrogate
    }
  }
  return text;
}

bool CCtrlPage::CheckLength(const QString& what, const QString& text) {
  // Measured in UTF-8 bytes after conversion, not in characters: an "é" counts as two.
  if (FieldText(text).size() <= CIniFile::kMaxValueLength) return true;
  Refuse(QStringLiteral("%1 is too long: a setting holds at most %2 bytes.").arg(what).arg(CIniFile::kMaxValueLength));
  return false;
}

void CCtrlPage::OnSave() {
  if (m_bEditExisting) {
    CTriggerRule* rule = SelectedRule();
    if (!rule) {
      ShowViewMode();
      return;
    }
    // Judged by how the rule was loaded, not by the check box, so changing the box does not change
    // the right to edit. After the message the method runs on to its end, which shows the stored
    // values again and drops what was typed.
    if (rule->m_bLoadedAllUsers && !m_pApp->m_bIsAdmin) {
      QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Orvane"), QStringLiteral("You are not allowed to edit this rule"),
                      QMessageBox::Ok, this);
      box.setObjectName(QStringLiteral("NotAllowed"));
      box.exec();
    } else {
      // A refusal returns before anything is stored and leaves the page in edit mode with the
      // input intact.
      if (!ValidateFields()) return;
      StoreRule(*rule);
      // The row is remembered because RefreshRuleList clears the selection. Rebuilding keeps the
      // order, so the same row is the same rule, and selecting it shows the stored values.
      const int index = m_listRules->currentRow();
      RefreshRuleList();
      m_listRules->setCurrentRow(index);
    }
  } else {
    if (!ValidateFields()) return;
    auto rule = std::make_unique<CTriggerRule>();
    rule->m_nKind = m_nPageKind;
    StoreRule(*rule);
    m_pApp->m_rules.push_back(std::move(rule));
    RefreshRuleList();
    // The new rule was appended to m_rules, so its entry is the last row.
    m_listRules->setCurrentRow(m_listRules->count() - 1);
  }
  ShowViewMode();
  OnSelChangeRuleList();
  ShowViewMode();
}

void CCtrlPage::OnCancelEdit() {
  OnSelChangeRuleList();
  ShowViewMode();
}

void CCtrlPage::OnDelete() {
  CTriggerRule* rule = SelectedRule();
  if (!rule) return;
  // The object stays in m_rules: the sheet holds its address, and its Cancel clears this mark by
  // restoring the copy.
  rule->m_bDeleted = 1;
  RefreshRuleList();
  OnSelChangeRuleList();
  ShowViewMode();
}

void CCtrlPage::OnDeltaPosCount(int delta) {
  // A delta of 1 counts down and stops at 1, so 1 stays 1 and a typed 0 becomes 1; any other delta
  // counts up and stops at INT_MAX.
  if (delta == 1) m_nCount = m_nCount - 1 < 1 ? 1 : m_nCount - 1;
  else if (m_nCount < INT_MAX) ++m_nCount;
  // Changing the text runs OnChangeCount, which reads the same number back into m_nCount.
  m_editCount->setText(QString::number(m_nCount));
}

void CCtrlPage::OnChangeCount() {
  // The number at the start of the text, as atoi reads it, but held within
  // an int instead of overflowing.
  const std::string text = m_editCount->text().left(259).toStdString();
  errno = 0;
  // An empty box gives 0, and 3000000000 gives 2147483647. strtoll itself stops at the limits of
  // long long, so even a longer row of digits ends at INT_MAX.
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  m_nCount = value > INT_MAX ? INT_MAX : value < 0 ? 0 : static_cast<int>(value);
}

bool CCtrlPage::OnKillActive() {
  if (!m_bEditMode) return true;
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Warning"),
                  QStringLiteral("You are in edit mode.\nPlease save or abandon current changes first."),
                  QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, this);
  box.setObjectName(QStringLiteral("EditModeWarning"));
  box.setDefaultButton(QMessageBox::Save);
  switch (box.exec()) {
    case QMessageBox::Save:
      OnSave();  // a refused save stays in edit mode, and on the page
      return !m_bEditMode;
    case QMessageBox::Discard:
      OnCancelEdit();
      return true;
    default:
      return false;
  }
}

void CCtrlPage::keyPressEvent(QKeyEvent* event) {
  // Enter in a field saves the rule being edited; in view mode it goes on
  // to the sheet (its OK). The page's own buttons take Enter themselves.
  if (m_bEditMode && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    event->accept();
    OnSave();
    return;
  }
  QWidget::keyPressEvent(event);
}

void CCtrlPage::ShowReadOnly(QLineEdit* edit, bool readOnly) {
  // A read-only field looks it: the window's colour behind the text, and
  // no stop for the Tab key, but its text can still be selected and copied.
  edit->setReadOnly(readOnly);
  QPalette p = edit->palette();
  const QPalette normal = QApplication::palette(edit);
  p.setColor(QPalette::Base, readOnly ? normal.color(QPalette::Window) : normal.color(QPalette::Base));
  edit->setPalette(p);
  edit->setFocusPolicy(readOnly ? Qt::ClickFocus : Qt::StrongFocus);
}

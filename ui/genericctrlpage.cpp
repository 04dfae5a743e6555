// The generic trigger page: per-kind texts and choices, the name list, and
// moving a rule's fields in and out.
#include "ui/genericctrlpage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QAbstractButton>

#include "engine/matchpattern.h"
#include "engine/triggermgr.h"
#include "settings/inifile.h"
#include "ui/hyperlink.h"
#include "ui_genericpage.h"

namespace {

// Runs one settings page for four kinds of trigger, with the texts and choices picked from a table
// by kind. The constructor binds the controls and starts a background fetch of names, and OnNames
// later adds them to the list without disturbing what the field holds. ShowRule copies a rule into
// the controls, ValidateFields checks what was typed and StoreRule copies it back. On the USB page
// a list entry joins a device name and an id, and the by-id box decides which half goes into the
// name field.
struct CKindTexts {
  int kind;
  const char* waitLabel;
  const char* nameLabel;
  std::vector<const char*> choices;
  const char* anchor;
  const char* caption;
};

// The position of a choice is what a rule stores as m_nType, so the order must not change: for a
// process, "Stop responding" is 2. New choices belong at the end.
const CKindTexts kKindTexts[] = {
    {KIND_WLAN, "&Wait for computer to", "WLAN &name (SSID) to trigger on", {"Connect to a WLAN", "Disconnect from a WLAN"}, "#6.1", "WLAN"},
    {KIND_PROCESS, "&Wait for process to", "Process &name to trigger on", {"Start", "End", "Stop responding", "Use all available CPU"}, "#6.3", "Process"},
    {KIND_USBDEVICE, "&Wait for USB device to be", "USB device &name/id to trigger on", {"Inserted", "Removed"}, "#6.2", "USB"},
    {KIND_SERVICE, "&Wait for service to", "Service &name to trigger on", {"Start", "Stop"}, "#6.6", "Services"},
};

const CKindTexts& TextsOf(int kind) {
  for (const CKindTexts& t : kKindTexts)
    if (t.kind == kind) return t;
  // A kind without a row gets the process texts at index 1, so the reference stays valid for any
  // kind; moving the rows changes this fallback.
  return kKindTexts[1];
}

constexpr int kNameLengthRole = Qt::UserRole + 1;

}  // namespace

QString RegexErrorText(const std::string& pattern) {
  // The compiled pattern is thrown away; only the result code and the error position are used.
  CMatchPattern compiled;
  const int rc = compiled.Parse(pattern, false);
  if (rc == MATCH_OK) return {};
  return QStringLiteral("The regular expression does not compile: error %1 at position %2.")
      .arg(rc)
      .arg(compiled.ErrorPosition());
}

CGenericCtrlPage::CGenericCtrlPage(COrvaneCore* app, int kind, QWidget* parent)
    : CCtrlPage(app, kind, parent), m_ui(std::make_unique<Ui::GenericPage>()), m_fetcher(app->m_abandonedWork) {
  m_ui->setupUi(this);
  OnInitDialog();
  m_labelWait = Control<QLabel>("1021");
  m_comboWait = Control<QComboBox>("1041");
  m_labelName = Control<QLabel>("1046");
  m_comboName = Control<QComboBox>("1013");
  m_chkRegex = Control<QCheckBox>("1028");
  m_chkById = Control<QCheckBox>("1026");
  m_editCommand = Control<QLineEdit>("1042");
  m_btnBrowse = Control<QAbstractButton>("1045");
  m_lastEvent = Control<QLabel>("1047");

  const CKindTexts& texts = TextsOf(kind);
  setWindowTitle(QString::fromLatin1(texts.caption));
  m_labelWait->setText(QString::fromLatin1(texts.waitLabel));
  m_labelName->setText(QString::fromLatin1(texts.nameLabel));
  for (const char* choice : texts.choices) m_comboWait->addItem(QString::fromLatin1(choice));
  m_chkById->setVisible(kind == KIND_USBDEVICE);
  m_lastEvent->setVisible(kind == KIND_USBDEVICE);
  if (kind == KIND_USBDEVICE) {
    ShowLastUsbEvent(QString(), 0);
    m_lastEvent->setToolTip(
        QStringLiteral("Double click here to copy this value to the \"Trigger on..\" edit box above"));
    m_lastEvent->installEventFilter(this);
  }
  m_comboName->lineEdit()->setMaxLength(static_cast<int>(CIniFile::kMaxValueLength));
  m_editCommand->setMaxLength(static_cast<int>(CIniFile::kMaxValueLength));

  connect(m_btnBrowse, &QAbstractButton::clicked, this, [this] { OnBrowseCommand(); });
  connect(m_comboName, qOverload<int>(&QComboBox::activated), this, [this](int index) { OnNameSelected(index); });
  // The list fills itself when the manager answers; until then it is empty
  // and the page works as usual.
  m_comboName->lineEdit()->setPlaceholderText(QStringLiteral("Looking for names..."));
  m_fetcher.Start(app->Manager(kind), this, [this](std::vector<std::wstring> names) { OnNames(std::move(names)); });

  m_linkHelp->SetURL(DocumentationAddress() + QString::fromLatin1(texts.anchor));
  m_linkHelp->Attach();
  m_bEditMode = false;
  RefreshRuleList();
}

// Defined here because the unique_ptr needs the complete Ui::GenericPage to delete it. m_fetcher
// is the last member and is destroyed first, so its worker is joined while the rest of the page
// still exists.
CGenericCtrlPage::~CGenericCtrlPage() = default;

void CGenericCtrlPage::OnNames(std::vector<std::wstring> names) {
  // Adding keeps the current text of the name field as it is.
  const QString current = m_comboName->currentText();
  QStringList entries;
  QList<int> nameLengths;
  for (const std::wstring& n : names) {
    QString entry = QString::fromStdWString(n);
    // With a separator, "Mouse" and "1234" become "Mouse - 1234" with a name length of 5. The
    // length is kept because a name may itself contain " - ". Without a separator the whole entry
    // counts as the name.
    const qsizetype tab = entry.indexOf(QChar(kEnumeratedPairSeparator));
    int nameLength = static_cast<int>(entry.size());
    if (tab >= 0) {
      nameLength = static_cast<int>(tab);
      entry = entry.left(tab) + QStringLiteral(" - ") + entry.mid(tab + 1);
    }
    entries << entry;
    nameLengths << nameLength;
  }
  // The list is sorted, as the name box keeps its entries.
  std::vector<int> order(static_cast<size_t>(entries.size()));
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  // Indexes are sorted instead of the texts, so each entry keeps its name length: "b", "A" gives
  // the order 1, 0. Entries that differ only in case stay in the order they came.
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return entries[a].compare(entries[b], Qt::CaseInsensitive) < 0; });
  {
    const QSignalBlocker block(m_comboName);
    for (int i : order) m_comboName->addItem(entries[i], nameLengths[i]);
    // Adding to an empty combo box selects the first entry, so the selection is dropped again.
    // That clears the edit text, which is why the saved text is put back last.
    m_comboName->setCurrentIndex(-1);
    m_comboName->setEditText(current);
  }
  m_comboName->lineEdit()->setPlaceholderText(entries.isEmpty() ? QStringLiteral("No names found: type the name")
                                                                  : QString());
  // Also set for an empty list: the flag says that the fetch has ended, not that names were found.
  m_bNamesArrived = true;
}

void CGenericCtrlPage::OnNameSelected(int index) {
  if (index < 0) return;
  const QString entry = m_comboName->itemText(index);
  const int n = m_comboName->itemData(index).toInt();
  QString part;
  if (m_nPageKind == KIND_USBDEVICE) {
    // A USB entry is name, " - ", device id: the field takes one of them.
    part = m_chkById->isChecked() ? entry.mid(n + 3) : entry.left(n);
  } else if (n < entry.size()) {
    // A marked name (a user service): the field takes the name alone.
    part = entry.left(n);
  } else {
    return;
  }
  const QSignalBlocker block(m_comboName);
  m_comboName->setCurrentIndex(-1);
  m_comboName->setEditText(part);
}

void CGenericCtrlPage::ShowViewMode() {
  CCtrlPage::ShowViewMode();
  // The same controls are listed in ShowEditMode; one added to a single list would keep its old
  // state when the mode changes.
  for (QWidget* w : {static_cast<QWidget*>(m_comboWait), static_cast<QWidget*>(m_comboName),
                     static_cast<QWidget*>(m_chkRegex), static_cast<QWidget*>(m_chkById),
                     static_cast<QWidget*>(m_editCommand), static_cast<QWidget*>(m_btnBrowse),
                     static_cast<QWidget*>(m_lastEvent)})
    w->setEnabled(false);
}

void CGenericCtrlPage::ShowEditMode() {
  CCtrlPage::ShowEditMode();
  for (QWidget* w : {static_cast<QWidget*>(m_comboWait), static_cast<QWidget*>(m_comboName),
                     static_cast<QWidget*>(m_chkRegex), static_cast<QWidget*>(m_chkById),
                     static_cast<QWidget*>(m_editCommand), static_cast<QWidget*>(m_btnBrowse),
                     static_cast<QWidget*>(m_lastEvent)})
    w->setEnabled(true);
  // The focus is set after enabling, since a disabled widget does not take it.
  m_comboWait->setFocus();
}

void CGenericCtrlPage::ShowRule(const CTriggerRule& rule) {
  CCtrlPage::ShowRule(rule);
  // A stored type beyond the choices selects nothing: type 3 on the USB page, which has two
  // choices, gives -1. StoreRule turns -1 into 0.
  m_comboWait->setCurrentIndex(rule.m_nType >= 0 && rule.m_nType < m_comboWait->count() ? rule.m_nType : -1);
  m_comboName->setEditText(DisplayText(rule.m_strField[0]));
  m_chkRegex->setChecked(rule.m_nOption & OPT_REGEX_BASE);
  m_chkById->setChecked(rule.m_nOption & OPT_USB_BY_ID);
  m_editCommand->setText(DisplayText(rule.m_strCommand));
}

bool CGenericCtrlPage::ValidateFields() {
  const std::string name = FieldText(m_comboName->currentText());
  if (name.empty()) {
    Refuse(QStringLiteral("Please enter the name to trigger on."));
    return false;
  }
  if (!CheckLength(QStringLiteral("The name"), m_comboName->currentText()) ||
      !CheckLength(QStringLiteral("The command"), m_editCommand->text()))
    return false;
  // Only a pattern has to compile; with the box clear the name is accepted as it stands.
  if (m_chkRegex->isChecked()) {
    const QString error = RegexErrorText(name);
    if (!error.isEmpty()) {
      Refuse(error);
      return false;
    }
  }
  // A rule without a command (and without the spare text) ends its section
  // when the file is read again, and every later rule of the kind with it.
  const CTriggerRule* existing = m_bEditExisting ? SelectedRule() : nullptr;
  // An existing rule with spare text may go without a command. For a new rule existing is null, so
  // a command is required.
  if (FieldText(m_editCommand->text()).empty() && (!existing || existing->m_strSpare.empty())) {
    Refuse(QStringLiteral("Please enter the command to run."));
    return false;
  }
  return true;
}

bool CGenericCtrlPage::StoreRule(CTriggerRule& rule) {
  CCtrlPage::StoreRule(rule);
  rule.m_strField[0] = FieldText(m_comboName->currentText());
  rule.m_strCommand = FieldText(m_editCommand->text());
  // The option word is built anew from the two boxes, so a further option needs a line here and
  // one in ShowRule.
  rule.m_nOption = (m_chkRegex->isChecked() ? OPT_REGEX_BASE : 0) | (m_chkById->isChecked() ? OPT_USB_BY_ID : 0);
  rule.m_nType = m_comboWait->currentIndex() < 0 ? 0 : m_comboWait->currentIndex();
  rule.m_nKind = m_nPageKind;
  return true;
}

void CGenericCtrlPage::ShowLastUsbEvent(const QString& text, int code) {
  // The bare text is kept apart from the label, so OnCopyLastEvent can split it without the "Last
  // event: " prefix and the ending.
  m_strLastUsbEvent = text;
  m_lastEvent->setText(QStringLiteral("Last event: ") +
                       (text.isEmpty() ? QStringLiteral("none.") : text + (code == 1 ? QStringLiteral(" removed.") : QStringLiteral(" inserted"))));
}

bool CGenericCtrlPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_lastEvent && event->type() == QEvent::MouseButtonDblClick) {
    OnCopyLastEvent();
    return true;
  }
  return CCtrlPage::eventFilter(watched, event);
}

void CGenericCtrlPage::OnCopyLastEvent() {
  if (m_nPageKind != KIND_USBDEVICE || !m_bEditMode || m_strLastUsbEvent.isEmpty()) return;
  const qsizetype dash = m_strLastUsbEvent.indexOf(QStringLiteral(" - "));
  const QString part = dash < 0 ? m_strLastUsbEvent
                       : m_chkById->isChecked() ? m_strLastUsbEvent.mid(dash + 3)
                                                : m_strLastUsbEvent.left(dash);
  QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Orvane"),
                  QStringLiteral("Click OK to copy '") + part + QStringLiteral("' into the USB device &name/id field"),
                  QMessageBox::Ok | QMessageBox::Cancel, this);
  box.setObjectName(QStringLiteral("CopyLastEvent"));
  // part was worked out before the box opened, so a USB event that arrives while it is showing
  // does not change what is copied.
  if (box.exec() == QMessageBox::Ok) m_comboName->setEditText(part);
}

void CGenericCtrlPage::OnBrowseCommand() {
  const QString chosen = QFileDialog::getOpenFileName(this, QString(), m_editCommand->text());
  // A cancelled dialog returns an empty string, and the command stays as it was.
  if (!chosen.isEmpty()) m_editCommand->setText(chosen);
}

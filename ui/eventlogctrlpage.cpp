// The event-log trigger page.
#include "ui/eventlogctrlpage.h"

#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QAbstractButton>
#include <QRegularExpressionValidator>

#include "engine/triggermgr.h"
#include "settings/inifile.h"
#include "ui/genericctrlpage.h"
#include "ui/hyperlink.h"
#include "ui_eventlogpage.h"

namespace {
// Moves an event-log rule between its object and the form, and offers source names that fit the
// chosen log. The constructor starts a fetch whose callback fills m_sources; RefillSources filters
// them when editing starts, when a log is picked, or when the names arrive during an edit. Saving
// runs in the base class, which calls ValidateFields first and StoreRule only if it passes.
// m_strField slots 0 to 4 hold log, source, type, description and id, an order that
// GetRuleListText, ShowRule and StoreRule must share.
constexpr int kDescriptionRegex = OPT_REGEX_BASE << 3;  // 0x8000
}

CEventLogCtrlPage::CEventLogCtrlPage(COrvaneCore* app, QWidget* parent)
    : CCtrlPage(app, KIND_EVENTLOG, parent), m_ui(std::make_unique<Ui::EventLogPage>()), m_fetcher(app->m_abandonedWork) {
  m_ui->setupUi(this);
  OnInitDialog();
  m_comboLog = Control<QComboBox>("1049");
  m_comboSource = Control<QComboBox>("1057");
  m_comboType = Control<QComboBox>("1061");
  m_editId = Control<QLineEdit>("1047");
  m_editDescription = Control<QLineEdit>("1046");
  m_editCommand = Control<QLineEdit>("1042");
  m_btnBrowse = Control<QAbstractButton>("1045");
  m_bEditMode = false;

  m_comboLog->addItems({QString(), QStringLiteral("Application"), QStringLiteral("Security"), QStringLiteral("System")});
  m_comboType->addItems({QString(), QStringLiteral("Information"), QStringLiteral("Warning"), QStringLiteral("Error"),
                         QStringLiteral("Success audit"), QStringLiteral("Failure audit")});
  m_comboType->setCurrentIndex(0);
  m_editId->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_editId));
  for (QComboBox* c : {m_comboLog, m_comboSource, m_comboType}) c->lineEdit()->setMaxLength(int(CIniFile::kMaxValueLength));
  for (QLineEdit* e : {m_editId, m_editDescription, m_editCommand}) e->setMaxLength(int(CIniFile::kMaxValueLength));
  // Only a choice from the drop-down refills the sources; typing does not.
  // The choice is the log list's text by the time the queued call runs.
  connect(m_comboLog, qOverload<int>(&QComboBox::activated), this,
          [this](int) { QMetaObject::invokeMethod(this, [this] { RefillSources(); }, Qt::QueuedConnection); });
  connect(m_btnBrowse, &QAbstractButton::clicked, this, [this] { OnBrowseCommand(); });

  m_comboSource->lineEdit()->setPlaceholderText(QStringLiteral("Looking for names..."));
  m_fetcher.Start(app->Manager(KIND_EVENTLOG), this, [this](std::vector<std::wstring> names) {
    for (const std::wstring& n : names) {
      const QString entry = QString::fromStdWString(n);
      const qsizetype tab = entry.indexOf(QChar(kEnumeratedPairSeparator));
      m_sources.emplace_back(tab < 0 ? entry : entry.left(tab), tab < 0 ? QString() : entry.mid(tab + 1));
    }
    m_bSourcesArrived = true;
    if (m_bEditMode) RefillSources();
    else ShowSourceHint(!m_sources.empty());
  });
  RefreshRuleList();
  m_linkHelp->SetURL(DocumentationAddress() + QStringLiteral("#6.5"));
  m_linkHelp->Attach();
}

// m_fetcher is declared last and so is destroyed first, while m_sources and the other members its
// callback uses still exist. The destructor stands here because unique_ptr needs the complete
// Ui::EventLogPage to delete it.
CEventLogCtrlPage::~CEventLogCtrlPage() = default;

QString CEventLogCtrlPage::GetRuleListText(const CTriggerRule& rule) const {
  const auto& f = rule.m_strField;
  // The description is left out of the summary, so a rule that filters by description alone is
  // also listed as having no filter.
  if (f[0].empty() && f[1].empty() && f[2].empty() && f[4].empty()) return QStringLiteral("[no filter]");
  return QString::fromStdString(f[0] + " - " + f[1] + " - " + f[2] + " - id: " + f[4]);
}

void CEventLogCtrlPage::RefillSources() {
  const QString log = m_comboLog->currentText();
  // Kept because clearing the box also wipes its text, which may be a name the user typed.
  const QString source = m_comboSource->currentText();
  const QSignalBlocker block(m_comboSource);
  m_comboSource->clear();
  m_comboSource->setEditText(source);
  // A source without a log (a manager that lists sources alone) is offered
  // for every log.
  for (const auto& [name, owner] : m_sources)
    if (log.isEmpty() || owner.isEmpty() || owner == log) m_comboSource->addItem(name);
  // Adding the first item to an empty combo box selects it and puts its name in the edit field;
  // dropping the selection and setting the text again undoes that.
  m_comboSource->setCurrentIndex(-1);
  m_comboSource->setEditText(source);
  // Before the names arrive the "Looking for names..." hint stays, as an empty list does not yet
  // mean there are none.
  if (m_bSourcesArrived) ShowSourceHint(m_comboSource->count() > 0);
}

void CEventLogCtrlPage::ShowSourceHint(bool any) {
  m_comboSource->lineEdit()->setPlaceholderText(any ? QString() : QStringLiteral("No names found: type the name"));
}

void CEventLogCtrlPage::ShowViewMode() {
  CCtrlPage::ShowViewMode();
  for (QWidget* w : {static_cast<QWidget*>(m_comboLog), static_cast<QWidget*>(m_comboSource),
                     static_cast<QWidget*>(m_comboType), static_cast<QWidget*>(m_editDescription),
                     static_cast<QWidget*>(m_editId), static_cast<QWidget*>(m_btnBrowse)})
    w->setEnabled(false);
  // The command stays readable and can be copied, but not changed, as it
  // would be lost.
  ShowReadOnly(m_editCommand, true);
}

void CEventLogCtrlPage::ShowEditMode() {
  CCtrlPage::ShowEditMode();
  for (QWidget* w : {static_cast<QWidget*>(m_comboLog), static_cast<QWidget*>(m_comboSource),
                     static_cast<QWidget*>(m_comboType), static_cast<QWidget*>(m_editDescription),
                     static_cast<QWidget*>(m_editId), static_cast<QWidget*>(m_btnBrowse)})
    w->setEnabled(true);
  ShowReadOnly(m_editCommand, false);
  RefillSources();
  m_comboLog->setFocus();
}

void CEventLogCtrlPage::ShowRule(const CTriggerRule& rule) {
  CCtrlPage::ShowRule(rule);
  m_comboLog->setEditText(DisplayText(rule.m_strField[0]));
  m_comboSource->setEditText(DisplayText(rule.m_strField[1]));
  m_comboType->setEditText(DisplayText(rule.m_strField[2]));
  m_editDescription->setText(DisplayText(rule.m_strField[3]));
  m_editId->setText(DisplayText(rule.m_strField[4]));
  m_editCommand->setText(DisplayText(rule.m_strCommand));
}

bool CEventLogCtrlPage::ValidateFields() {
  const struct {
    const char* what;
    QString text;
  } fields[] = {{"The log", m_comboLog->currentText()},       {"The source", m_comboSource->currentText()},
                {"The type", m_comboType->currentText()},     {"The description", m_editDescription->text()},
                {"The event id", m_editId->text()},            {"The command", m_editCommand->text()}};
  // Stops at the first text that is too long, so the user gets one message at a time.
  for (const auto& f : fields)
    if (!CheckLength(QString::fromLatin1(f.what), f.text)) return false;
  const QString error = RegexErrorText(FieldText(m_editDescription->text()));
  // An empty description is accepted whatever RegexErrorText says about it.
  if (!FieldText(m_editDescription->text()).empty() && !error.isEmpty()) {
    Refuse(error);
    return false;
  }
  // The spare text is not written for this kind, so without a command the
  // rule would end its section at the next read.
  if (FieldText(m_editCommand->text()).empty()) {
    Refuse(QStringLiteral("Please enter the command to run."));
    return false;
  }
  return true;
}

bool CEventLogCtrlPage::StoreRule(CTriggerRule& rule) {
  CCtrlPage::StoreRule(rule);
  rule.m_strField[0] = FieldText(m_comboLog->currentText());
  rule.m_strField[1] = FieldText(m_comboSource->currentText());
  rule.m_strField[2] = FieldText(m_comboType->currentText());
  rule.m_strField[3] = FieldText(m_editDescription->text());
  rule.m_strField[4] = FieldText(m_editId->text());
  rule.m_strCommand = FieldText(m_editCommand->text());
  // Replaces the whole option word, so a saved rule carries this bit alone.
  rule.m_nOption = kDescriptionRegex;
  rule.m_nKind = KIND_EVENTLOG;
  return true;
}

void CEventLogCtrlPage::OnBrowseCommand() {
  // The present command is passed as the starting point of the dialog; a cancelled dialog returns
  // an empty string and leaves the field as it was.
  const QString chosen = QFileDialog::getOpenFileName(this, QString(), m_editCommand->text());
  if (!chosen.isEmpty()) m_editCommand->setText(chosen);
}

// The settings sheet: tabs, lazy pages, leaving a page, OK and Cancel.
#include "ui/allcontrolssheet.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "ui/advancedctrlpage.h"
#include "ui/eventlogctrlpage.h"
#include "ui/folderctrlpage.h"
#include "ui/genericctrlpage.h"
#include "ui_eventlogpage.h"
#include "ui_folderpage.h"
#include "ui_genericpage.h"

namespace {
const char* const kTabCaptions[kSheetTabCount] = {"WLAN", "USB", "Process", "Folders", "Services", "Event log", "Advanced"};

// The room the largest page form needs, measured on bare copies of the
// forms (no page logic, no name fetches), so that the sheet opens as large
// as it will ever need and showing a tab never makes it grow.
template <typename Form>
QSize FormSize() {
  QWidget probe;
  Form form;
  form.setupUi(&probe);
  return probe.minimumSizeHint();
}
}

CAllControlsSheet::CAllControlsSheet(COrvaneCore* app, const QString& title, QWidget* parent, int selectPage)
    : QDialog(parent), m_pApp(app), m_tabs(new QTabWidget(this)),
      m_buttons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this)) {
  setObjectName(QStringLiteral("AllControlsSheet"));
  setWindowTitle(title);
  setWindowIcon(QApplication::windowIcon());
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  for (const auto& rule : app->m_rules) m_snapshot.emplace_back(rule.get(), *rule);

  // Every tab caption in view: the sheet is as wide as its tab bar.
  m_tabs->setUsesScrollButtons(false);
  m_tabs->tabBar()->setExpanding(false);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_tabs);
  layout->addWidget(m_buttons);
  const QSize pageRoom =
      FormSize<Ui::GenericPage>().expandedTo(FormSize<Ui::FolderPage>()).expandedTo(FormSize<Ui::EventLogPage>());
  for (int tab = 0; tab < kSheetTabCount; ++tab) {
    auto* holder = new QWidget(m_tabs);
    auto* holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    m_holders[static_cast<size_t>(tab)] = holder;
    holder->setMinimumSize(pageRoom);
    m_tabs->addTab(holder, QString::fromLatin1(kTabCaptions[tab]));
  }
  connect(m_buttons, &QDialogButtonBox::accepted, this, &CAllControlsSheet::accept);
  connect(m_buttons, &QDialogButtonBox::rejected, this, &CAllControlsSheet::reject);
  m_nCurrent = selectPage >= 0 && selectPage < kSheetTabCount ? selectPage : 0;
  EnsurePage(m_nCurrent);
  m_tabs->setCurrentIndex(m_nCurrent);
  connect(m_tabs, &QTabWidget::currentChanged, this, [this](int tab) { OnCurrentChanged(tab); });
}

CAllControlsSheet::~CAllControlsSheet() = default;

QWidget* CAllControlsSheet::EnsurePage(int tab) {
  if (tab < 0 || tab >= kSheetTabCount) return nullptr;
  // A reference into m_pages: assigning page below also records it there, so the next call returns
  // the same widget.
  QWidget*& page = m_pages[static_cast<size_t>(tab)];
  if (page) return page;
  QWidget* holder = m_holders[static_cast<size_t>(tab)];
  if (tab == kAdvancedTab) {
    page = new CAdvancedCtrlPage(holder);
  } else {
    const int kind = kTabKinds[static_cast<size_t>(tab)];
    if (kind == KIND_FOLDER) page = new CFolderCtrlPage(m_pApp, holder);
    else if (kind == KIND_EVENTLOG) page = new CEventLogCtrlPage(m_pApp, holder);
    else page = new CGenericCtrlPage(m_pApp, kind, holder);
  }
  holder->layout()->addWidget(page);
  // A page built later may need more room than the sheet was given.
  holder->layout()->activate();
  layout()->invalidate();
  layout()->activate();
  // Grows each dimension separately and never shrinks: 600x400 with a minimum of 650x380 becomes
  // 650x400.
  const QSize need = size().expandedTo(minimumSizeHint());
  if (need != size()) resize(need);
  return page;
}

CCtrlPage* CAllControlsSheet::Page(int tab) {
  if (tab == kAdvancedTab) return nullptr;
  return static_cast<CCtrlPage*>(EnsurePage(tab));
}

CAdvancedCtrlPage* CAllControlsSheet::AdvancedPage() { return static_cast<CAdvancedCtrlPage*>(EnsurePage(kAdvancedTab)); }

void CAllControlsSheet::OnCurrentChanged(int tab) {
  if (m_bReverting) return;
  auto* leaving = m_nCurrent != kAdvancedTab ? static_cast<CCtrlPage*>(BuiltPage(m_nCurrent)) : nullptr;
  if (leaving && leaving->IsEditMode()) {
    // The tab bar has already moved: move it back, then ask; once the rule
    // is saved or its edits discarded, go where the user asked.
    m_bReverting = true;
    m_tabs->setCurrentIndex(m_nCurrent);
    m_bReverting = false;
    if (leaving->OnKillActive()) m_tabs->setCurrentIndex(tab);
    return;
  }
  m_nCurrent = tab;
  EnsurePage(tab);
}

void CAllControlsSheet::accept() {
  // Checking the current page is enough, as no page can be left while it is in edit mode.
  auto* page = m_nCurrent != kAdvancedTab ? static_cast<CCtrlPage*>(BuiltPage(m_nCurrent)) : nullptr;
  if (page && !page->OnKillActive()) return;
  QDialog::accept();
}

void CAllControlsSheet::reject() {
  // Every rule as it was: values back into the same objects (others may
  // hold them), and the rules added meanwhile removed.
  const size_t before = m_snapshot.size();
  for (auto& [rule, copy] : m_snapshot) *rule = copy;
  // Pages append new rules at the end and only mark deleted ones, so cutting the list to its old
  // length removes just the additions.
  if (m_pApp->m_rules.size() > before) m_pApp->m_rules.resize(before);
  QDialog::reject();
}

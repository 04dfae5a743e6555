// CEventLogCtrlPage: the page of event-log rules: the log, the source
// (offered for the chosen log), the type word, the identifier, the
// description as a regular expression, and the command. Each rule is listed
// as a one-line summary of its filters.
#pragma once

#include <memory>
#include <utility>

#include "ui/ctrlpage.h"
#include "ui/namefetcher.h"

namespace Ui {
class EventLogPage;
}
class QComboBox;
class QLineEdit;
class QAbstractButton;

class CEventLogCtrlPage : public CCtrlPage {
 public:
  explicit CEventLogCtrlPage(COrvaneCore* app, QWidget* parent = nullptr);
  ~CEventLogCtrlPage() override;

  void ShowViewMode() override;
  void ShowEditMode() override;
  void ShowRule(const CTriggerRule& rule) override;
  bool StoreRule(CTriggerRule& rule) override;
  QString GetRuleListText(const CTriggerRule& rule) const override;

  bool SourcesArrived() const { return m_bSourcesArrived; }
  // Refills the source list with the sources of the log now shown.
  void RefillSources();
  void OnBrowseCommand();

 protected:
  bool ValidateFields() override;

 private:
  // The source box's hint once the sources are known: none, or that there
  // are none to offer.
  void ShowSourceHint(bool any);
  std::unique_ptr<Ui::EventLogPage> m_ui;
  QComboBox* m_comboLog;
  QComboBox* m_comboSource;
  QComboBox* m_comboType;
  QLineEdit* m_editId;
  QLineEdit* m_editDescription;
  QLineEdit* m_editCommand;
  QAbstractButton* m_btnBrowse;
  std::vector<std::pair<QString, QString>> m_sources;  // (source, log)
  bool m_bSourcesArrived = false;
  CNameFetcher m_fetcher;
};

// The Advanced page.
#include "ui/advancedctrlpage.h"

#include <QLabel>

#include "ui/ctrlpage.h"
#include "ui/hyperlink.h"
#include "ui_advancedpage.h"

CAdvancedCtrlPage::CAdvancedCtrlPage(QWidget* parent) : QWidget(parent), m_ui(std::make_unique<Ui::AdvancedPage>()) {
  m_ui->setupUi(this);
  QString build = QString::fromLatin1(kBuildNumber);
  build.replace(QLatin1Char(','), QLatin1Char('.'));
  findChild<QLabel*>(QStringLiteral("1032"))->setText(QStringLiteral("Orvane build: ") + build);
  // The build line is the program's own numbering; the package's version is
  // the one `Orvane --version` and the package manager show.
  findChild<QLabel*>(QStringLiteral("labelVersion"))->setText(QStringLiteral("Package version: ") + QString::fromLatin1(kPackageVersion));
  m_link = findChild<CHyperLink*>(QStringLiteral("1050"));
  m_link->SetURL(WebSiteAddress());
  m_link->Attach();
}

// Defined here, where Ui::AdvancedPage is complete, as deleting it through m_ui requires.
CAdvancedCtrlPage::~CAdvancedCtrlPage() = default;

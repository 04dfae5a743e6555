// CAdvancedCtrlPage: the last tab of the settings sheet: which build and
// which package version is running, and a link to the web site.
#pragma once

#include <QWidget>

#include <memory>

namespace Ui {
class AdvancedPage;
}
class CHyperLink;

// The build number as the program keeps it ("1,7,188,0").
inline constexpr const char* kBuildNumber = "1,7,188,0";
// The package's version (the project's), as `--version` prints it.
#ifdef ORVANE_VERSION
inline constexpr const char* kPackageVersion = ORVANE_VERSION;
#else
inline constexpr const char* kPackageVersion = "unknown";
#endif

class CAdvancedCtrlPage : public QWidget {
 public:
  explicit CAdvancedCtrlPage(QWidget* parent = nullptr);
  ~CAdvancedCtrlPage() override;
  CHyperLink* Link() const { return m_link; }

 private:
  std::unique_ptr<Ui::AdvancedPage> m_ui;
  CHyperLink* m_link;
};

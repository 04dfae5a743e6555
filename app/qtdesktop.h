// CQtDesktop: the desktop on Qt Widgets, the one implementation of
// CDesktop. The desktop module holds it; a program that embeds the
// application (the tests) links it and hands CreateQtDesktop to the
// application object instead of loading the module.
#pragma once

#include <memory>

#include "app/desktop.h"

class CAllControlsSheet;

class CQtDesktop : public CDesktop {
 public:
  std::unique_ptr<QCoreApplication> CreateApplication(int& argc, char** argv) override;
  bool Adopt(QCoreApplication* app) override;
  bool IsInteractive() const override;
  std::unique_ptr<CTrayIcon> CreateTray(const std::string& tooltip, CommandHandler onCommand) override;
  bool AskToReviewSettings(const std::wstring& text) override;
  bool ShowSettingsSheet(COrvaneCore& core, const CLastUsbEvent& usb) override;
  QWidget* SettingsSheet() const override;
  void RaiseSettingsSheet() override;
  void ViewLogFile(const std::string& path, ProgramStarter start) override;

 private:
  CAllControlsSheet* m_pSheet = nullptr;
};

std::unique_ptr<CDesktop> CreateQtDesktop();

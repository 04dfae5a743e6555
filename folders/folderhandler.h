// CFolderHandler: receives the changes of one folder rule, from the
// directory watcher (main thread) or from the polling thread, and posts each
// one that the rule's operation bits select to the main window as a
// CFolderEvent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "folders/dirwatcher.h"

class COrvaneCore;
class CTriggerRule;
struct CFolderSnapshot;

class CFolderHandler : public CChangeHandler {
 public:
  CFolderHandler(CTriggerRule* rule, COrvaneCore* app, uint32_t startStamp);
  ~CFolderHandler() override;

  void FileAdded(const std::string& path) override;
  void FileRemoved(const std::string& path) override;
  void FileRenamed(const std::string& oldPath, const std::string& newPath) override;
  void FileModified(const std::string& path) override;
  void ReadError(int error, const std::string& dir) override;
  void WatchStarted(int error, const std::string& dir) override;
  void WatchStopped(const std::string& dir) override;

  CTriggerRule* Rule() const { return m_pRule; }

  // Watched rules: the main thread's. Polled rules: the polling thread's
  // while it runs.
  bool m_bActive = false;
  std::unique_ptr<CFolderSnapshot> m_pSnapshot;
  const uint32_t m_dwStartStamp;

 private:
  void Post(int optionBit, const wchar_t* operation, const std::string& file1, const std::string& file2);

  CTriggerRule* const m_pRule;
  COrvaneCore* const m_pApp;
};

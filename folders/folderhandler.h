// CFolderHandler: receives the changes of one folder rule, from the
// directory watcher or from the polling thread. A watched rule's change is
// offered to its manager on the watcher's thread first, which fires it there
// when it may (CFolderMgr::FireOnWatcherThread); any other change that the
// rule's operation bits select goes to the main window as a CFolderEvent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "folders/dirwatcher.h"

class COrvaneCore;
class CFolderMgr;
class CTriggerRule;
struct CFolderSnapshot;

class CFolderHandler : public CChangeHandler {
 public:
  // With a manager, changes of the watcher are offered to it on the
  // watcher's thread.
  CFolderHandler(CTriggerRule* rule, COrvaneCore* app, uint32_t startStamp, CFolderMgr* manager = nullptr);
  ~CFolderHandler() override;

  void FileAdded(const std::string& path) override;
  void FileRemoved(const std::string& path) override;
  void FileRenamed(const std::string& oldPath, const std::string& newPath) override;
  void FileModified(const std::string& path) override;
  void ReadError(int error, const std::string& dir) override;
  void WatchStarted(int error, const std::string& dir) override;
  void WatchStopped(const std::string& dir) override;
  bool TakeOnWatcherThread(int kind, const std::string& path1, const std::string& path2) override;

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
  CFolderMgr* const m_pManager;
};

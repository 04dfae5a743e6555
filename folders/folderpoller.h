// CFolderPoller: the network-volume polling thread. It keeps a snapshot of
// every polled folder, lists the folder again when a change notification
// arrives, and compares the two listings into additions, removals, renames
// and modifications for the rule's handler. inotify never sees changes made
// by another machine on a share, so every registered folder is also listed
// again at every 10-second tick.
//
// The thread owns the handlers' snapshots, active flags and their rules'
// retry fields while it runs; it ends on ShutdownEvent, SettingsChangeEvent
// or PollStopEvent.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

class COrvaneCore;
class CFolderHandler;
class CInotify;

class CFolderPoller {
 public:
  // notifications false: registration makes no inotify watch and changes are
  // found at the ticks only (what a share changed elsewhere looks like).
  CFolderPoller(COrvaneCore* app, std::vector<CFolderHandler*> handlers, bool notifications, int tickMs);
  ~CFolderPoller();
  CFolderPoller(const CFolderPoller&) = delete;
  CFolderPoller& operator=(const CFolderPoller&) = delete;

  bool Start();
  // Waits until the thread has ended (a stop event must be set).
  void Join();
  bool Running() const { return m_thread.joinable(); }
  // Folders whose first listing has been taken (for tests to wait on).
  size_t ListedCount() const { return m_nListed.load(); }

 private:
  struct CSlot {
    CFolderHandler* handler = nullptr;
    std::unique_ptr<CInotify> notify;
    int rootWd = -1;
    bool registered = false;
  };

  void Run();
  bool StopRequested(int timeoutMs);
  // False when a stop event was seen.
  bool RegistrationPass();
  bool Register(CSlot& slot);
  bool Rearm(CSlot& slot);
  void Rescan(CSlot& slot);
  void Unregister(CSlot& slot);
  void WatchSubdirectories(CSlot& slot);

  COrvaneCore* const m_pApp;
  std::vector<CSlot> m_slots;
  const bool m_bNotifications;
  const int m_nTickMs;
  std::atomic<size_t> m_nListed{0};
  std::thread m_thread;
};

// The source contract (tests/wmi/source_contract.h) against the folder
// watcher's worker, on a real folder in a temporary directory. Seen as a
// source, the watcher is started by a watch whose handler takes every
// change on the worker's thread and calls the signal there, and stopped by
// UnwatchAll. It counts as unreachable once its watch has been reported
// lost (the folder manager then tries it again), which the test's thread
// hears by dispatching the watcher's notices as the main window does.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "folders/dirwatcher.h"
#include "tests/folders/tempdir.h"
#include "tests/folders/testcore.h"
#include "tests/wmi/source_contract.h"

namespace {

class CSignalHandler : public CChangeHandler {
 public:
  ~CSignalHandler() override { DetachFromWatcher(); }
  bool TakeOnWatcherThread(int, const std::string&, const std::string&) override {
    std::function<void()> signal;
    {
      std::lock_guard<std::mutex> g(m_lock);
      signal = m_signal;
    }
    if (signal) {
      t_inside = true;
      signal();
      t_inside = false;
    }
    return true;
  }
  // On the worker's thread, inside the signal.
  static bool Inside() { return t_inside; }
  void ReadError(int, const std::string&) override { m_bLost = true; }
  // While the watcher holds no watch of this handler, or inside the signal.
  void SetSignal(std::function<void()> signal) {
    std::lock_guard<std::mutex> g(m_lock);
    m_signal = std::move(signal);
  }
  std::atomic<bool> m_bLost{false};

 private:
  static thread_local bool t_inside;
  std::mutex m_lock;
  std::function<void()> m_signal;
};

// Its own adapter for the suite.
thread_local bool CSignalHandler::t_inside = false;

class CFolderSource : public CWmiProvider {
 public:
  CWmiProvider& Provider() { return *this; }
  std::wstring Class() const { return L"Folder_Change"; }
  std::vector<CWmiClassInfo> Classes() const override { return {{L"Folder_Change", {L"Path"}}}; }
  bool Enumerate(const std::wstring&, std::vector<CWmiObjectRef>& out) override {
    out.clear();
    return true;
  }
  bool Reachable(const std::wstring&) override {
    m_core.PumpFor(1);
    return !m_handler.m_bLost;
  }
  void SetChangeSignal(std::function<void()> signal) override {
    // Inside the signal a start replaces it, and the watch goes on.
    if (signal && CSignalHandler::Inside()) {
      m_handler.SetSignal(std::move(signal));
      return;
    }
    // Elsewhere the old signal is replaced only once the watcher has let go
    // of it.
    m_watcher.UnwatchAll();
    if (!signal) {
      m_handler.m_bLost = false;
      return;
    }
    m_handler.SetSignal(std::move(signal));
    EXPECT_EQ(m_watcher.Watch(m_dir.Path(), FILE_NOTIFY_CHANGE_FILE_NAME, &m_handler, false), 0);
  }

  void Provoke() { CTempDir::Write(m_dir / ("f" + std::to_string(m_nFiles++))); }
  void BreakPoll() { m_watcher.BreakWorkerForTests(); }

 private:
  CTempDir m_dir;
  CTestCore m_core;
  CSignalHandler m_handler;
  CDirWatcher m_watcher{&m_core};  // goes first: it still holds the handler
  int m_nFiles = 0;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Folder, SourceContract, CFolderSource);

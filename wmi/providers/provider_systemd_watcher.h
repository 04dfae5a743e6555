// CSystemdWatcher: what tells one systemd manager's source that its units
// may have changed. While a signal is wanted it holds a connection of its own
// to the manager's bus that called Subscribe, on a CSourceWorker thread, and
// raises the signal on PropertiesChanged of a service unit, UnitNew,
// UnitRemoved, UnitFilesChanged and Reloading, after telling its listener
// which unit it was about. When the bus goes away it retries every few
// seconds and, once back, tells that everything may have changed.
//
// Also the bus names and the connection both halves of the source use.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <functional>
#include <string>

#include "wmi/sourceworker.h"

inline constexpr char kSystemdDest[] = "org.freedesktop.systemd1";
inline constexpr char kSystemdManagerPath[] = "/org/freedesktop/systemd1";
inline constexpr char kSystemdManagerIface[] = "org.freedesktop.systemd1.Manager";
inline constexpr char kSystemdUnitIface[] = "org.freedesktop.systemd1.Unit";
inline constexpr char kSystemdServiceIface[] = "org.freedesktop.systemd1.Service";

// A connection to the system's bus or the user's, whose calls a manager
// that does not answer ends in time; null when there is none.
sd_bus* OpenManagerBus(bool userBus);

class CSystemdWatcher {
 public:
  // Told on the watcher's thread, before the signal is raised: a unit (by
  // name; empty for none in particular) or the unit files changed; or,
  // once the bus is back, anything may have.
  struct CListener {
    std::function<void(const std::string& unitName, bool unitFiles)> changed;
    std::function<void()> allChanged;
  };

  CSystemdWatcher(bool userBus, CListener listener);
  CSystemdWatcher(const CSystemdWatcher&) = delete;
  CSystemdWatcher& operator=(const CSystemdWatcher&) = delete;

  // Started with a signal, stopped by none (CSourceWorker's rule).
  void SetChangeSignal(std::function<void()> signal) { m_worker.SetChangeSignal(std::move(signal)); }
  bool Running() const { return m_worker.Running(); }
  bool Ended() const { return m_worker.Ended(); }
  void BreakPollForTests() { m_worker.BreakPollForTests(); }
  bool OnWatcherThread() const { return m_worker.OnWorkerThread(); }
  void StopSoon() { m_worker.StopSoon(); }

 private:
  static int OnPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int OnUnitNewOrRemoved(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int OnOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int OnUnitFilesChanged(sd_bus_message* m, void* userdata, sd_bus_error*);
  bool Open();
  void Close();
  void Run(CSourceWorker& worker);

  const bool m_bUserBus;
  const CListener m_listener;
  // The watcher thread only:
  sd_bus* m_pBus = nullptr;
  std::atomic<bool> m_bRaise{false};
  std::atomic<bool> m_bReopen{false};
  // Last: it stops before what its loop uses goes.
  CSourceWorker m_worker{"systemd-watch", [this](CSourceWorker& w) { Run(w); }};
};

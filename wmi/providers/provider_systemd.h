// CSystemdProvider: `Win32_Service` from systemd's manager on the system
// bus. The instances are the units of type service: the loaded ones from one
// ListUnits call per snapshot, then the installed ones that are not loaded
// from ListUnitFiles (a stopped, never-started service is still a service).
// ListUnits carries every unit's state; the properties it lacks (MainPID,
// ExecMainStatus, ExecStart, User, CanStop) are fetched only for a unit that
// is new, whose ListUnits line changed, or that systemd said had changed, so
// a snapshot of an unchanged machine costs two calls.
//
// The change signal: while a subscription exists a worker thread holds a
// connection of its own that called Subscribe, and raises the signal on
// PropertiesChanged of a service unit, UnitNew, UnitRemoved,
// UnitFilesChanged and Reloading. When the bus goes away the worker retries
// every few seconds and raises the signal once it is back; enumerations fail
// meanwhile (the layer keeps its last snapshot).
//
// The translators take values, not the bus, so they are tested on their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "wmi/provider.h"

struct sd_bus;

// One unit as the bus describes it: the ListUnits line (or the unit file
// alone for a unit that is not loaded) and the detailed properties.
struct CUnitProperties {
  std::string name;  // "cron.service"
  std::string description;
  std::string loadState;    // "loaded", "not-found", "masked", ...; empty when not loaded
  std::string activeState;  // "active", "inactive", "failed", "activating", ...
  std::string subState;
  std::string unitFileState;  // "enabled", "disabled", "static", ...; empty when unknown
  bool haveDetails = false;   // the fields below were read
  bool canStop = false;
  uint32_t mainPid = 0;
  int32_t execMainStatus = 0;
  std::vector<std::string> execStart;  // argv of the first ExecStart line
  std::string user;
};

// The unit name of a unit object path ("/org/freedesktop/systemd1/unit/...",
// its label in systemd's bus escaping), empty for any other path.
std::string UnitNameFromPath(std::string_view path);
// True for "x.service" and instances "x@y.service", false for templates
// ("x@.service") and other unit types.
bool IsServiceUnitName(std::string_view name);

// Win32_Service state texts and start modes.
std::wstring ServiceStateText(std::string_view activeState);
std::wstring StartModeText(std::string_view unitFileState);

// The Win32_Service instance of a unit; false for a unit that is not a
// service instance or does not exist (LoadState "not-found").
bool ServiceFromUnitProperties(const CUnitProperties& unit, const std::wstring& systemName, CWmiObject& out);

class CSystemdProvider : public CWmiProvider {
 public:
  CSystemdProvider();
  ~CSystemdProvider() override;

  std::vector<CWmiClassInfo> Classes() const override;
  bool Enumerate(const std::wstring& className, std::vector<CWmiObjectRef>& out) override;
  bool Reachable(const std::wstring& className) override;
  void SetChangeSignal(std::function<void()> signal) override;

  // For tests and benchmarks: bus calls made so far.
  int CallCount() const;

 private:
  struct Cached {
    CUnitProperties unit;
    CWmiObjectRef object;
  };
  class CWatcher;

  // m_lock held.
  bool EnsureBus();
  void DropBus();
  bool ListUnits(std::vector<CUnitProperties>& out, std::vector<std::string>& paths);
  bool ListUnitFiles(std::vector<std::pair<std::string, std::string>>& out);
  // False when the connection broke (and was dropped).
  bool FetchDetails(std::vector<CUnitProperties*>& units, const std::vector<std::string>& paths);

  // Called by the watcher: a unit (or, with an empty name, everything) may
  // have changed.
  void MarkChanged(const std::string& unitName, bool unitFiles);
  void MarkAllChanged();

  const std::wstring m_systemName;
  mutable std::mutex m_lock;  // everything below
  sd_bus* m_pBus = nullptr;   // the calling connection
  int m_nCalls = 0;
  std::unordered_map<std::string, Cached> m_cache;  // by unit name
  std::unordered_set<std::string> m_changed;        // named by a signal since the last snapshot
  std::vector<std::pair<std::string, std::string>> m_unitFiles;
  bool m_bUnitFilesKnown = false;
  std::mutex m_watchLock;  // m_pWatcher; taken before m_lock, never inside it
  std::unique_ptr<CWatcher> m_pWatcher;
};

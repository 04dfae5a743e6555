// CSystemdProvider: `Win32_Service` from systemd's managers: the system's on
// the system bus and, for an ordinary user's instance, the user's own on the
// user bus (sd_bus_open_user: DBUS_SESSION_BUS_ADDRESS, else
// $XDG_RUNTIME_DIR/bus). Each manager is one source of its own; the class's
// instances are the system's followed by the user's. A unit's ServiceManager
// ("system" or "user") is part of its key, so a user unit and a system unit
// of the same name are two instances; Name stays the unit's name.
//
// Per source, the instances are the units of type service: the loaded ones
// from one ListUnits call per snapshot, then the installed ones that are not
// loaded from ListUnitFiles (a stopped, never-started service is still a
// service). ListUnits carries every unit's state; the properties it lacks
// (MainPID, ExecMainStatus, ExecStart, User, CanStop) are fetched only for a
// unit that is new, whose ListUnits line changed, or that systemd said had
// changed, so a snapshot of an unchanged manager costs two calls.
//
// The change signal: while a subscription exists a worker thread per source
// holds a connection of its own that called Subscribe, and raises the signal
// on PropertiesChanged of a service unit, UnitNew, UnitRemoved,
// UnitFilesChanged and Reloading. When the bus goes away the worker retries
// every few seconds and raises the signal once it is back; meanwhile that
// source's part of a snapshot is its last one read (the layer keeps its last
// snapshot when no source can be read).
//
// A user manager that is not there when first asked for (no user bus, or no
// systemd on it) is left out for the run, said once in the log.
//
// The translators take values, not the bus, so they are tested on their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wmi/provider.h"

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

// Which manager a unit belongs to. A user unit runs as the manager's user
// unless it names another.
struct CUnitManager {
  bool user = false;
  std::wstring userName;  // the user manager's user
};
// The ServiceManager property's texts.
inline constexpr wchar_t kSystemManagerText[] = L"system";
inline constexpr wchar_t kUserManagerText[] = L"user";

// The Win32_Service instance of a unit; false for a unit that is not a
// service instance or does not exist (LoadState "not-found").
bool ServiceFromUnitProperties(const CUnitProperties& unit, const std::wstring& systemName, CWmiObject& out,
                               const CUnitManager& manager = {});

class CSystemdProvider : public CWmiProvider {
 public:
  // The system manager alone (root's instance, the service host).
  CSystemdProvider();
  // The system manager and the user's own, whose user is userName.
  explicit CSystemdProvider(std::wstring userName);
  ~CSystemdProvider() override;

  std::vector<CWmiClassInfo> Classes() const override;
  bool Enumerate(const std::wstring& className, std::vector<CWmiObjectRef>& out) override;
  bool Reachable(const std::wstring& className) override;
  void SetChangeSignal(std::function<void()> signal) override;

  // For tests and benchmarks: bus calls made so far.
  int CallCount() const;

 private:
  class CSource;
  std::vector<std::unique_ptr<CSource>> m_sources;  // the system's first
};

// systemd's units as `Win32_Service` instances: the translators of the
// systemd source (provider_systemd.h). The bus replies the source receives
// are read into CUnitProperties here, and a unit's properties become its
// instance; they take messages and values, never a connection, so they are
// tested and fuzzed on their own (tests/wmi/systemd_test.cpp,
// tests/fuzz/systemdunit_fuzz.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wmi/wmiobject.h"

struct sd_bus_message;

inline constexpr wchar_t kServiceClass[] = L"Win32_Service";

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

// The replies of the bus calls a snapshot makes, read into units. False
// when a reply is malformed.
// Manager.ListUnits: the loaded service units that exist, with their paths.
bool ReadListUnitsReply(sd_bus_message* reply, std::vector<CUnitProperties>& out, std::vector<std::string>& paths);
// Manager.ListUnitFiles: (file name, state) of every unit file.
bool ReadListUnitFilesReply(sd_bus_message* reply, std::vector<std::pair<std::string, std::string>>& out);
// Properties.GetAll of the Service interface: MainPID, ExecMainStatus, User
// and the first ExecStart line's argv; the rest is skipped.
bool ReadServiceProperties(sd_bus_message* reply, CUnitProperties& unit);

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
// The change signal: while a subscription exists a watcher per source
// (provider_systemd_watcher.h, a CSourceWorker thread) holds a connection of
// its own that called Subscribe, and raises the signal on PropertiesChanged
// of a service unit, UnitNew, UnitRemoved, UnitFilesChanged and Reloading.
// When the bus goes away the watcher retries every few seconds and raises the
// signal once it is back; meanwhile that source's part of a snapshot is its
// last one read (the layer keeps its last snapshot when no source can be
// read).
//
// A user manager that is not there when first asked for (no user bus, or no
// systemd on it) is left out for the run, said once in the log.
//
// The translators (bus replies and unit properties to instances) are in
// provider_systemd_translate.h, fuzzed and tested without a bus.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wmi/provider.h"
#include "wmi/providers/provider_systemd_translate.h"

class CSystemdProvider : public CWmiProvider {
 public:
  // The system manager alone (root's instance, the service host).
  CSystemdProvider();
  // The system manager and the user's own, whose user is userName.
  explicit CSystemdProvider(std::wstring userName);
  ~CSystemdProvider() override;

  std::vector<CWmiClassInfo> Classes() const override;
  bool Enumerate(const std::wstring& className, std::vector<CWmiObjectRef>& out) override;
  // False also once a watcher's thread has ended on its own, until the
  // signal is cleared.
  bool Reachable(const std::wstring& className) override;
  // Starts each manager's watcher; an empty one stops them, returning once
  // their last signal calls have finished and their threads have ended
  // (from inside the signal, on a watcher's thread: without waiting for
  // any, since both may be in there clearing it).
  void SetChangeSignal(std::function<void()> signal) override;

  // For tests and benchmarks: bus calls made so far.
  int CallCount() const;
  // Tests: every watcher's next poll fails as a broken descriptor would,
  // and its thread ends.
  void BreakPollForTests();

 private:
  class CSource;
  std::vector<std::unique_ptr<CSource>> m_sources;  // the system's first
};

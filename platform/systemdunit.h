// Starting a systemd unit over D-Bus (sd-bus): the user's service manager on
// the session bus for an ordinary user, the system manager for root. The
// bus addresses come from the usual variables, so tests can point both at a
// private bus.
#pragma once

#include <string>

// org.freedesktop.systemd1.Manager.StartUnit(unit, "replace"). True when the
// manager accepted the job; the error text (bus or manager) otherwise.
bool StartSystemdUnit(const std::string& unit, std::string* error = nullptr);

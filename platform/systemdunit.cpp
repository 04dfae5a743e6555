// StartUnit through sd-bus, one short-lived connection per call: commands
// are rare, and a connection kept open would have to survive bus restarts.
#include "platform/systemdunit.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>

namespace {

// The call blocks the main thread; a manager that does not answer within
// this long is taken as a failure.
constexpr uint64_t kCallTimeoutUsec = 5'000'000;

}  // namespace

bool StartSystemdUnit(const std::string& unit, std::string* error) {
  sd_bus* bus = nullptr;
  const int r = geteuid() == 0 ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
  if (r < 0) {
    if (error) *error = "cannot connect to the bus";
    return false;
  }
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  bool ok = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                           "org.freedesktop.systemd1.Manager", "StartUnit") >= 0 &&
            sd_bus_message_append(call, "ss", unit.c_str(), "replace") >= 0;
  if (ok) {
    ok = sd_bus_call(bus, call, kCallTimeoutUsec, &err, &reply) >= 0;
    if (!ok && error) *error = err.message ? err.message : (err.name ? err.name : "call failed");
  } else if (error) {
    *error = "cannot build the call";
  }
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return ok;
}

// The systemd watcher's subscribed connection and its loop.
#include "wmi/providers/provider_systemd_watcher.h"

#include <poll.h>

#include <cstring>
#include <vector>

#include "platform/wakeup.h"
#include "wmi/providers/provider_systemd_translate.h"

namespace {

// A manager that does not answer within this long is taken as gone; the
// event thread must never hang on it.
constexpr uint64_t kCallTimeoutUsec = 5'000'000;
// How often the watcher tries again while the bus or systemd is away.
constexpr int kRetryMs = 3000;

}  // namespace

sd_bus* OpenManagerBus(bool userBus) {
  sd_bus* bus = nullptr;
  if ((userBus ? sd_bus_open_user(&bus) : sd_bus_open_system(&bus)) < 0) return nullptr;
  sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
  return bus;
}

CSystemdWatcher::CSystemdWatcher(bool userBus, CListener listener)
    : m_bUserBus(userBus), m_listener(std::move(listener)) {}

int CSystemdWatcher::OnPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<CSystemdWatcher*>(userdata);
  const char* iface = nullptr;
  if (sd_bus_message_read(m, "s", &iface) < 0 || !iface) return 0;
  if (strcmp(iface, kSystemdUnitIface) != 0 && strcmp(iface, kSystemdServiceIface) != 0) return 0;
  const char* path = sd_bus_message_get_path(m);
  const std::string name = UnitNameFromPath(path ? path : "");
  if (!IsServiceUnitName(name)) return 0;
  self->m_listener.changed(name, false);
  self->m_bRaise = true;
  return 0;
}

int CSystemdWatcher::OnUnitNewOrRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<CSystemdWatcher*>(userdata);
  const char* name = nullptr;
  if (sd_bus_message_read(m, "s", &name) < 0 || !name || !IsServiceUnitName(name)) return 0;
  self->m_listener.changed(name, false);
  self->m_bRaise = true;
  return 0;
}

int CSystemdWatcher::OnOwnerChanged(sd_bus_message*, void* userdata, sd_bus_error*) {
  // systemd restarted (or went): its subscription went with it.
  static_cast<CSystemdWatcher*>(userdata)->m_bReopen = true;
  return 0;
}

int CSystemdWatcher::OnUnitFilesChanged(sd_bus_message*, void* userdata, sd_bus_error*) {
  auto* self = static_cast<CSystemdWatcher*>(userdata);
  self->m_listener.changed({}, true);
  self->m_bRaise = true;
  return 0;
}

bool CSystemdWatcher::Open() {
  m_pBus = OpenManagerBus(m_bUserBus);
  if (!m_pBus) return false;
  const bool matched =
      sd_bus_add_match(m_pBus, nullptr,
                       "type='signal',sender='org.freedesktop.systemd1',interface='org.freedesktop.DBus.Properties',"
                       "member='PropertiesChanged',path_namespace='/org/freedesktop/systemd1/unit'",
                       OnPropertiesChanged, this) >= 0 &&
      sd_bus_match_signal(m_pBus, nullptr, kSystemdDest, kSystemdManagerPath, kSystemdManagerIface, "UnitNew", OnUnitNewOrRemoved,
                          this) >= 0 &&
      sd_bus_match_signal(m_pBus, nullptr, kSystemdDest, kSystemdManagerPath, kSystemdManagerIface, "UnitRemoved",
                          OnUnitNewOrRemoved, this) >= 0 &&
      sd_bus_match_signal(m_pBus, nullptr, kSystemdDest, kSystemdManagerPath, kSystemdManagerIface, "UnitFilesChanged",
                          OnUnitFilesChanged, this) >= 0 &&
      sd_bus_match_signal(m_pBus, nullptr, kSystemdDest, kSystemdManagerPath, kSystemdManagerIface, "Reloading", OnUnitFilesChanged,
                          this) >= 0 &&
      sd_bus_add_match(m_pBus, nullptr,
                       "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                       "member='NameOwnerChanged',arg0='org.freedesktop.systemd1'",
                       OnOwnerChanged, this) >= 0;
  // systemd sends unit signals only to connections that subscribed.
  sd_bus_error err = SD_BUS_ERROR_NULL;
  const bool subscribed =
      matched && sd_bus_call_method(m_pBus, kSystemdDest, kSystemdManagerPath, kSystemdManagerIface, "Subscribe", &err, nullptr, "") >= 0;
  sd_bus_error_free(&err);
  if (!subscribed) Close();
  return subscribed;
}

void CSystemdWatcher::Close() {
  if (m_pBus) sd_bus_flush_close_unref(m_pBus);
  m_pBus = nullptr;
}

void CSystemdWatcher::Run(CSourceWorker& worker) {
  m_bRaise = false;
  m_bReopen = false;
  bool first = true;
  std::vector<char> ready;
  while (!worker.Stopping()) {
    if (!m_pBus) {
      const bool opened = Open();
      // What changed while the bus was away is found by comparing now,
      // with every unit read afresh. (The first connection needs none:
      // the subscription's baseline is being taken.)
      if (opened && !first) {
        m_listener.allChanged();
        worker.Raise();
      }
      first = false;
      if (!opened) {
        worker.Poll({}, kRetryMs, ready);
        continue;
      }
    }
    const int r = sd_bus_process(m_pBus, nullptr);
    if (r < 0) {
      Close();  // the bus went away: retry
      continue;
    }
    if (m_bReopen.exchange(false)) {
      Close();
      continue;
    }
    if (r > 0) continue;
    if (m_bRaise.exchange(false)) worker.Raise();
    // sd-bus says what to wait for: output it still has to write, and the
    // deadline of a call or of the authentication under way.
    const int events = sd_bus_get_events(m_pBus);
    uint64_t deadline = UINT64_MAX;
    if (events < 0 || sd_bus_get_timeout(m_pBus, &deadline) < 0) {
      Close();
      continue;
    }
    worker.Poll({{sd_bus_get_fd(m_pBus), static_cast<short>(events)}}, MillisecondsUntilMonotonicUsec(deadline),
                ready);
  }
  Close();
}

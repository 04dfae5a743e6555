// Shared by the service tests: a private bus with our systemd1 mock on it,
// the mock's test methods, and its call log. A mock on a bus of the Session
// role stands for the user's own service manager.
#pragma once

#include <systemd/sd-bus.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "privatebus.h"

class CSystemdMock {
 public:
  explicit CSystemdMock(CPrivateBus::Role role = CPrivateBus::Role::Both)
      : m_bus(std::make_unique<CPrivateBus>(role)) {}

  // Starts (or, after a bus restart, starts again) the mock.
  bool Start() {
    m_log = m_bus->Dir() + "/systemd" + std::to_string(++m_nStarts) + ".log";
    std::vector<std::string> args = {"--template", ORVANE_FIXTURES_DIR "/systemd1.py"};
    if (m_bus->BusRole() == CPrivateBus::Role::Session) args.push_back("--session");
    return m_bus->Ok() && m_bus->StartMock("org.freedesktop.systemd1", std::move(args), m_log);
  }
  CPrivateBus& Bus() { return *m_bus; }

  // A method of the mock interface, with sd-bus argument types.
  template <typename... Args>
  bool Call(const char* method, const char* types, Args... args) {
    sd_bus* bus = m_bus->Connect();
    if (!bus) return false;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                     "org.freedesktop.DBus.Mock", method, &err, nullptr, types, args...);
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(bus);
    return r >= 0;
  }
  bool AddService(const std::string& name, const std::string& description, const char* active, uint32_t pid,
                  const char* fileState = "enabled") {
    return Call("AddService", "sssus", name.c_str(), description.c_str(), active, pid, fileState);
  }
  bool SetState(const std::string& name, const char* active, uint32_t pid) {
    return Call("SetServiceState", "ssu", name.c_str(), active, pid);
  }

  // Calls of a Manager method in the mock's log (a line starts with the
  // time, then the method name).
  int Calls(const std::string& method) const {
    std::ifstream f(m_log);
    std::string line;
    int n = 0;
    while (std::getline(f, line))
      if (line.find(" " + method + " ") != std::string::npos ||
          (line.size() > method.size() && line.compare(line.size() - method.size() - 1, std::string::npos, " " + method) == 0))
        ++n;
    return n;
  }

 private:
  std::unique_ptr<CPrivateBus> m_bus;
  std::string m_log;
  int m_nStarts = 0;
};

// The system's manager on one private bus and the user's own on another
// (the user bus).
struct CSystemdManagers {
  CSystemdMock system{CPrivateBus::Role::System};
  CSystemdMock user{CPrivateBus::Role::Session};
  bool Start() { return system.Start() && user.Start(); }
};

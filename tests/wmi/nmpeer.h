// CNmPeer: NetworkManager for a test, as dbusmock's networkmanager template
// on a private bus, with what the template lacks (a device's
// ActiveAccessPoint, access points with SSIDs of any bytes) added through
// the mock's AddProperty and Properties.Set. Join() follows the order of a
// real join: PREPARE with the new access point first, ACTIVATED only once a
// reader has seen the device in between and a while has passed
// (NetworkManager takes about a second there).
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "privatebus.h"

class CNmPeer {
 public:
  static constexpr uint32_t kUnavailable = 20;
  static constexpr uint32_t kDisconnected = 30;
  static constexpr uint32_t kPrepare = 40;
  static constexpr uint32_t kActivated = 100;
  // NetworkManager needs about a second from PREPARE to ACTIVATED.
  static constexpr std::chrono::milliseconds kPrepareDwell{300};
  static constexpr const char* kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
  static constexpr const char* kDevice = "org.freedesktop.NetworkManager.Device";

  // Starts the bus; the mock only with Start(), so a test can run without
  // NetworkManager on the bus.
  CNmPeer() : m_bus(std::make_unique<CPrivateBus>()) {}
  ~CNmPeer() {
    if (m_conn) sd_bus_flush_close_unref(m_conn);
  }

  bool Start() {
    m_log = m_bus->Dir() + "/nm.log";
    if (!m_bus->Ok() || !m_bus->StartMock("org.freedesktop.NetworkManager", {"--template", "networkmanager"}, m_log))
      return false;
    m_conn = m_bus->Connect();
    return m_conn != nullptr;
  }
  CPrivateBus& Bus() { return *m_bus; }

  // A Wi-Fi device (object path returned) with no active access point.
  std::string AddWifiDevice(const std::string& name, const std::string& iface, uint32_t state) {
    sd_bus_message* reply = nullptr;
    std::string path;
    if (Call("/org/freedesktop", "org.freedesktop.DBus.Mock", "AddWiFiDevice", &reply, "ssi", name.c_str(),
             iface.c_str(), int(state))) {
      const char* p = nullptr;
      if (sd_bus_message_read(reply, "s", &p) >= 0 && p) path = p;
    }
    sd_bus_message_unref(reply);
    if (path.empty() || !Call(path, "org.freedesktop.DBus.Mock", "AddProperty", nullptr, "ssv", kWireless,
                              "ActiveAccessPoint", "o", "/"))
      return {};
    return path;
  }
  // An access point in range of the device whose Ssid is these bytes.
  std::string AddAccessPoint(const std::string& device, const std::string& name, const std::string& ssid) {
    sd_bus_message* reply = nullptr;
    std::string path;
    if (Call("/org/freedesktop", "org.freedesktop.DBus.Mock", "AddAccessPoint", &reply, "ssssuuuyu", device.c_str(),
             name.c_str(), "placeholder", "00:11:22:33:44:55", 2u, 2412u, 54000u, uint8_t(80), 0u)) {
      const char* p = nullptr;
      if (sd_bus_message_read(reply, "s", &p) >= 0 && p) path = p;
    }
    sd_bus_message_unref(reply);
    if (path.empty() || !SetSsid(path, ssid)) return {};
    return path;
  }
  bool SetSsid(const std::string& ap, const std::string& ssid) {
    sd_bus_message* m = nullptr;
    bool ok = sd_bus_message_new_method_call(m_conn, &m, "org.freedesktop.NetworkManager", ap.c_str(),
                                             "org.freedesktop.DBus.Properties", "Set") >= 0 &&
              sd_bus_message_append(m, "ss", "org.freedesktop.NetworkManager.AccessPoint", "Ssid") >= 0 &&
              sd_bus_message_open_container(m, 'v', "ay") >= 0 &&
              sd_bus_message_append_array(m, 'y', ssid.data(), ssid.size()) >= 0 &&
              sd_bus_message_close_container(m) >= 0;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    ok = ok && sd_bus_call(m_conn, m, 0, &err, nullptr) >= 0;
    sd_bus_error_free(&err);
    sd_bus_message_unref(m);
    return ok;
  }
  bool SetActiveAccessPoint(const std::string& device, const std::string& ap) {
    return Call(device, "org.freedesktop.DBus.Properties", "Set", nullptr, "ssv", kWireless, "ActiveAccessPoint", "o",
                ap.empty() ? "/" : ap.c_str());
  }
  bool SetState(const std::string& device, uint32_t state) {
    return Call(device, "org.freedesktop.DBus.Properties", "Set", nullptr, "ssv", kDevice, "State", "u", state);
  }

  // How often the device's state has been read so far.
  int StateReads(const std::string& device) const {
    std::ifstream in(m_log);
    // A read of the one property, or of all of the device's.
    const std::string one = "Get " + device + " " + kDevice + ".State";
    const std::string all = "GetAll " + device + " " + kDevice;
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(all);
      if (line.find(one) != std::string::npos ||
          (at != std::string::npos && (at + all.size() == line.size() || line[at + all.size()] == ' ')))
        ++n;
    }
    return n;
  }
  // Waits until the state has been read more than `reads` times.
  bool WaitForStateRead(const std::string& device, int reads, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (StateReads(device) <= reads) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (m_whileWaiting) m_whileWaiting();
      else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // In-process readers hear the bus on the test's own thread: it runs this
  // (pumping its events) while the peer waits.
  void WhileWaiting(std::function<void()> pump) { m_whileWaiting = std::move(pump); }

  // A join as NetworkManager makes it: the access point and PREPARE, and,
  // once a reader has seen that, ACTIVATED.
  bool Join(const std::string& device, const std::string& ap) {
    if (!SetState(device, kPrepare) || !SetActiveAccessPoint(device, ap)) return false;
    // Every read from here on sees PREPARE with the new access point.
    if (!WaitForStateRead(device, StateReads(device), std::chrono::seconds(15))) return false;
    // The device stays there for a while, as NetworkManager's does: a reader
    // that took PREPARE for a join would act on it now. Nothing waits for a
    // result here; the dwell only gives a wrong reading its chance to show.
    const auto end = std::chrono::steady_clock::now() + kPrepareDwell;
    while (std::chrono::steady_clock::now() < end) {
      if (m_whileWaiting) m_whileWaiting();
      else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return SetState(device, kActivated);
  }
  // The radio switched off: no access point, device unavailable.
  bool SwitchOff(const std::string& device) {
    return SetActiveAccessPoint(device, "") && SetState(device, kUnavailable);
  }

 private:
  template <typename... Args>
  bool Call(const std::string& path, const char* iface, const char* method, sd_bus_message** reply,
            const char* types, Args... args) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(m_conn, "org.freedesktop.NetworkManager", path.c_str(), iface, method, &err,
                                     reply, types, args...);
    sd_bus_error_free(&err);
    return r >= 0;
  }

  std::unique_ptr<CPrivateBus> m_bus;
  std::string m_log;
  sd_bus* m_conn = nullptr;
  std::function<void()> m_whileWaiting;
};

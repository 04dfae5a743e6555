// CSysfsUsbProvider: `Win32_PnPEntity` and `Win32_USBControllerDevice` from
// the USB devices in sysfs (ROOT/bus/usb/devices). An entry is a device when
// it has an idVendor file; interfaces ("1-1:1.0") have none. Hubs and root
// hubs are devices like any other.
//
// `DeviceID` is "USB\VID_%04X&PID_%04X\" followed by the serial number, or by
// the sysfs port name when the device has no serial fit for an id, or when
// a device of the same make with the same serial was there first.
// `Description` is the device's own product string, else the name the
// machine's USB id database gives (the hardware database of libudev, then
// usb.ids), else "USB Device". The association's `Dependent` is the object
// path of the entity, with the backslashes of the id doubled.
//
// Change signal: the kernel's uevent netlink socket, read by the source's
// thread (CSourceWorker) while a subscription exists. A uevent only says
// "look now"; what is reported always comes from sysfs. Where the socket
// cannot be opened the subscriptions poll at their WITHIN interval. A socket
// that fails while it is read ends the thread: the source then reports
// itself unreachable until its signal is cleared, and opens a new socket
// when it is started again.
//
// The translators (provider_sysfs_translate.h) take bytes, so captured
// sysfs files are fixtures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "wmi/provider.h"
#include "wmi/providers/provider_sysfs_translate.h"
#include "wmi/sourceworker.h"

class CSysfsUsbProvider : public CWmiProvider {
 public:
  // `sysRoot` is where sysfs is mounted ("/sys", or a copied or built tree);
  // `usbIdFiles` are the usb.ids files to try, in order; `useHwdb` lets the
  // hardware database of libudev name products first.
  explicit CSysfsUsbProvider(std::string sysRoot = "/sys", std::vector<std::string> usbIdFiles = DefaultUsbIdFiles(),
                             bool useHwdb = true);
  ~CSysfsUsbProvider() override;

  static std::vector<std::string> DefaultUsbIdFiles();

  std::vector<CWmiClassInfo> Classes() const override;
  bool Enumerate(const std::wstring& className, std::vector<CWmiObjectRef>& out) override;
  // False once the uevent monitor's socket failed, until the signal is
  // cleared.
  bool Reachable(const std::wstring& className) override;
  void SetChangeSignal(std::function<void()> signal) override;

  // True while the uevent socket is open and read (tests, the log).
  bool HasChangeMonitor() const;
  // Tests: the monitor's next wait fails as a broken socket's would.
  void BreakMonitorForTests() { m_monitor.BreakPollForTests(); }

 private:
  bool ReadEntities(std::vector<CWmiObjectRef>& entities, std::vector<int>& buses);
  std::wstring LookupName(uint16_t vendor, uint16_t product);
  // Stops the monitor (from outside its thread) and closes its socket;
  // m_monitorLock held.
  void StopMonitor();
  void RunMonitor(CSourceWorker& worker);

  std::string m_devicesDir;
  std::vector<std::string> m_usbIdFiles;
  bool m_bUseHwdb;
  std::wstring m_host;

  std::mutex m_namesLock;  // everything up to m_bIdsLoaded
  std::unordered_map<uint32_t, std::wstring> m_names;  // looked-up names by vendor:product
  struct CHwdb;
  std::unique_ptr<CHwdb> m_pHwdb;
  bool m_bHwdbTried = false;
  CUsbIdDatabase m_ids;
  bool m_bIdsLoaded = false;

  // The instance of every folder of the last snapshot (null for an
  // interface), reused while the folder is unchanged.
  struct CCachedDevice {
    uint64_t dev = 0, ino = 0;
    int64_t ctimeNs = 0;
    CWmiObjectRef entity;
  };
  std::mutex m_cacheLock;  // m_devices
  std::unordered_map<std::string, CCachedDevice> m_devices;

  // Starting and stopping the monitor. The socket is opened before its
  // thread starts and closed after it has ended, so the thread reads it
  // without a lock.
  mutable std::mutex m_monitorLock;
  int m_socket = -1;
  CSourceWorker m_monitor{"wmi-uevents", [this](CSourceWorker& w) { RunMonitor(w); }};
};

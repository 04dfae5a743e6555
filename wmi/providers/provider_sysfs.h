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
// Change signal: the kernel's uevent netlink socket, read by a small thread
// while a subscription exists. A uevent only says "look now"; what is
// reported always comes from sysfs. Where the socket cannot be opened the
// subscriptions poll at their WITHIN interval.
//
// The parsers below take bytes, so captured sysfs files are fixtures.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "wmi/provider.h"

class CWakeup;

// A four-digit hexadecimal id file ("046d\n"); false for anything else.
bool ParseUsbHexId(std::string_view bytes, uint16_t& out);
// A string attribute (product, manufacturer, serial) as text: up to the
// first NUL, trailing white space removed, control characters made blanks
// so that a device cannot break a log line; invalid UTF-8 kept byte by byte.
std::wstring UsbAttributeText(std::string_view bytes);
// Whether a serial number can stand in a device id: printable ASCII without
// blanks, commas, quotes or backslashes, at most 126 characters.
bool UsbSerialUsable(std::string_view serial);
// "USB\VID_046D&PID_C52B\serial", or the port name when the serial is unfit.
std::wstring UsbDeviceId(uint16_t vendor, uint16_t product, std::string_view serialBytes, std::string_view portName);
// Every backslash doubled: the form of object paths and WQL literals.
std::wstring DoubleBackslashes(std::wstring_view text);

// usb.ids: vendor lines "vvvv  name", product lines "\tpppp  name"; the
// sections after the device list (classes, languages …) end it.
class CUsbIdDatabase {
 public:
  void Parse(std::string_view bytes);
  // The product's name, empty when unknown.
  std::string ProductName(uint16_t vendor, uint16_t product) const;
  size_t Size() const { return m_products.size(); }

 private:
  std::unordered_map<uint32_t, std::string> m_products;
};

// The sysfs files of one device, as read.
struct CUsbDeviceFiles {
  std::string portName;  // directory name, "1-1.2" or "usb1"
  std::optional<std::string> idVendor, idProduct, serial, product, manufacturer;
};
// Names the id database gives (empty when it does not know the product).
using CUsbNameLookup = std::function<std::wstring(uint16_t vendor, uint16_t product)>;
// The entity of one device; false when it is not a device (no or a
// malformed idVendor / idProduct).
bool UsbEntityFromFiles(const CUsbDeviceFiles& files, const CUsbNameLookup& lookup, CWmiObject& out);
// The association of an entity with its controller on `host`.
CWmiObject UsbControllerDeviceOf(const CWmiObject& entity, const std::wstring& host, int bus);

// One kernel uevent datagram: "action@devpath" then NUL-separated KEY=value.
struct CUevent {
  std::string action, devpath, subsystem, devtype;
};
bool ParseUevent(std::string_view bytes, CUevent& out);
// Whether a uevent may have changed the set of USB devices.
bool UeventConcernsUsbDevices(const CUevent& event);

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
  void SetChangeSignal(std::function<void()> signal) override;

  // True while the uevent socket is open and read (tests, the log).
  bool HasChangeMonitor() const { return m_bMonitoring.load(); }

 private:
  bool ReadEntities(std::vector<CWmiObjectRef>& entities, std::vector<int>& buses);
  std::wstring LookupName(uint16_t vendor, uint16_t product);
  void StartMonitor();
  void StopMonitor();
  void RunMonitor(int socketFd);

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

  std::mutex m_signalLock;  // m_signal
  std::function<void()> m_signal;
  // Main thread (SetChangeSignal) only:
  std::thread m_monitor;
  std::unique_ptr<CWakeup> m_pWakeup;
  std::atomic<bool> m_bMonitoring{false};
};

// The translators of the USB device source (CSysfsUsbProvider): they take
// the bytes of sysfs files and uevent datagrams, so captured files are
// fixtures and the fuzz target feeds them directly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "wmi/wmiobject.h"

inline constexpr const wchar_t* kUsbEntityClass = L"Win32_PnPEntity";
inline constexpr const wchar_t* kUsbAssociationClass = L"Win32_USBControllerDevice";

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

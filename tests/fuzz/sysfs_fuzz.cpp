// The sysfs and uevent parsers on arbitrary bytes: id files, string
// attributes, device ids, usb.ids, uevent datagrams, and the whole
// conversion of one device's files into its instances. Any input gives a
// result; the first byte picks how the rest is split between the files and
// which of them are missing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wmi/providers/provider_sysfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  uint16_t id = 0;
  ParseUsbHexId(all, id);
  UsbAttributeText(all);
  DoubleBackslashes(UsbDeviceId(0x0781, 0x5567, all, "1-1"));
  CUsbIdDatabase db;
  db.Parse(all);
  db.ProductName(0x0781, 0x5567);
  CUevent e;
  if (ParseUevent(all, e)) UeventConcernsUsbDevices(e);

  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const std::string_view rest = all.substr(1);
  // Five pieces of about equal length: vendor, product, serial, name, maker.
  std::string_view piece[5];
  const size_t step = rest.size() / 5 + 1;
  for (size_t i = 0; i < 5; ++i) piece[i] = rest.substr(std::min(rest.size(), i * step), step);
  CUsbDeviceFiles f;
  f.portName = "1-1";
  std::optional<std::string>* fields[5] = {&f.idVendor, &f.idProduct, &f.serial, &f.product, &f.manufacturer};
  for (size_t i = 0; i < 5; ++i)
    if (pick & (1u << i)) *fields[i] = std::string(piece[i]);
  const CUsbNameLookup lookup = [&](uint16_t v, uint16_t p) {
    return (pick & 0x20) ? UsbAttributeText(db.ProductName(v, p)) : std::wstring();
  };
  CWmiObject entity;
  if (UsbEntityFromFiles(f, lookup, entity)) UsbControllerDeviceOf(entity, L"HOST", pick);
  return 0;
}

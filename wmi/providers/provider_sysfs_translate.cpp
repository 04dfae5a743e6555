// The sysfs and uevent translators of the USB device source: bytes as read
// from sysfs files and uevent datagrams in, ids, names and instances out.
#include "wmi/providers/provider_sysfs_translate.h"

#include <algorithm>

#include "platform/textconv.h"
#include "platform/wformat.h"

namespace {

// Does no I/O: callers pass in bytes already read and get values back. UsbEntityFromFiles checks
// the ids first, then builds the device id and picks a name, reaching an id database only through
// the lookup it is handed. UsbControllerDeviceOf works from the finished entity, so the two
// objects agree on the DeviceID. Separately, ParseUevent splits a datagram and
// UeventConcernsUsbDevices judges the result. The one lasting state is the product map in
// CUsbIdDatabase, which Parse must fill before ProductName can find anything.
const wchar_t kFallbackName[] = L"USB Device";
// A USB string descriptor holds at most 126 UTF-16 units.
constexpr size_t kMaxSerial = 126;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly four digits, so the value fits 16 bits: "046d" runs through 0, 4, 70 to 1133 (0x046D).
// `out` is untouched on failure.
bool ParseHex4(std::string_view s, uint16_t& out) {
  if (s.size() != 4) return false;
  unsigned v = 0;
  for (char c : s) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    v = v * 16 + unsigned(d);
  }
  out = static_cast<uint16_t>(v);
  return true;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Callers cut here before TrimRight, which does not count NUL as white space and would stop at
// one. Both return views into the caller's bytes.
std::string_view UpToNul(std::string_view s) {
  const size_t nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

}  // namespace

bool ParseUsbHexId(std::string_view bytes, uint16_t& out) { return ParseHex4(TrimRight(UpToNul(bytes)), out); }

std::wstring UsbAttributeText(std::string_view bytes) {
  // Trimmed once as bytes and again after the loop, since a trailing control character only then
  // becomes a blank: "Hub\x01\n" ends as "Hub". Text of blanks alone comes out empty, which makes
  // UsbEntityFromFiles look for another name.
  std::wstring text = Utf8ToWide(TrimRight(UpToNul(bytes)));
  for (wchar_t& c : text)
    if (c < 0x20 || c == 0x7f) c = L' ';
  while (!text.empty() && text.back() == L' ') text.pop_back();
  return text;
}

bool UsbSerialUsable(std::string_view serial) {
  if (serial.empty() || serial.size() > kMaxSerial) return false;
  // Bytes above 0x7f fail whether char is signed (negative, so below 0x20) or unsigned (above
  // 0x7e).
  return std::all_of(serial.begin(), serial.end(),
                     [](char c) { return c > 0x20 && c < 0x7f && c != ',' && c != '\\' && c != '\'' && c != '"'; });
}

std::wstring UsbDeviceId(uint16_t vendor, uint16_t product, std::string_view serialBytes, std::string_view portName) {
  const std::string_view serial = TrimRight(UpToNul(serialBytes));
  // The test runs on the trimmed serial, so the newline of "ABC123\n" does no harm, while the
  // inner blank of "ABC 123" selects the port name. An empty serial does too; the port name itself
  // is not checked.
  const std::string_view instance = UsbSerialUsable(serial) ? serial : portName;
  return WFormat(L"USB\\VID_%04X&PID_%04X\\", unsigned(vendor), unsigned(product)) + Utf8ToWide(instance);
}

std::wstring DoubleBackslashes(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size() + 4);
  for (wchar_t c : text) {
    out += c;
    if (c == L'\\') out += L'\\';
  }
  return out;
}

void CUsbIdDatabase::Parse(std::string_view bytes) {
  uint16_t vendor = 0;
  bool inVendor = false;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(pos, end - pos);
    // Steps past the newline; after a last line without one, this lands beyond the end and the
    // loop stops.
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '\t') {
      // "\tpppp  name" is a product; "\t\t…" an interface, skipped.
      if (!inVendor || line.size() < 2 || line[1] == '\t') continue;
      uint16_t product = 0;
      // Seven characters are the least that can hold a name: the tab, four digits, one blank and
      // one character of name.
      if (line.size() < 7 || !ParseHex4(line.substr(1, 4), product) || (line[5] != ' ' && line[5] != '\t')) continue;
      std::string_view name = line.substr(6);
      while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
      name = TrimRight(name);
      // Vendor in the high half, product in the low: 046d and c52b give 0x046dc52b. The first name
      // for a key stays, also across several calls to Parse, because the map is not cleared.
      if (!name.empty()) m_products.try_emplace((uint32_t(vendor) << 16) | product, std::string(name));
      continue;
    }
    // A vendor line, or the start of the lists that follow the devices
    // ("C 00  …", "AT …"): only four hex digits and a blank make a vendor.
    inVendor = line.size() >= 6 && ParseHex4(line.substr(0, 4), vendor) && (line[4] == ' ' || line[4] == '\t');
    // Other headers merely leave inVendor false, so the tabbed lines under them are skipped until
    // a vendor line follows.
    if (!inVendor && line.size() >= 2 && line[1] == ' ' && line[0] == 'C') break;
  }
}

std::string CUsbIdDatabase::ProductName(uint16_t vendor, uint16_t product) const {
  auto it = m_products.find((uint32_t(vendor) << 16) | product);
  return it == m_products.end() ? std::string() : it->second;
}

bool UsbEntityFromFiles(const CUsbDeviceFiles& f, const CUsbNameLookup& lookup, CWmiObject& out) {
  uint16_t vendor = 0, product = 0;
  if (!f.idVendor || !f.idProduct || !ParseUsbHexId(*f.idVendor, vendor) || !ParseUsbHexId(*f.idProduct, product))
    return false;
  // An absent serial becomes an empty string and so leads to the port name. The temporary lives
  // until the call has returned its own copy.
  const std::wstring id = UsbDeviceId(vendor, product, f.serial.value_or(std::string()), f.portName);
  std::wstring description = f.product ? UsbAttributeText(*f.product) : std::wstring();
  // The lookup is asked only when the device gives no usable product text. It may be an empty
  // std::function, and calling that would throw.
  if (description.empty() && lookup) description = lookup(vendor, product);
  if (description.empty()) description = kFallbackName;
  const std::wstring manufacturer = f.manufacturer ? UsbAttributeText(*f.manufacturer) : std::wstring();

  CWmiObject o(kUsbEntityClass);
  o.Put(L"Caption", description);
  o.Put(L"Description", description);
  o.Put(L"DeviceID", id);
  o.Put(L"Manufacturer", manufacturer.empty() ? CWmiValue::Null() : CWmiValue(manufacturer));
  o.Put(L"Name", description);
  o.Put(L"PNPDeviceID", id);
  o.Put(L"Status", L"OK");
  // Assigned only once complete, so a caller's object is unchanged when false is returned.
  out = std::move(o);
  return true;
}

CWmiObject UsbControllerDeviceOf(const CWmiObject& entity, const std::wstring& host, int bus) {
  // An entity without a DeviceID still yields an association, with an empty id in its Dependent
  // path.
  const CWmiValue* id = entity.Get(L"DeviceID");
  const std::wstring deviceId = id ? WmiStringText(*id) : std::wstring();
  const std::wstring prefix = L"\\\\" + host + L"\\root\\cimv2:";
  CWmiObject o(kUsbAssociationClass);
  // The literal already holds the doubled backslash of the object path: bus 1 reads "USB\\BUS_1"
  // in the result. The entity's id has single ones and goes through DoubleBackslashes below.
  o.Put(L"Antecedent", prefix + WFormat(L"Win32_USBController.DeviceID=\"USB\\\\BUS_%d\"", bus));
  o.Put(L"Dependent", prefix + L"Win32_PnPEntity.DeviceID=\"" + DoubleBackslashes(deviceId) + L"\"");
  return o;
}

bool ParseUevent(std::string_view bytes, CUevent& out) {
  // Messages that udev itself rebroadcasts start with "libudev"; only the
  // kernel's text form is read.
  const size_t first = bytes.find('\0');
  const std::string_view head = bytes.substr(0, first);
  const size_t at = head.find('@');
  // Needs text on both sides of the '@'. A "libudev" header has no '@' before its first NUL and is
  // dropped here.
  if (at == std::string_view::npos || at == 0 || at + 1 >= head.size()) return false;
  CUevent e;
  e.action = std::string(head.substr(0, at));
  e.devpath = std::string(head.substr(at + 1));
  size_t pos = first == std::string_view::npos ? bytes.size() : first + 1;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\0', pos);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view kv = bytes.substr(pos, end - pos);
    pos = end + 1;
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = kv.substr(0, eq), value = kv.substr(eq + 1);
    // Keys override what the header gave, and the last of a repeated key wins. SUBSYSTEM and
    // DEVTYPE have no header form, so they stay empty when missing.
    if (key == "ACTION") e.action = std::string(value);
    else if (key == "SUBSYSTEM") e.subsystem = std::string(value);
    else if (key == "DEVTYPE") e.devtype = std::string(value);
    else if (key == "DEVPATH") e.devpath = std::string(value);
  }
  out = std::move(e);
  return true;
}

bool UeventConcernsUsbDevices(const CUevent& e) {
  if (e.subsystem != "usb") return false;
  // A missing DEVTYPE is let through, as a needless look costs less than a missed change;
  // "usb_interface" is turned away.
  if (!e.devtype.empty() && e.devtype != "usb_device") return false;
  return e.action == "add" || e.action == "remove" || e.action == "change" || e.action == "bind" ||
         e.action == "unbind";
}

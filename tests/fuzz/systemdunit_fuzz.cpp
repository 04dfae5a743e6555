// The systemd translators on arbitrary bytes: a unit object path (as a
// signal names it) back to its unit name, label escaping both ways (what
// escapes must unescape to itself), and the instance of a unit whose
// strings are the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wmi/providers/provider_systemd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::string name = UnitNameFromPath(all);
  UnitNameFromPath("/org/freedesktop/systemd1/unit/" + std::string(all));
  std::string back;
  if (!UnescapeBusLabel(EscapeBusLabel(all), back) || back != all) abort();
  IsServiceUnitName(all);
  ServiceStateText(all);
  StartModeText(all);

  CUnitProperties u;
  u.name = std::string(all) + ".service";
  u.description = u.user = std::string(all);
  u.loadState = size % 2 ? "loaded" : "";
  u.activeState = std::string(all.substr(0, size / 2));
  u.execStart = {std::string(all), name};
  CWmiObject out;
  ServiceFromUnitProperties(u, L"host", out);
  return 0;
}

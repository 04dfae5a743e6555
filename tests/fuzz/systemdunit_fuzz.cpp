// The systemd translators on arbitrary bytes: a unit object path (as a
// signal names it) back to its unit name (a name that systemd's encoding
// made a path of must come back as itself), and the instance of a unit
// whose strings are the input, as the system's and as a user's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <systemd/sd-bus.h>

#include "platform/textconv.h"
#include "wmi/providers/provider_systemd_translate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::string name = UnitNameFromPath(all);
  UnitNameFromPath("/org/freedesktop/systemd1/unit/" + std::string(all));
  if (!all.empty() && all.find('\0') == std::string_view::npos) {
    char* path = nullptr;
    if (sd_bus_path_encode("/org/freedesktop/systemd1/unit", std::string(all).c_str(), &path) < 0) abort();
    if (UnitNameFromPath(path) != all) abort();
    std::free(path);
  }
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
  // A user unit: whose it is must be told, whatever the strings.
  if (ServiceFromUnitProperties(u, L"host", out, CUnitManager{true, Utf8ToWide(std::string(all))})) {
    const CWmiValue* manager = out.Get(L"ServiceManager");
    if (!manager || !manager->String() || *manager->String() != kUserManagerText) abort();
  }
  return 0;
}

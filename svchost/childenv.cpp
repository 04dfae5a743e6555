// Environment of the program the host starts.
#include "svchost/childenv.h"

#include <array>
#include <string_view>

// Filters the list in one pass, keeping order and duplicates, then appends HOME only when no entry
// sets it and home is non-empty.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& environment, const std::string& home) {
  static constexpr std::array<std::string_view, 3> kDropped = {"DISPLAY=", "WAYLAND_DISPLAY=", "NOTIFY_SOCKET="};
  std::vector<std::string> out;
  bool hasHome = false;
  for (const std::string& entry : environment) {
    bool drop = false;
    for (std::string_view name : kDropped) drop = drop || entry.starts_with(name);
    if (drop) continue;
    // An entry with an empty value also counts, so home does not replace it.
    if (entry.starts_with("HOME=")) hasHome = true;
    out.push_back(entry);
  }
  if (!hasHome && !home.empty()) out.push_back("HOME=" + home);
  return out;
}

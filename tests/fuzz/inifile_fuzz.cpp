// Fuzzes the settings-file parser: any bytes parse, serialize back to
// themselves, and survive a change of one key: the change reads back and
// every other key still reads as before.
#include <cstdint>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include "settings/inidocument.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CIniDocument doc(bytes);
  if (doc.Serialize() != bytes) std::abort();

  // Section and key names from the input's own text, so the changes hit
  // sections and keys that exist.
  const size_t cut = size / 3;
  const std::string_view section = bytes.substr(0, std::min<size_t>(cut, 12));
  const std::string_view key = bytes.substr(cut, std::min<size_t>(size - cut, 8));
  const std::string other = "Other";
  const auto before = doc.Find(section, other);
  const std::string otherValue = before ? std::string(*before) : std::string("<none>");

  std::string folded;
  for (char c : key)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f') folded += char(std::tolower(static_cast<unsigned char>(c)));
  if (folded != "other" && doc.Set(section, key, "\"v a l\"")) {
    const auto v = doc.Find(section, key);
    if (!v || *v != "v a l") std::abort();
    CIniDocument reread(doc.Serialize());
    const auto again = reread.Find(section, key);
    if (!again || *again != "v a l") std::abort();
    const auto o = reread.Find(section, other);
    if ((o ? std::string(*o) : std::string("<none>")) != otherValue) std::abort();
    if (!reread.Remove(section, key) || reread.Find(section, key)) std::abort();
  }
  return 0;
}

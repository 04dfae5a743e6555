// SsidFromBytes and the 802.11 layout on arbitrary bytes: the name is never
// read beyond the array, and encodes back to exactly the bytes it came from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/textconv.h"
#include "wmi/providers/provider_nm.h"
#include "wmi/wmieventsink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const CWmiBytes bytes(data, data + size);
  std::wstring text;
  SsidFromBytes(bytes, text);
  if (size > 4) {
    const size_t n = std::min<size_t>(data[0], size - 4);
    if (WideToUtf8(text) != std::string(reinterpret_cast<const char*>(data) + 4, n)) abort();
  }
  const std::string name(reinterpret_cast<const char*>(data), size);
  SsidFromBytes(NdisSsidBytes(name), text);
  if (WideToUtf8(text) != name.substr(0, 32)) abort();
  return 0;
}

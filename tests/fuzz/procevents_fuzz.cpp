// Process connector datagrams: any bytes parse without reading past them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/procevents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ParseProcEvents(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

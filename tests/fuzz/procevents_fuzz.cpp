// Process connector and task statistics datagrams: any bytes parse without
// reading past them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/procevents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ParseProcEvents(bytes);
  // The family as the first two bytes of a message would carry it.
  ParseTaskExits(bytes, size >= 6 ? static_cast<uint16_t>(data[4] | data[5] << 8) : 0);
  return 0;
}

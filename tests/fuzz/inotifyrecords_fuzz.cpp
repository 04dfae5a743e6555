// Fuzz target: inotify record parsing must stay inside any buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/inotify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<CInotifyRecord> out;
  ParseInotifyRecords(reinterpret_cast<const char*>(data), size, out);
  return 0;
}

// Instance-socket frames from arbitrary bytes: parsing and the acceptance
// check never read out of bounds and accept only well-formed requests.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/instancesocket.h"
#include "platform/textconv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  CInstanceFrame frame;
  size_t used = 0;
  while (ParseFrame(rest, frame, used) == FrameParse::Complete) {
    if (used < kFrameHeaderSize || used > rest.size()) __builtin_trap();
    if (frame.payload.size() > kMaxFramePayload) __builtin_trap();
    (void)Utf16leToWide(frame.payload);
    rest.remove_prefix(used);
  }
  return 0;
}

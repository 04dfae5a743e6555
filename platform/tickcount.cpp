// Monotonic millisecond tick count.
#include "platform/tickcount.h"

#include <time.h>

// Builds the count in 64 bits and then keeps the low 32, so it wraps about every 49.7 days.
uint32_t GetTickCount() {
  struct timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

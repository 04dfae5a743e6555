// Milliseconds since an arbitrary start, wrapping at 2^32 like the system
// tick count the folder bookkeeping compares with.
#pragma once

#include <cstdint>

uint32_t GetTickCount();

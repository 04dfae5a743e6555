// malloc_trim for ReleaseFreeHeap.
#include "platform/memory.h"

#include <malloc.h>

void ReleaseFreeHeap() { malloc_trim(0); }

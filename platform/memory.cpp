// malloc_trim and mallopt for the heap's footprint.
#include "platform/memory.h"

#include <malloc.h>

void ReleaseFreeHeap() { malloc_trim(0); }

void UseOneHeap() { mallopt(M_ARENA_MAX, 1); }

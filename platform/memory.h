// The heap's free pages given back to the system. The allocator keeps what
// a burst of work freed for its next use; after a burst that will not come
// again soon, what it keeps is only resident memory the program no longer
// needs.
#pragma once

// malloc_trim(0): every arena's free pages, not only the top of the main
// heap. Costs a walk of the free lists (well under a millisecond for a few
// megabytes), so it is for after a burst, not for every change.
void ReleaseFreeHeap();

// One heap for every thread (M_ARENA_MAX 1), for the program's start before
// its threads run. The allocator gives each thread that allocates a heap of
// its own; what a burst leaves scattered over a worker's heap stays resident
// however much of it is free, while the one heap's free pages are given back
// whole. The program's threads seldom allocate at once, so they lose little
// by sharing.
void UseOneHeap();

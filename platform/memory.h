// The heap's free pages given back to the system. The allocator keeps what
// a burst of work freed for its next use; after a burst that will not come
// again soon, what it keeps is only resident memory the program no longer
// needs.
#pragma once

// malloc_trim(0): every arena's free pages, not only the top of the main
// heap. Costs a walk of the free lists (well under a millisecond for a few
// megabytes), so it is for after a burst, not for every change.
void ReleaseFreeHeap();

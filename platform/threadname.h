// Names the calling thread (at most 15 bytes show), so that ps and
// /proc/PID/task/*/comm tell Orvane's workers apart; and raises a thread
// whose work cannot wait ahead of a busy machine's others.
#pragma once

void SetCurrentThreadName(const char* name);
// Gives the calling thread the least nice value there is (as root; false
// when refused). Only for a thread that does little each time it wakes.
bool RaiseCurrentThreadPriority();

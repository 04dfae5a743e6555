// Names the calling thread (at most 15 bytes show), so that ps and
// /proc/PID/task/*/comm tell Orvane's workers apart; and raises a thread
// whose work cannot wait ahead of a busy machine's others.
#pragma once

void SetCurrentThreadName(const char* name);
// Gives the calling thread the least nice value there is (as root; false
// when refused). Only for a thread that does little each time it wakes.
bool RaiseCurrentThreadPriority();
// Lets the calling thread in as soon as it wakes on a busy machine, at its
// own nice value (false where the kernel cannot). For a thread that waits
// for most of its time and whose wake-ups someone waits for.
bool HurryCurrentThreadWakeups();

// Names the calling thread (at most 15 bytes show), so that ps and
// /proc/PID/task/*/comm tell Orvane's workers apart.
#pragma once

void SetCurrentThreadName(const char* name);

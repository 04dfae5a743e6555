// The few X11 questions the main program asks without a widget toolkit:
// whether a display is reachable at all, and which process owns a top-level
// window with a given title.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// True when $DISPLAY names an X server that accepts a connection.
bool IsX11DisplayReachable();

// Pids (_NET_WM_PID) of the top-level windows whose title (_NET_WM_NAME, else
// WM_NAME) is `title`, or begins with it followed by " - " or " — " (browsers
// add their own name). Empty without a display.
std::vector<pid_t> FindWindowPidsByTitle(const std::string& title);

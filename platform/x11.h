// The few X11 questions the main program asks without a widget toolkit:
// whether a display is reachable at all, and which process owns a top-level
// window with a given title.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <sys/types.h>
#include <vector>

// True when $DISPLAY names an X server that accepts a connection.
bool IsX11DisplayReachable();
// An X11 notification area (the _NET_SYSTEM_TRAY selection of our screen)
// has an owner.
bool HasXEmbedTray();

// Pids (_NET_WM_PID) of the top-level windows whose title (_NET_WM_NAME, else
// WM_NAME) is `title`, or begins with it followed by " - " or " — " (browsers
// add their own name). Empty without a display.
std::vector<pid_t> FindWindowPidsByTitle(const std::string& title);

// The hang test of the process monitor, on a display connection of its own
// (one per thread that tests). Windows are found by xcb_query_tree of the
// root and _NET_WM_PID (without a window manager there is no client list;
// with one, the client is a child of its frame); the ping is _NET_WM_PING
// sent to the client, whose answer comes back to the root window.
class CX11PingClient {
 public:
  CX11PingClient();
  ~CX11PingClient();
  CX11PingClient(const CX11PingClient&) = delete;
  CX11PingClient& operator=(const CX11PingClient&) = delete;

  // False without a display, or after the server went away.
  bool Connected() const;
  // For each pid, the first viewable top-level window of that pid that
  // lists _NET_WM_PING in WM_PROTOCOLS, in stacking order.
  std::vector<std::pair<pid_t, uint32_t>> PingableWindows();

  enum class PingResult { Answered, NoAnswer, Aborted };
  // Pings and waits up to timeoutMs for the answer; Aborted as soon as one
  // of abortFds becomes readable (the monitor's stop events).
  PingResult Ping(uint32_t window, int timeoutMs, const std::vector<int>& abortFds);

 private:
  struct Impl;
  std::unique_ptr<Impl> m;
};

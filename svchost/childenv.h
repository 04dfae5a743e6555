// The environment the host gives Orvane: its own, without a display (the
// program runs headless under the service manager) and without the
// manager's notification socket (only the host reports to systemd), with
// HOME filled in when the manager left it out, so Orvane finds its
// settings directory.
#pragma once

#include <string>
#include <vector>

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& environment, const std::string& home);

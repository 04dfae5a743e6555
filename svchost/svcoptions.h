// The service host's command line and the names it hands to systemd: pure
// functions, so every option and its edge cases are tested without a bus.
#pragma once

#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kServiceName = "OrvaneSvc";

enum class ESvcAction {
  RunService,  // none, or anything not listed below
  Help,        // "--help" or "-h" alone
  Install,     // "-i" alone
  Remove,      // "-u" alone
  Bounce,      // "-b" alone: stop OrvaneSvc, then start it
  Kill,        // "-k" name, exactly
  Run,         // "-r" name [arguments...]
};

struct CSvcCommand {
  ESvcAction action = ESvcAction::RunService;
  std::string name;               // the service named by "-k" and "-r"
  std::vector<std::string> args;  // start arguments of "-r" (systemd takes none)
};

// argv[0] is the program name and counts as the first argument; options are
// compared without regard to case.
CSvcCommand ParseSvcCommandLine(const std::vector<std::string>& argv);

// The unit that a service name means, as systemctl reads it: a name that
// already ends in a unit type's suffix is kept, any other gets ".service".
std::string UnitNameFor(std::string_view name);

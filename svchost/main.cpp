// OrvaneSvc: keeps Orvane running as a systemd service, and installs,
// removes, stops and starts services from the command line.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "svchost/servicecontrol.h"
#include "svchost/servicehost.h"
#include "svchost/svcoptions.h"
#include "svchost/unitfile.h"

namespace {

// The host's own absolute path: what the unit starts, and whose directory
// holds the programs it keeps running.
std::string OwnPath(const char* argv0) {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, size_t(n));
  return argv0 ? argv0 : "";
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const std::string ownPath = OwnPath(argc > 0 ? argv[0] : nullptr);
  const CSvcCommand cmd = ParseSvcCommandLine(args);
  switch (cmd.action) {
    case ESvcAction::Install:
      InstallService(ownPath, kUnitDirectory);
      return 0;
    case ESvcAction::Remove:
      RemoveService(kUnitDirectory);
      return 0;
    case ESvcAction::Bounce:
      StopService(kServiceName);
      StartService(kServiceName);
      return 0;
    case ESvcAction::Kill:
      if (StopService(cmd.name)) std::fprintf(stderr, "Killed service %s.\n", cmd.name.c_str());
      else std::fprintf(stderr, "Failed to kill service %s.\n", cmd.name.c_str());
      return 0;
    case ESvcAction::Run:
      // systemd has no start arguments: cmd.args go nowhere.
      if (StartService(cmd.name)) std::fprintf(stderr, "Ran service %s.\n", cmd.name.c_str());
      else std::fprintf(stderr, "Failed to run service %s.\n", cmd.name.c_str());
      return 0;
    case ESvcAction::RunService:
      break;
  }
  CServiceHost host(DirectoryOf(ownPath));
  host.Run();
  return 0;
}

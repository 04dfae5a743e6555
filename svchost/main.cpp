// OrvaneSvc: keeps Orvane running as a systemd service, and installs,
// removes, stops and starts services from the command line.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "svchost/servicecontrol.h"
#include "svchost/servicehost.h"
#include "svchost/svcoptions.h"
#include "svchost/trustedpath.h"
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

constexpr const char* kUsage =
    "Usage: OrvaneSvc [-i | -u | -b | -k unit | -r unit [arguments...]]\n"
    "  -i       install and enable the service OrvaneSvc\n"
    "  -u       disable and remove the service OrvaneSvc\n"
    "  -b       stop OrvaneSvc and start it again\n"
    "  -k unit  stop a service\n"
    "  -r unit  start a service\n"
    "Without an option, run as the service (started by systemd).\n";

// The host and the Orvane it keeps running as root: neither may be
// replaceable by anyone but root.
bool ProgramsAreTrusted(const std::string& ownPath) {
  for (const std::string& path : {ownPath, DirectoryOf(ownPath) + "/Orvane"}) {
    // A missing Orvane fails its start as ever; only root can put one into
    // the host's folder, which is checked with the host.
    struct stat st{};
    if (path != ownPath && lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    std::string problem;
    if (!IsTrustedProgramPath(path, &problem)) {
      std::fprintf(stderr, "Refusing to run %s as root: %s\n", path.c_str(), problem.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const std::string ownPath = OwnPath(argc > 0 ? argv[0] : nullptr);
  const CSvcCommand cmd = ParseSvcCommandLine(args);
  switch (cmd.action) {
    // A failed option path exits with 1, so scripts can tell.
    case ESvcAction::Help:
      std::fputs(kUsage, stdout);
      return 0;
    case ESvcAction::Install:
      if (!ProgramsAreTrusted(ownPath)) {
        std::fprintf(stderr, "Failed to create service %s, error code = %d\n", kServiceName, EPERM);
        return 1;
      }
      return InstallService(ownPath, kUnitDirectory) ? 0 : 1;
    case ESvcAction::Remove:
      return RemoveService(kUnitDirectory) ? 0 : 1;
    case ESvcAction::Bounce: {
      const bool stopped = StopService(kServiceName);
      return StartService(kServiceName) && stopped ? 0 : 1;
    }
    case ESvcAction::Kill:
      if (StopService(cmd.name)) {
        std::fprintf(stderr, "Killed service %s.\n", cmd.name.c_str());
        return 0;
      }
      std::fprintf(stderr, "Failed to kill service %s.\n", cmd.name.c_str());
      return 1;
    case ESvcAction::Run:
      // systemd has no start arguments: cmd.args go nowhere.
      if (StartService(cmd.name)) {
        std::fprintf(stderr, "Ran service %s.\n", cmd.name.c_str());
        return 0;
      }
      std::fprintf(stderr, "Failed to run service %s.\n", cmd.name.c_str());
      return 1;
    case ESvcAction::RunService:
      break;
  }
  // As root, under the service manager, the programs must be root's alone.
  if (std::getenv("NOTIFY_SOCKET") && geteuid() == 0 && !ProgramsAreTrusted(ownPath)) return 1;
  CServiceHost host(DirectoryOf(ownPath));
  host.Run();
  return 0;
}

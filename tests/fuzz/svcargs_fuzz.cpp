// Fuzz target: the command lines of OrvaneSvc and AcctRights, and the unit
// text for a host path. The input is arguments separated by NUL; the first
// is also taken as the host's path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rightstool/acctargs.h"
#include "svchost/svcoptions.h"
#include "svchost/unitfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv;
  for (size_t start = 0;;) {
    const size_t nul = in.find('\0', start);
    argv.push_back(in.substr(start, nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  const CSvcCommand cmd = ParseSvcCommandLine(argv);
  if (!cmd.name.empty()) UnitNameFor(cmd.name);
  std::string text;
  if (UnitFileText(argv[0], &text) && text.find("\nExecStart=") == std::string::npos) __builtin_trap();
  CAcctArgs args;
  std::string message;
  ParseAcctArgs(argv, &args, &message);
  IsLocalMachine(argv.back(), argv[0]);
  std::string user;
  LocalUserName(argv.back(), argv[0], &user);
  return 0;
}

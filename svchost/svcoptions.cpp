// Command-line dispatch of the service host.
#include "svchost/svcoptions.h"

#include <array>

namespace {

bool IsOption(const std::string& arg, char letter) {
  // Setting bit 0x20 turns an ASCII capital into lower case ('I', 0x49, becomes 0x69), so letter
  // must be passed in lower case.
  return arg.size() == 2 && arg[0] == '-' && (arg[1] | 0x20) == letter;
}

}  // namespace

CSvcCommand ParseSvcCommandLine(const std::vector<std::string>& argv) {
  CSvcCommand cmd;
  if (argv.size() < 2) return cmd;
  const std::string& opt = argv[1];
  if (argv.size() == 2) {
    if (IsOption(opt, 'i')) cmd.action = ESvcAction::Install;
    else if (IsOption(opt, 'u')) cmd.action = ESvcAction::Remove;
    else if (IsOption(opt, 'b')) cmd.action = ESvcAction::Bounce;
    else if (IsOption(opt, 'h') || opt == "--help") cmd.action = ESvcAction::Help;
    return cmd;
  }
  if (argv.size() == 3 && IsOption(opt, 'k')) {
    cmd.action = ESvcAction::Kill;
    cmd.name = argv[2];
  } else if (IsOption(opt, 'r')) {
    cmd.action = ESvcAction::Run;
    cmd.name = argv[2];
    cmd.args.assign(argv.begin() + 3, argv.end());
  }
  return cmd;
}

std::string UnitNameFor(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kSuffixes = {
      ".service", ".socket", ".target", ".device", ".mount", ".automount",
      ".swap",    ".timer",  ".path",   ".slice",  ".scope"};
  // The size test keeps the subtraction from wrapping and requires a name before the suffix:
  // "a.timer" is kept, a bare ".timer" becomes ".timer.service".
  for (std::string_view suffix : kSuffixes)
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) return std::string(name);
  return std::string(name) + ".service";
}

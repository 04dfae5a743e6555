// Arguments and account names of AcctRights.
#include "rightstool/acctargs.h"

#include "platform/textconv.h"

size_t CountCharacters(std::string_view utf8) {
  size_t n = 0;
  for (size_t i = 0; i < utf8.size(); ++n) {
    const size_t len = Utf8SequenceLength(utf8, i);
    i += len ? len : 1;
  }
  return n;
}

std::string UsageText(std::string_view programName) {
  return "Usage: " + std::string(programName) +
         " <G|R> <Account> [TargetMachine]\n"
         "G=Grant \"Act as part of operating system\" privilegie\n"
         "R=Revoke same privilegie";
}

EAcctParse ParseAcctArgs(const std::vector<std::string>& argv, CAcctArgs* args, std::string* message) {
  if (argv.size() < 3) return EAcctParse::Usage;
  if (argv.size() > 4) {
    *message = "Too many arguments.";
    return EAcctParse::TooMany;
  }
  const bool hasMachine = argv.size() == 4;
  struct {
    const std::string* value;
    size_t max;
    const char* what;
  } const checks[] = {
      {&argv[1], kMaxOperationChars, "operation"},
      {&argv[2], kMaxAccountChars, "account name"},
      {hasMachine ? &argv[3] : nullptr, kMaxMachineChars, "target machine name"},
  };
  for (const auto& c : checks) {
    if (c.value && CountCharacters(*c.value) > c.max) {
      *message = std::string("The ") + c.what + " is too long (at most " + std::to_string(c.max) + " characters).";
      return EAcctParse::TooLong;
    }
  }
  args->bGrant = argv[1] == "G";
  args->account = argv[2];
  args->machine = hasMachine ? argv[3] : std::string();
  return EAcctParse::Ok;
}

bool IsLocalMachine(std::string_view machine, std::string_view hostName) {
  if (machine.starts_with("\\\\")) machine.remove_prefix(2);
  if (machine.empty() || machine == "." || AsciiEqualNoCase(machine, "localhost")) return true;
  if (hostName.empty()) return false;
  const std::string_view shortName = hostName.substr(0, hostName.find('.'));
  return AsciiEqualNoCase(machine, hostName) || AsciiEqualNoCase(machine, shortName);
}

bool LocalUserName(std::string_view account, std::string_view hostName, std::string* user) {
  const size_t slash = account.find('\\');
  // The first backslash splits the name. "HOST\" succeeds with an empty user, which the caller has
  // to reject, and on false *user is left alone.
  if (slash == std::string_view::npos) {
    *user = std::string(account);
    return true;
  }
  // An empty domain ("\user") is the local machine, as on the command line.
  if (!IsLocalMachine(account.substr(0, slash), hostName)) return false;
  *user = std::string(account.substr(slash + 1));
  return true;
}

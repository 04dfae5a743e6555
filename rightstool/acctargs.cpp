// Arguments and account names of AcctRights.
#include "rightstool/acctargs.h"

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x + 32);
    if (y >= 'A' && y <= 'Z') y = char(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t SequenceLength(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  unsigned cp, min;
  if (c < 0x80) return 1;
  if ((c & 0xe0) == 0xc0) len = 2, cp = c & 0x1f, min = 0x80;
  else if ((c & 0xf0) == 0xe0) len = 3, cp = c & 0x0f, min = 0x800;
  else if ((c & 0xf8) == 0xf0) len = 4, cp = c & 0x07, min = 0x10000;
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

}  // namespace

size_t CountCharacters(std::string_view utf8) {
  size_t n = 0;
  for (size_t i = 0; i < utf8.size(); ++n) {
    const size_t len = SequenceLength(utf8, i);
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
  if (machine.empty() || machine == "." || EqualsNoCase(machine, "localhost")) return true;
  if (hostName.empty()) return false;
  const std::string_view shortName = hostName.substr(0, hostName.find('.'));
  return EqualsNoCase(machine, hostName) || EqualsNoCase(machine, shortName);
}

bool LocalUserName(std::string_view account, std::string_view hostName, std::string* user) {
  const size_t slash = account.find('\\');
  if (slash == std::string_view::npos) {
    *user = std::string(account);
    return true;
  }
  // An empty domain ("\user") is the local machine, as on the command line.
  if (!IsLocalMachine(account.substr(0, slash), hostName)) return false;
  *user = std::string(account.substr(slash + 1));
  return true;
}

// AcctRights: lets an account's services run without a login, or takes that
// away: systemd-logind's linger, set over the system bus. The steps keep
// their names in the reports: OpenPolicy (the bus; only this machine),
// GetAccountSid (the account), SetPrivilegeOnAccount (the change).
#include <pwd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rightstool/acctargs.h"

namespace {

constexpr int kExitFailure = 13;

void ReportStep(const char* step, const char* message) {
  std::fprintf(stderr, "%s error!\n", step);
  if (message && *message) std::fprintf(stderr, "%s\n", message);
}

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// The account's uid; false with *message set when there is none.
bool LookUpAccount(const std::string& account, uid_t* uid, std::string* message) {
  std::string user;
  if (!LocalUserName(account, HostName(), &user) || user.empty()) {
    *message = "No such account";
    return false;
  }
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int r;
  // Grows the buffer while it is too small, like the lookup it replaces.
  while ((r = getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 24))
    buf.resize(buf.size() * 2);
  if (found) {
    *uid = found->pw_uid;
    return true;
  }
  *message = r == 0 || r == ENOENT || r == ESRCH ? "No such account" : std::strerror(r);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> argList(argv, argv + argc);
  CAcctArgs args;
  std::string message;
  switch (ParseAcctArgs(argList, &args, &message)) {
    case EAcctParse::Usage:
      std::fputs(UsageText(argc > 0 ? argv[0] : "AcctRights").c_str(), stderr);
      return 1;
    case EAcctParse::TooLong:
    case EAcctParse::TooMany:
      std::fprintf(stderr, "%s\n%s", message.c_str(), UsageText(argv[0]).c_str());
      return 1;
    case EAcctParse::Ok:
      break;
  }

  if (!IsLocalMachine(args.machine, HostName())) {
    // logind answers for this machine only; another one's is not reached.
    ReportStep("OpenPolicy", std::strerror(EREMOTE));
    return kExitFailure;
  }
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    ReportStep("OpenPolicy", std::strerror(-r));
    return kExitFailure;
  }

  uid_t uid = 0;
  if (!LookUpAccount(args.account, &uid, &message)) {
    ReportStep("GetAccountSid", message.c_str());
    sd_bus_flush_close_unref(bus);
    return kExitFailure;
  }

  sd_bus_error err = SD_BUS_ERROR_NULL;
  r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "SetUserLinger", &err, nullptr, "ubb", uint32_t(uid), int(args.bGrant), 0);
  int result = 0;
  if (r < 0) {
    ReportStep("SetPrivilegeOnAccount", err.message && *err.message ? err.message : std::strerror(-r));
    result = kExitFailure;
  }
  sd_bus_error_free(&err);
  sd_bus_flush_close_unref(bus);
  return result;
}

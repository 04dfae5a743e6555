// --help, --version, unknown arguments and the settings check.
#include "app/commandline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "engine/settingscheck.h"
#include "engine/triggerrule.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "settings/settingssigner.h"

#ifndef ORVANE_VERSION
#define ORVANE_VERSION "unknown"
#endif

namespace {

// Options are found anywhere in the lower-cased command line, so an
// argument holds an option when the option is part of its text.
const char* const kOptions[] = {"-closeall", "-sign",      "-service",  "-nf",     "-check",
                                "-settings", "-wait", "-setupkeys", "-journal"};

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool Holds(const std::string& arg, const char* option) { return Lower(arg).find(option) != std::string::npos; }

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* SignatureProblem(int rc) {
  switch (rc) {
    case SIGN_OK: return nullptr;
    case SIGN_NOT_OPEN: return "cannot be verified: the key that signs it is missing or unreadable";
    case SIGN_CANNOT_OPEN: return "is not signed (no readable Settings.ini.sig beside it)";
    case SIGN_BAD_SIGNATURE: return "does not match its signature: it was changed after it was signed";
    default: return "could not be verified (read error)";
  }
}

// The user's rules may hold secrets in their commands: a file that others
// can read or change is told (it still loads).
void WarnIfOpenToOthers(std::FILE* out, const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || (st.st_mode & 066) == 0) return;
  std::fprintf(out, "%s: warning: the file can be read or changed by other users (mode %04o); run chmod 600 on it\n",
               path.c_str(), unsigned(st.st_mode & 07777));
}

// One file's report; false when it has problems.
bool CheckOneFile(std::FILE* out, const std::string& path, CSettingsSigner& signer, bool signable, bool allUsers) {
  std::string bytes;
  std::string problem;
  const ReadResult r = ReadSettingsFile(path, bytes, &problem);
  if (r == ReadResult::Missing) {
    std::fprintf(out, "%s: not present (no rules)\n", path.c_str());
    return true;
  }
  if (r != ReadResult::Ok) {
    std::fprintf(out, "%s: cannot be read: %s\n", path.c_str(), problem.c_str());
    return false;
  }
  bool ok = true;
  std::fprintf(out, "%s:\n", path.c_str());
  // Without a signature file there is nothing to verify, whatever the keys:
  // the file was written by hand and never signed.
  if (!IsRegularFile(path + ".sig")) {
    ok = false;
    std::fprintf(out, "%s: not signed yet: %s; Orvane will not start with it until then\n", path.c_str(),
                 signable ? "run \"Orvane -sign\" once you have reviewed it" : "an administrator must run \"Orvane -sign\"");
  } else if (const char* problem = SignatureProblem(signer.VerifyFile(path, path + ".sig"))) {
    ok = false;
    std::fprintf(out, "%s: the file %s; Orvane will not start with it%s\n", path.c_str(), problem,
                 signable ? " until you review it and run \"Orvane -sign\"" : " until an administrator signs it");
  } else {
    std::fprintf(out, "  signature: valid\n");
  }

  const CSettingsCheck check = CheckSettingsText(bytes, IsDirectory, allUsers);
  for (int kind = 0; kind < kKindCount; ++kind) {
    size_t count = 0;
    for (const CCheckedRule& rule : check.rules) count += rule.kind == kind;
    std::fprintf(out, "  [%s] %zu rule%s loaded\n", KindSectionName[kind], count, count == 1 ? "" : "s");
    for (const CCheckedRule& rule : check.rules) {
      if (rule.kind != kind) continue;
      std::fprintf(out, "    rule %d (line %zu): \"%s\" -> %s\n", rule.number, rule.line, rule.match.c_str(),
                   rule.command.empty() ? "(no command)" : rule.command.c_str());
    }
  }
  for (const CCheckFinding& f : check.findings) {
    const char* level = f.level == CCheckFinding::Level::Problem   ? "problem"
                        : f.level == CCheckFinding::Level::Warning ? "warning"
                                                                   : "note";
    std::fprintf(out, "%s:%zu: %s: %s\n", path.c_str(), f.line, level, f.text.c_str());
  }
  return ok && !check.HasProblems();
}

}  // namespace

std::string UsageText() {
  return "Usage: Orvane [option]\n"
         "Runs commands when things happen on this machine, by the rules of its settings files.\n"
         "\n"
         "Options (case does not matter):\n"
         "  -closeall   end every running instance of yours, then end\n"
         "  -sign       sign your settings file after editing it by hand (as root, also the all-users file)\n"
         "  -check      check both settings files: the rules each kind loads, what would keep a rule\n"
         "              from loading, and the signatures; changes nothing; exit status 1 on a problem\n"
         "  -settings   open the settings of the running instance (starting one if none runs)\n"
         "  -service    handle only the rules for all users\n"
         "  -wait       while another instance of yours runs, wait and take over when it ends\n"
         "  -setupkeys  (root) make the machine's signing key if it is missing, as the first start as root\n"
         "              does; the package runs it when it is installed\n"
         "  -nf         open the rule wizard after start-up and wait until it is closed\n"
         "  --journal   also write firings, command ends and errors to the systemd journal as entries\n"
         "              with fields (the default when systemd runs Orvane)\n"
         "  -log [-f]   print the activity log as text (and with -f follow it as it grows)\n"
         "  -h, --help     show this text\n"
         "  -V, --version  show the version\n"
         "\n"
         "Files:\n"
         "  $XDG_CONFIG_HOME/Orvane/Settings.ini      your rules (usually ~/.config/Orvane), signed in Settings.ini.sig\n"
         "  /etc/xdg/Orvane/Settings.ini              rules for all users (the first entry of $XDG_CONFIG_DIRS)\n"
         "  $XDG_CONFIG_HOME/Orvane/Orvane.log        the activity log, UTF-16 text (Orvane -log prints it)\n"
         "\n"
         "More: man Orvane, and the manual beside the program (manual.html; Orvane -settings has links to it).\n";
}

bool RunInformationOption(const std::vector<std::string>& args, std::FILE* out, int& exitCode) {
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(UsageText().c_str(), out);
      exitCode = 0;
      return true;
    }
    if (a == "--version" || a == "-V") {
      std::fprintf(out, "Orvane %s\n", ORVANE_VERSION);
      exitCode = 0;
      return true;
    }
  }
  return false;
}

std::vector<std::string> UnknownArguments(const std::vector<std::string>& args) {
  std::vector<std::string> unknown;
  for (const std::string& a : args)
    if (Holds(a, "-nf")) return {};
  for (const std::string& a : args) {
    bool known = false;
    for (const char* option : kOptions) known = known || Holds(a, option);
    if (!known) unknown.push_back(a);
  }
  return unknown;
}

void ReportUnknownArguments(const std::vector<std::string>& args, std::FILE* err) {
  for (const std::string& a : UnknownArguments(args))
    std::fprintf(err, "Orvane: unknown option \"%s\", ignored; see --help\n", a.c_str());
}

namespace {
// An argument holds the option, and none holds "-closeall" (which comes first).
bool WantsBeforeStartUp(const std::vector<std::string>& args, const char* option) {
  bool wanted = false;
  for (const std::string& a : args) {
    if (Holds(a, "-closeall")) return false;
    wanted = wanted || Holds(a, option);
  }
  return wanted;
}
}  // namespace

bool WantsSettingsCheck(const std::vector<std::string>& args) { return WantsBeforeStartUp(args, "-check"); }

int RunSettingsCheck(std::FILE* out) {
  const std::string userBase = UserConfigDir(false);
  if (userBase.empty()) {
    std::fprintf(out, "Orvane: neither XDG_CONFIG_HOME nor HOME names a directory\n");
    return 1;
  }
  const std::string userDir = userBase + "/Orvane";
  const std::string allDir = CommonConfigDir() + "/Orvane";
  CSignerLocation where;
  where.userDir = userDir;
  where.allUsersDir = allDir;
  where.readOnly = true;
  CSettingsSigner signer(where);

  bool ok = CheckOneFile(out, userDir + "/Settings.ini", signer, true, false);
  WarnIfOpenToOthers(out, userDir + "/Settings.ini");
  ok = CheckOneFile(out, allDir + "/Settings.ini", signer, geteuid() == 0, true) && ok;
  std::fprintf(out, ok ? "No problems found.\n" : "Problems found: see the lines above.\n");
  return ok ? 0 : 1;
}

bool WantsKeySetup(const std::vector<std::string>& args) { return WantsBeforeStartUp(args, "-setupkeys"); }

int RunKeySetup(std::FILE* out, std::FILE* err) {
  if (geteuid() != 0) {
    std::fprintf(err, "Orvane: only root can make the machine's signing key\n");
    return 1;
  }
  // Only the machine container: nothing of root's own, no settings file
  // touched, and a key that exists is kept.
  CSignerLocation where;
  where.allUsersDir = CommonConfigDir() + "/Orvane";
  where.machineSigner = true;
  CSettingsSigner signer;
  signer.Reopen(where);  // sets the location; without a per-user folder it opens nothing
  if (signer.CreateContainer() != SIGN_OK) {
    std::fprintf(err, "Orvane: the machine's signing key could not be made in %s: %s\n",
                 signer.MachineContainerDir().c_str(), std::strerror(signer.LastError()));
    return 1;
  }
  std::fprintf(out, "Orvane: the machine's signing key is in %s\n", signer.MachineContainerDir().c_str());
  return 0;
}

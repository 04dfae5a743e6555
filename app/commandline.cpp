// --help, --version, unknown arguments and the settings check.
#include "app/commandline.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "app/checkreport.h"
#include "platform/fileinfo.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "settings/settingssigner.h"

#ifndef ORVANE_VERSION
// Answers the options that can be served before the application starts, and picks out the
// arguments that deserve a warning. The caller tries --help and --version first, then the settings
// check, and reports unknown arguments only when neither ended the run. The check points one
// read-only signer at both settings directories and sends each file through the same report: read,
// verify the signature, list the rules by kind, then list the findings. The two results merge into
// the exit status.
#define ORVANE_VERSION "unknown"
#endif

namespace {

// Options are found anywhere in the lower-cased command line, so an
// argument holds an option when the option is part of its text.
const char* const kOptions[] = {"-closeall", "-sign",      "-service",  "-nf",     "-check",
                                "-settings", "-wait", "-setupkeys", "-journal"};

// Folds only the letters A to Z, whatever locale is set, so bytes of UTF-8 characters pass through
// unchanged.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The option must be given in lower case, since only the argument is folded: "--Check" becomes
// "--check", which contains "-check" at position 1.
bool Holds(const std::string& arg, const char* option) { return Lower(arg).find(option) != std::string::npos; }

// The one argument after the "-sign" option, when it is not an option: the
// file that "-sign FILE" signs.
bool SignFileArgument(const std::vector<std::string>& args, size_t& index) {
  for (const std::string& a : args)
    if (Holds(a, "-closeall") || Holds(a, "-nf")) return false;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (Holds(args[i], "-sign") && !args[i + 1].empty() && args[i + 1][0] != '-') {
      index = i + 1;
      return true;
    }
  return false;
}

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Both name the same existing directory (links and ".." resolved).
bool SameDirectory(const std::string& a, const std::string& b) {
  uint64_t deviceA = 0, inodeA = 0, deviceB = 0, inodeB = 0;
  return IsDirectory(a) && FileIdentity(a, deviceA, inodeA) && FileIdentity(b, deviceB, inodeB) &&
         deviceA == deviceB && inodeA == inodeB;
}

}  // namespace

std::string UsageText() {
  return "Usage: Orvane [option]\n"
         "Runs commands when things happen on this machine, by the rules of its settings files.\n"
         "\n"
         "Options (case does not matter):\n"
         "  -closeall   end every running instance of yours, then end\n"
         "  -sign       sign your settings file after editing it by hand (as root, also the all-users file)\n"
         "  -sign FILE  (root) sign the all-users file FILE that a tool has just written, and nothing\n"
         "              else; starts no instance\n"
         "  -check      check both settings files: the rules each kind loads, what would keep a rule\n"
         "              from loading, and the signatures; changes nothing; exit status 1 on a problem\n"
         "  -check --json  the same report as JSON for programs (its schema: check.schema.json beside\n"
         "              the manual)\n"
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
  // This pass has to finish before any argument is collected, because "-nf" may come last and
  // still clears the whole list.
  for (const std::string& a : args)
    if (Holds(a, "-nf")) return {};
  for (const std::string& a : args) {
    bool known = false;
    for (const char* option : kOptions) known = known || Holds(a, option);
    // The argument is kept in its original spelling, so the warning quotes what was typed.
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

bool WantsJson(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (Lower(a) == "--json") return true;
  return false;
}

int RunSettingsCheck(std::FILE* out, bool json) {
  const std::string userBase = UserConfigDir(false);
  if (userBase.empty()) {
    std::fprintf(json ? stderr : out, "Orvane: neither XDG_CONFIG_HOME nor HOME names a directory\n");
    return 1;
  }
  const std::string userDir = userBase + "/Orvane";
  const std::string allDir = CommonConfigDir() + "/Orvane";
  CSignerLocation where;
  where.userDir = userDir;
  where.allUsersDir = allDir;
  where.readOnly = true;
  CSettingsSigner signer(where);

  CCheckReport report;
  report.AddFile(userDir + "/Settings.ini", signer, true, false);
  report.AddFile(allDir + "/Settings.ini", signer, geteuid() == 0, true);
  std::fputs(json ? report.Json().c_str() : report.Text().c_str(), out);
  return report.Ok() ? 0 : 1;
}

bool WantsFileSigning(const std::vector<std::string>& args) {
  size_t index = 0;
  return SignFileArgument(args, index);
}

int RunFileSigning(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  size_t index = 0;
  if (!SignFileArgument(args, index)) return 1;
  const std::string& file = args[index];
  for (size_t i = 0; i < args.size(); ++i) {
    if (i == index || Holds(args[i], "-sign")) continue;
    std::fprintf(err, "Orvane: \"-sign FILE\" takes no other argument (\"%s\"); nothing was signed\n", args[i].c_str());
    return 1;
  }
  if (geteuid() != 0) {
    std::fprintf(err, "Orvane: only root can sign the settings file for all users; nothing was signed\n");
    return 1;
  }
  const std::string allDir = CommonConfigDir() + "/Orvane";
  const std::string allIni = allDir + "/Settings.ini";
  if (BaseName(file) != "Settings.ini" || !SameDirectory(Parent(file), allDir)) {
    std::fprintf(err, "Orvane: %s is not the settings file for all users (%s); nothing was signed\n", file.c_str(),
                 allIni.c_str());
    return 1;
  }
  // The signature covers what is read at that path: a link's target could
  // be changed by whoever owns it, and a device or FIFO is no settings file.
  const EntryKind entry = KindOfEntry(allIni);
  if (entry == EntryKind::Missing) {
    std::fprintf(err, "Orvane: %s: %s; nothing was signed\n", allIni.c_str(), std::strerror(errno));
    return 1;
  }
  if (entry != EntryKind::Regular) {
    std::fprintf(err, "Orvane: %s is not a regular file%s; nothing was signed\n", allIni.c_str(),
                 entry == EntryKind::Link ? " (a symbolic link)" : "");
    return 1;
  }
  // The machine's keys alone: nothing of root's own is made or used. A key
  // that is missing is made, as the first start as root does.
  CSignerLocation where;
  where.allUsersDir = allDir;
  where.machineSigner = true;
  CSettingsSigner signer(where);
  if (!signer.IsOpen() && (signer.CreateContainer() != SIGN_OK || !signer.Reopen())) {
    std::fprintf(err, "Orvane: the machine's signing key could not be opened or made in %s: %s; nothing was signed\n",
                 signer.MachineContainerDir().c_str(), std::strerror(signer.LastError()));
    return 1;
  }
  // Signed under the path every instance reads it by, whatever path was typed.
  const int rc = signer.SignFile(allIni, allIni + ".sig");
  if (rc != SIGN_OK) {
    std::fprintf(err, "Orvane: could not sign %s: %s\n", allIni.c_str(), CSettingsSigner::SignFailureText(rc));
    return 1;
  }
  std::fprintf(out, "Orvane: signed %s\n", allIni.c_str());
  return 0;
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
  signer.Reopen(where);  // sets the location; opens the machine keys when they are already there
  if (signer.CreateContainer() != SIGN_OK) {
    std::fprintf(err, "Orvane: the machine's signing key could not be made in %s: %s\n",
                 signer.MachineContainerDir().c_str(), std::strerror(signer.LastError()));
    return 1;
  }
  std::fprintf(out, "Orvane: the machine's signing key is in %s\n", signer.MachineContainerDir().c_str());
  return 0;
}

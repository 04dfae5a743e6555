// The parts of Orvane's command line that a person at a shell meets before
// start-up: --help and --version, the warning for an argument that holds no
// option, and "-check", which reads both settings files and says what would
// keep a rule from loading, without starting anything or touching any file;
// "-sign FILE", root's signing of the all-users file a configuration tool
// has just written; and "-setupkeys", the package's making of the machine's
// signing key.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Runs --help (-h) or --version (-V) when an argument is exactly one of
// them (they come before anything else). True when one ran; exitCode is then set.
bool RunInformationOption(const std::vector<std::string>& args, std::FILE* out, int& exitCode);

// The arguments (program name excluded) that hold none of Orvane's options.
// None when any argument holds "-nf": the command line then goes to the
// script wizard whole.
std::vector<std::string> UnknownArguments(const std::vector<std::string>& args);
// Writes "unknown option ..., ignored; see --help" for each of them.
void ReportUnknownArguments(const std::vector<std::string>& args, std::FILE* err);

// True when an argument holds "-check" (and none holds "-closeall", which
// comes first).
bool WantsSettingsCheck(const std::vector<std::string>& args);
// True when an argument is "--json" (in any case): -check then writes its
// report as JSON (docs/check.schema.json).
bool WantsJson(const std::vector<std::string>& args);
// Checks the per-user and the all-users settings file where the XDG
// variables put them; writes the report to out, as text or as JSON. 0 when
// nothing is wrong, 1 otherwise.
int RunSettingsCheck(std::FILE* out, bool json = false);

// True when the argument after one that holds "-sign" is no option: a file
// to sign (and none holds "-closeall" or "-nf").
bool WantsFileSigning(const std::vector<std::string>& args);
// Root only, and nothing else given: signs that file, which must be the
// all-users Settings.ini and a regular file, with the machine's key, and
// starts nothing. 0 when it was signed; 1 with the reason on err otherwise.
int RunFileSigning(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// True when an argument holds "-setupkeys" (and none holds "-closeall").
bool WantsKeySetup(const std::vector<std::string>& args);
// Root only: makes the machine's signing key in the all-users settings
// directory when it is missing, as the first start as root does, and
// nothing else (the package's set-up runs it). 0 when the key is there.
int RunKeySetup(std::FILE* out, std::FILE* err);

std::string UsageText();

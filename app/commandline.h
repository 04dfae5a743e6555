// The parts of Orvane's command line that a person at a shell meets before
// start-up: --help and --version, the warning for an argument that holds no
// option, and "-check", which reads both settings files and says what would
// keep a rule from loading, without starting anything or touching any file.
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
// Checks the per-user and the all-users settings file where the XDG
// variables put them; writes the report to out. 0 when nothing is wrong,
// 1 otherwise.
int RunSettingsCheck(std::FILE* out);

std::string UsageText();

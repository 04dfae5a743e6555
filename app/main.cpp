// Orvane: the main program.
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "app/commandline.h"
#include "app/logview.h"
#include "app/orvaneapp.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/signals.h"

// One-shot options are tried in a fixed order and the first match ends the program with its own
// exit code; the application object is built only when none matches.
int main(int argc, char** argv) {
  UseOneHeap();
  IgnoreEarlySignals();
  std::setlocale(LC_ALL, "");
  // Skips the program's name; with argc 0 both ends are argv, which gives an empty list.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int exitCode = 0;
  if (RunInformationOption(args, stdout, exitCode)) return exitCode;
  // Before -check: the file's path may hold an option's letters.
  if (WantsFileSigning(args)) return RunFileSigning(args, stdout, stderr);
  if (WantsSettingsCheck(args)) return RunSettingsCheck(stdout, WantsJson(args));
  if (WantsKeySetup(args)) return RunKeySetup(stdout, stderr);
  bool follow = false;
  if (WantsLogView(args, follow)) return RunLogView(UserConfigDir(false) + "/Orvane/Orvane.log", follow, stdout, stderr);
  ReportUnknownArguments(args, stderr);
  COrvaneApp app(argc, argv);
  // False also covers ordinary ends such as "-closeall" or "-sign"; ExitCode() tells them from
  // failures.
  if (!app.InitInstance()) return app.ExitCode();
  return app.Run();
}

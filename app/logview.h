// "Orvane -log": the activity log printed as UTF-8 text with LF (the older
// part, Orvane.log.1, first), and with -f followed as it grows, across its
// move to Orvane.log.1 at the size bound, as tail -f follows a file. It
// starts no instance and writes no file.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// True when an argument is "-log" (or "--log"); follow is set when another
// is "-f" (or "--follow").
bool WantsLogView(const std::vector<std::string>& args, bool& follow);
// Prints the log at logPath (and logPath + ".1" before it). 0 when printed
// (or, following, when the output was closed), 1 when there is no log.
int RunLogView(const std::string& logPath, bool follow, std::FILE* out, std::FILE* err);

// Placeholder expansion and command execution for firing rules.
//
// A command exists in two forms that come from one template and one set of
// values. The line (ExpandCommand) is the template with every placeholder
// replaced in place, within the fixed line limits; it is what the log shows.
// The argument vector is what starts: the template is split into arguments
// first and the placeholders are replaced inside each one, so a value from
// outside (a file name, a log message) always stays inside one argument and
// can never choose another program or add arguments. Nothing of it is cut.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/eventpayload.h"

class CChildReaper;
class CChildStarter;

constexpr size_t kCommandLineLimit = 2079;  // characters of the line being expanded
constexpr size_t kValueEndLimit = 1040;     // an inserted value ends by this character

struct CExpandedCommand {
  std::wstring m_strLine;           // ExpandCommand's result
  std::vector<std::string> m_argv;  // file first, then the parameters (UTF-8)
  std::vector<std::string> m_env;   // "ORVANE_<NAME>=value" of every non-null value
};

// Every occurrence of name (without regard to case) replaced by the value;
// a null value leaves the line as it is. A value appended once the result
// holds kValueEndLimit characters is cut there; the line's own characters
// are always kept.
std::wstring ReplacePlaceholder(std::wstring_view line, std::wstring_view name,
                                const std::optional<std::wstring>& value);

// The template cut to kCommandLineLimit, then each placeholder in table
// order replaced (each step's result cut again), so text an earlier value
// brought in meets the later placeholders.
std::wstring ExpandCommand(std::wstring_view commandTemplate, const wchar_t* const* placeholders,
                           const CEventValues& values, size_t count);

// Both forms of the command. The template splits at blanks (the space
// character); double or single quotes group and are removed; a backslash
// outside single quotes takes the next character literally. An unterminated
// quote is literal and takes the rest of the template into its argument. An
// argument without quotes that expands to nothing is dropped.
CExpandedCommand BuildCommand(std::string_view commandTemplate, const wchar_t* const* placeholders,
                              const CEventValues& values);

// Starts the command: a program directly (argv[0] looked up on PATH when it
// holds no "/"), anything else that exists or looks like a URL through
// xdg-open; a ".job" file starts the systemd unit of its name. The working
// directory is the file's directory when it names one. True for an empty
// command, or when something was started.
bool RunCommand(const CExpandedCommand& command, CChildReaper& reaper);

// RunCommand in two halves, for a thread that must not wait: StartCommand
// starts the child and hands it to the reaper (any thread); what may wait
// or write the log, the scheduled task and the line about children beyond
// the descriptors, is left to FinishCommand on the main thread.
struct CCommandStart {
  bool m_bStarted = true;       // false: nothing could be started
  bool m_bFirstPolled = false;  // the first child the reaper must poll
  std::string m_strTask;        // a ".job" command's task, not yet started
};
// With a starter, a program is started without waiting for its exec
// (CChildStarter); without one, as RunCommand does.
CCommandStart StartCommand(const CExpandedCommand& command, CChildReaper& reaper, CChildStarter* starter = nullptr);
bool FinishCommand(const CCommandStart& start, const CChildReaper& reaper);

// Starts the unit name + ".service"; true when the service manager took it.
bool RunScheduledTask(std::string_view name);

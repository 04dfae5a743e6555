// Placeholder expansion and command execution for firing rules.
//
// A command exists in two forms that come from one template and one set of
// values. The line (ExpandCommand) is the template with every placeholder
// replaced in place, within the fixed line limits; it is what the log shows.
// The argument vector is what starts: the template is split into arguments
// first and the placeholders are replaced inside each one, so a value from
// outside (a file name, a log message) always stays inside one argument and
// can never choose another program or add arguments. Nothing of it is cut.
//
// Both forms replace in one pass over the template's own text: a value is
// never searched for placeholders, so text in a value stays as it came
// (a file named %TYPE% is that name) and the expansion is never larger
// than the template with each placeholder written over by its value. How
// the command starts (program, document, address, work item) is read from
// the template too, before any value is in it.
#pragma once

#include <optional>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

#include "engine/eventpayload.h"

class CChildReaper;
struct CChildEnd;
class CChildStarter;

constexpr size_t kCommandLineLimit = 2079;  // characters of the line being expanded
constexpr size_t kValueEndLimit = 1040;     // an inserted value ends by this character

// What the template's first word is, read before any value is put in.
enum class StartKind {
  Named,    // the rule's own text: a program (found on PATH when bare), a document, an address or a work item
  Path,     // it holds a placeholder: the value is a path to run or open, never a work item, address or option
  Address,  // an address of the rule's own text that a value completes: opened
  Task,     // a work item ("x.job") of the rule's own text that a value completes
};

struct CExpandedCommand {
  std::wstring m_strLine;           // ExpandCommand's result
  std::vector<std::string> m_argv;  // file first, then the parameters (UTF-8)
  std::vector<std::string> m_env;   // "ORVANE_<NAME>=value" of every non-null value that fits
  StartKind m_kind = StartKind::Named;
  // The arguments with their values pass what exec takes: m_argv is empty
  // and nothing starts.
  bool m_bTooLong = false;
  // The rule it is run for, as the log names it ("[FOLDER] 3"): the end of
  // a started child is reported under it. Empty: not reported.
  std::string m_strRule;
};

// Every occurrence of name (without regard to case) replaced by the value;
// a null value leaves the line as it is. A value appended once the result
// holds kValueEndLimit characters is cut there; the line's own characters
// are always kept.
std::wstring ReplacePlaceholder(std::wstring_view line, std::wstring_view name,
                                const std::optional<std::wstring>& value);

// The template cut to kCommandLineLimit with its placeholders replaced in
// one pass, the result cut to kCommandLineLimit. Where two names of the
// table could claim the same text, the earlier name in the table wins.
std::wstring ExpandCommand(std::wstring_view commandTemplate, const wchar_t* const* placeholders,
                           const CEventValues& values, size_t count);

// Both forms of the command. The template splits at blanks (the space
// character); double or single quotes group and are removed; a backslash
// outside single quotes takes the next character literally. An unterminated
// quote is literal and takes the rest of the template into its argument.
// Every argument of the template stays one argument, also one that
// expands to nothing. argumentSpace: the bytes exec takes for arguments and
// environment (0: what the system gives, ArgumentSpace()); arguments past
// it make the command m_bTooLong, and environment entries past what the
// arguments leave are left out.
CExpandedCommand BuildCommand(std::string_view commandTemplate, const wchar_t* const* placeholders,
                              const CEventValues& values, size_t argumentSpace = 0);

// The name a placeholder's value has in a command's environment and in the
// journal: "%FILE1%" is ORVANE_FILE1.
std::string EnvName(std::wstring_view placeholder);

// Whether the template's first word holds text of a placeholder's form
// (%WORD%): then an event's value decides what program runs.
bool ProgramFromValue(std::string_view commandTemplate);

// Starts the command by its kind. Named: a program directly (argv[0]
// looked up on PATH when it holds no "/"), anything else that exists or
// looks like a URL through xdg-open; a ".job" file starts the systemd unit
// of its name. Path: the file made absolute, run when it is a program,
// else opened when it exists. Address: opened. Task: the unit of its name.
// The working directory is the file's directory when it names one. True
// for an empty command, or when something was started.
bool RunCommand(const CExpandedCommand& command, CChildReaper& reaper);

// RunCommand in two halves, for a thread that must not wait: StartCommand
// starts the child and hands it to the reaper (any thread); what may wait
// or write the log, the scheduled task and the line about children beyond
// the descriptors, is left to FinishCommand on the main thread.
struct CCommandStart {
  bool m_bStarted = true;       // false: nothing could be started
  bool m_bFirstPolled = false;  // the first child the reaper must poll
  bool m_bTooLong = false;      // refused: past what exec takes
  std::string m_strTask;        // a ".job" command's task, not yet started
  pid_t m_pid = 0;              // the child started (0: none, or a task)
};
// With a starter, a program is started without waiting for its exec
// (CChildStarter); without one, as RunCommand does.
CCommandStart StartCommand(const CExpandedCommand& command, CChildReaper& reaper, CChildStarter* starter = nullptr);
bool FinishCommand(const CCommandStart& start, const CChildReaper& reaper);

// The line for a command's end: "The command of rule [FOLDER] 3 (process
// 1234) ended with exit status 2 after 0.15 s." or "... was ended by signal
// 9 (SIGKILL) after ...".
std::wstring CommandEndText(const CChildEnd& end);
// Whether that end is a failure (not exit status 0).
bool CommandEndFailed(const CChildEnd& end);

// Starts the unit name + ".service"; true when the service manager took it.
bool RunScheduledTask(std::string_view name);

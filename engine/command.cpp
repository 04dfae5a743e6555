// Expansion of command templates and the start of the result: see
// command.h for why the logged line and the started arguments are built
// apart from each other.
#include "engine/command.h"

#include <algorithm>
#include <cstring>
#include <cwctype>

#include "log/activitylog.h"
#include "platform/childreaper.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/systemdunit.h"
#include "platform/textconv.h"

namespace {

constexpr size_t kUnlimited = std::wstring::npos;

bool StartsWithNoCase(std::wstring_view line, size_t pos, std::wstring_view name) {
  if (line.size() - pos < name.size()) return false;
  for (size_t k = 0; k < name.size(); ++k)
    if (FoldWide(line[pos + k]) != FoldWide(name[k])) return false;
  return true;
}

// One placeholder found in a text: where it stands and whose value it takes.
struct CPlaceholderAt {
  size_t pos;
  size_t len;
  size_t index;
};

// Every occurrence, in text order, of each name of the table that has a
// value. The names claim the text in table order, left to right, each in
// what the earlier ones left, so no two overlap.
std::vector<CPlaceholderAt> FindPlaceholders(std::wstring_view text, const wchar_t* const* names,
                                             const CEventValues& values, size_t count) {
  std::vector<CPlaceholderAt> found;
  // Most parts of a command hold no placeholder at all.
  const bool percent = text.find(L'%') != std::wstring_view::npos;
  std::vector<bool> taken;
  for (size_t i = 0; i < count && i < values.size(); ++i) {
    const std::wstring_view name = names[i];
    if (!values[i] || name.empty() || name.size() > text.size() || (name[0] == L'%' && !percent)) continue;
    if (taken.empty()) taken.assign(text.size(), false);
    for (size_t pos = 0; pos + name.size() <= text.size();) {
      bool free = StartsWithNoCase(text, pos, name);
      for (size_t k = pos; free && k < pos + name.size(); ++k) free = !taken[k];
      if (!free) {
        ++pos;
        continue;
      }
      for (size_t k = pos; k < pos + name.size(); ++k) taken[k] = true;
      found.push_back({pos, name.size(), i});
      pos += name.size();
    }
  }
  std::sort(found.begin(), found.end(),
            [](const CPlaceholderAt& a, const CPlaceholderAt& b) { return a.pos < b.pos; });
  return found;
}

// The text with each found placeholder written over by its value. A value
// is cut so that it ends by valueEnd (kUnlimited: never); the text's own
// characters are always kept. Nullopt once the result passes sizeLimit.
std::optional<std::wstring> Substitute(std::wstring_view text, const std::vector<CPlaceholderAt>& found,
                                       const CEventValues& values, size_t valueEnd,
                                       size_t sizeLimit = kUnlimited) {
  std::wstring out;
  out.reserve(text.size());
  size_t pos = 0;
  for (const CPlaceholderAt& at : found) {
    out.append(text, pos, at.pos - pos);
    const std::wstring& value = *values[at.index];
    if (valueEnd == kUnlimited)
      out += value;
    else if (out.size() < valueEnd)
      out.append(value, 0, valueEnd - out.size());
    if (out.size() > sizeLimit) return std::nullopt;
    pos = at.pos + at.len;
  }
  out.append(text, pos);
  if (out.size() > sizeLimit) return std::nullopt;
  return out;
}

struct CTemplateArg {
  std::wstring text;
  bool quoted = false;
};

std::vector<CTemplateArg> SplitTemplate(std::wstring_view t) {
  std::vector<CTemplateArg> out;
  const size_t n = t.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && t[i] == L' ') ++i;
    if (i >= n) break;
    CTemplateArg arg;
    while (i < n && t[i] != L' ') {
      const wchar_t c = t[i];
      if (c == L'"' || c == L'\'') {
        std::wstring inner;
        size_t k = i + 1;
        bool closed = false;
        for (; k < n; ++k) {
          if (c == L'"' && t[k] == L'\\' && k + 1 < n) {
            inner += t[++k];
            continue;
          }
          if (t[k] == c) {
            closed = true;
            break;
          }
          inner += t[k];
        }
        if (!closed) {
          // Taken literally, as the whole rest of the template: a template
          // that opens with a quote and never closes it names one file.
          arg.text.append(t.substr(i));
          i = n;
          break;
        }
        arg.text += inner;
        arg.quoted = true;
        i = k + 1;
      } else if (c == L'\\' && i + 1 < n) {
        arg.text += t[i + 1];
        i += 2;
      } else {
        arg.text += c;
        ++i;
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace

std::string EnvName(std::wstring_view placeholder) {
  std::string name = "ORVANE_";
  for (wchar_t c : placeholder) {
    if (c == L'%') continue;
    name += (c >= L'a' && c <= L'z') ? char(c - L'a' + L'A') : char(c);
  }
  return name;
}

namespace {

// scheme ":" something, the scheme at least two characters so that a name
// like "c:x" is not taken for one.
bool LooksLikeUrl(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon < 2 || colon + 1 >= s.size()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    const char c = s[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool IsJobName(std::string_view namePart) {
  const size_t dot = namePart.rfind('.');
  return dot != std::string_view::npos && AsciiEqualNoCase(namePart.substr(dot), ".job");
}

std::string_view NamePart(std::string_view file) {
  const size_t slash = file.rfind('/');
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

// "%" letters or digits "%": what every kind's placeholder names look like.
bool HoldsPlaceholderForm(std::wstring_view text) {
  for (size_t open = text.find(L'%'); open != std::wstring_view::npos;) {
    size_t k = open + 1;
    while (k < text.size() && std::iswalnum(text[k])) ++k;
    if (k < text.size() && text[k] == L'%' && k > open + 1) return true;
    open = text.find(L'%', k);
  }
  return false;
}

bool HoldsPlaceholder(std::wstring_view text, const wchar_t* const* names, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const std::wstring_view name = names[i];
    for (size_t pos = 0; !name.empty() && pos + name.size() <= text.size(); ++pos)
      if (StartsWithNoCase(text, pos, name)) return true;
  }
  return false;
}

StartKind KindOfFirstWord(std::wstring_view word, const wchar_t* const* names, size_t count) {
  if (!HoldsPlaceholder(word, names, count)) return StartKind::Named;
  const std::string text = WideToUtf8(word);
  if (LooksLikeUrl(text)) return StartKind::Address;
  if (IsJobName(NamePart(text))) return StartKind::Task;
  return StartKind::Path;
}

// What exec counts for one string: its bytes, its terminator, its pointer.
size_t ExecSpace(const std::string& s) { return s.size() + 1 + sizeof(char*); }

}  // namespace

std::wstring ReplacePlaceholder(std::wstring_view line, std::wstring_view name,
                                const std::optional<std::wstring>& value) {
  const std::wstring nameText(name);
  const wchar_t* const names[] = {nameText.c_str()};
  const CEventValues values = {value};
  return *Substitute(line, FindPlaceholders(line, names, values, 1), values, kValueEndLimit);
}

std::wstring ExpandCommand(std::wstring_view commandTemplate, const wchar_t* const* placeholders,
                           const CEventValues& values, size_t count) {
  const std::wstring_view text = commandTemplate.substr(0, kCommandLineLimit);
  std::wstring line = *Substitute(text, FindPlaceholders(text, placeholders, values, count), values, kValueEndLimit);
  if (line.size() > kCommandLineLimit) line.resize(kCommandLineLimit);
  return line;
}

CExpandedCommand BuildCommand(std::string_view commandTemplate, const wchar_t* const* placeholders,
                              const CEventValues& values, size_t argumentSpace) {
  CExpandedCommand cmd;
  const std::wstring wideTemplate = Utf8ToWide(commandTemplate);
  cmd.m_strLine = ExpandCommand(wideTemplate, placeholders, values, values.size());
  size_t room = argumentSpace ? argumentSpace : ArgumentSpace();
  const size_t stringLimit = ArgumentStringLimit();
  const std::vector<CTemplateArg> args = SplitTemplate(wideTemplate);
  if (!args.empty()) cmd.m_kind = KindOfFirstWord(args.front().text, placeholders, values.size());
  for (const CTemplateArg& arg : args) {
    // An argument is never longer in UTF-8 than in characters, so one
    // whose characters pass the room is too long before it is converted.
    const std::optional<std::wstring> text = Substitute(
        arg.text, FindPlaceholders(arg.text, placeholders, values, values.size()), values, kUnlimited, room);
    std::string bytes = text ? WideToUtf8(*text) : std::string();
    if (!text || bytes.size() >= stringLimit || ExecSpace(bytes) > room) {
      cmd.m_bTooLong = true;
      cmd.m_argv.clear();
      return cmd;
    }
    room -= ExecSpace(bytes);
    cmd.m_argv.push_back(std::move(bytes));
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (!values[i]) continue;
    std::string entry = EnvName(placeholders[i]) + "=" + WideToUtf8(*values[i]);
    // exec refuses the whole start when one string or all of them pass its
    // limits; such a value (a long journal message) stays out of the
    // environment rather than stop the command. In the arguments it still
    // expands.
    if (entry.size() >= stringLimit || ExecSpace(entry) > room) continue;
    room -= ExecSpace(entry);
    cmd.m_env.push_back(std::move(entry));
  }
  return cmd;
}

bool ProgramFromValue(std::string_view commandTemplate) {
  const std::vector<CTemplateArg> args = SplitTemplate(Utf8ToWide(commandTemplate));
  return !args.empty() && HoldsPlaceholderForm(args.front().text);
}

bool RunCommand(const CExpandedCommand& command, CChildReaper& reaper) {
  return FinishCommand(StartCommand(command, reaper), reaper);
}

CCommandStart StartCommand(const CExpandedCommand& command, CChildReaper& reaper, CChildStarter* starter) {
  CCommandStart start;
  if (command.m_bTooLong) {
    start.m_bStarted = false;
    start.m_bTooLong = true;
    return start;
  }
  if (command.m_argv.empty()) return start;
  const std::string& file = command.m_argv[0];
  if (file.empty()) {
    // A value left the program empty: there is nothing to run or open (the
    // working directory is no stand-in for it).
    start.m_bStarted = std::all_of(command.m_argv.begin(), command.m_argv.end(),
                                   [](const std::string& a) { return a.empty(); });
    return start;
  }
  const StartKind kind = command.m_kind;
  const size_t slash = file.rfind('/');
  const std::string_view namePart = NamePart(file);
  if (kind == StartKind::Task || (kind == StartKind::Named && IsJobName(namePart))) {
    start.m_strTask = std::string(namePart.substr(0, namePart.rfind('.')));
    return start;
  }

  CSpawnRequest request;
  request.argv = command.m_argv;
  request.extraEnv = command.m_env;
  if (slash != std::string::npos) request.workingDir = file.substr(0, slash + 1);
  std::string target;
  if (kind == StartKind::Address) {
    target = file;
    request.workingDir.clear();  // its slashes name no directory
  } else {
    // The child changes directory before exec, so a relative program path is
    // made absolute against ours first. A path from a value is a path: it is
    // not looked up on PATH.
    const bool search = kind == StartKind::Named && slash == std::string::npos;
    const std::string program = search ? FindOnPath(file) : AbsolutePath(file);
    if (!program.empty() && IsExecutableFile(program)) {
      request.program = program;
      // A value's text as the program's own name could read as an option
      // to it (a leading "-" makes a shell a login shell).
      if (kind == StartKind::Path) request.argv[0] = program;
    } else if (PathExists(AbsolutePath(file))) {
      target = AbsolutePath(file);
    } else if (kind == StartKind::Named && LooksLikeUrl(file)) {
      target = file;
      request.workingDir.clear();
    } else {
      start.m_bStarted = false;
      return start;
    }
  }
  // xdg-open takes one file; the parameters have no place there.
  if (!target.empty()) request.argv = {"xdg-open", target};
  const pid_t pid = starter ? starter->Start(request) : SpawnChild(request);
  if (pid < 0) {
    start.m_bStarted = false;
    return start;
  }
  start.m_pid = pid;
  start.m_bFirstPolled = reaper.Adopt(pid, command.m_strRule) == CChildReaper::Adoption::FirstPolled;
  return start;
}

bool FinishCommand(const CCommandStart& start, const CChildReaper& reaper) {
  if (start.m_bTooLong)
    LogError(WFormat(L"A command was not started: with its values, its arguments pass the %u bytes the system "
                     L"takes for a program's arguments and environment.",
                     static_cast<unsigned>(ArgumentSpace())));
  if (!start.m_strTask.empty()) return RunScheduledTask(start.m_strTask);
  if (start.m_bFirstPolled)
    LogError(WFormat(L"%u commands are running, more than there are file descriptors to watch them by; those "
                     L"beyond are checked every %d ms.",
                     static_cast<unsigned>(reaper.Pending()), CChildReaper::kPollMs));
  return start.m_bStarted;
}

bool RunScheduledTask(std::string_view name) { return StartSystemdUnit(std::string(name) + ".service"); }

std::wstring CommandEndText(const CChildEnd& end) {
  const std::wstring head = WFormat(L"The command of rule %s (process %d) ", Utf8ToWide(end.label),
                                    static_cast<int>(end.pid));
  const std::wstring after = WFormat(L" after %d.%02d s.", static_cast<int>(end.runMs / 1000),
                                     static_cast<int>(end.runMs % 1000 / 10));
  if (!end.signalled) return head + WFormat(L"ended with exit status %d", end.status) + after;
  const char* name = sigabbrev_np(end.status);
  return head + WFormat(L"was ended by signal %d", end.status) +
         (name ? L" (SIG" + Utf8ToWide(name) + L")" : std::wstring()) + after;
}

bool CommandEndFailed(const CChildEnd& end) { return end.signalled || end.status != 0; }

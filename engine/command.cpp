// Expansion of command templates and the start of the result: see
// command.h for why the logged line and the started arguments are built
// apart from each other.
#include "engine/command.h"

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

std::wstring Replace(std::wstring_view line, std::wstring_view name, const std::optional<std::wstring>& value,
                     size_t valueEndLimit) {
  if (!value || name.empty()) return std::wstring(line);
  // Most parts of a command hold no placeholder at all.
  if (name[0] == L'%' && line.find(L'%') == std::wstring_view::npos) return std::wstring(line);
  std::wstring out;
  out.reserve(line.size());
  size_t pos = 0;
  while (pos < line.size()) {
    if (StartsWithNoCase(line, pos, name)) {
      if (valueEndLimit == kUnlimited) {
        out += *value;
      } else if (out.size() < valueEndLimit) {
        out.append(*value, 0, valueEndLimit - out.size());
      }
      pos += name.size();
    } else {
      out += line[pos++];
    }
  }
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

constexpr size_t kEnvStringLimit = 32 * 4096;  // with its terminator

std::string EnvName(std::wstring_view placeholder) {
  std::string name = "ORVANE_";
  for (wchar_t c : placeholder) {
    if (c == L'%') continue;
    name += (c >= L'a' && c <= L'z') ? char(c - L'a' + L'A') : char(c);
  }
  return name;
}

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAnsi(a[i]) != FoldAnsi(b[i])) return false;
  return true;
}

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

}  // namespace

std::wstring ReplacePlaceholder(std::wstring_view line, std::wstring_view name,
                                const std::optional<std::wstring>& value) {
  return Replace(line, name, value, kValueEndLimit);
}

std::wstring ExpandCommand(std::wstring_view commandTemplate, const wchar_t* const* placeholders,
                           const CEventValues& values, size_t count) {
  std::wstring line(commandTemplate.substr(0, kCommandLineLimit));
  for (size_t i = 0; i < count && i < values.size(); ++i) {
    line = ReplacePlaceholder(line, placeholders[i], values[i]);
    if (line.size() > kCommandLineLimit) line.resize(kCommandLineLimit);
  }
  return line;
}

CExpandedCommand BuildCommand(std::string_view commandTemplate, const wchar_t* const* placeholders,
                              const CEventValues& values) {
  CExpandedCommand cmd;
  const std::wstring wideTemplate = Utf8ToWide(commandTemplate);
  cmd.m_strLine = ExpandCommand(wideTemplate, placeholders, values, values.size());
  for (CTemplateArg& arg : SplitTemplate(wideTemplate)) {
    // The same cascade as the line, but nothing is cut.
    for (size_t i = 0; i < values.size(); ++i) arg.text = Replace(arg.text, placeholders[i], values[i], kUnlimited);
    if (arg.text.empty() && !arg.quoted) continue;
    cmd.m_argv.push_back(WideToUtf8(arg.text));
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (!values[i]) continue;
    std::string entry = EnvName(placeholders[i]) + "=" + WideToUtf8(*values[i]);
    // exec refuses the whole start when one string passes MAX_ARG_STRLEN;
    // such a value (a long journal message) stays out of the environment
    // rather than stop the command. In the arguments it still expands.
    if (entry.size() < kEnvStringLimit) cmd.m_env.push_back(std::move(entry));
  }
  return cmd;
}

bool RunCommand(const CExpandedCommand& command, CChildReaper& reaper) {
  return FinishCommand(StartCommand(command, reaper), reaper);
}

CCommandStart StartCommand(const CExpandedCommand& command, CChildReaper& reaper, CChildStarter* starter) {
  CCommandStart start;
  if (command.m_argv.empty()) return start;
  const std::string& file = command.m_argv[0];
  const size_t slash = file.rfind('/');
  const std::string namePart = slash == std::string::npos ? file : file.substr(slash + 1);
  const size_t dot = namePart.rfind('.');
  if (dot != std::string::npos && EqualsNoCaseAscii(std::string_view(namePart).substr(dot), ".job")) {
    start.m_strTask = namePart.substr(0, dot);
    return start;
  }

  CSpawnRequest request;
  request.argv = command.m_argv;
  request.extraEnv = command.m_env;
  if (slash != std::string::npos) request.workingDir = file.substr(0, slash + 1);
  // The child changes directory before exec, so a relative program path is
  // made absolute against ours first.
  const std::string program = slash != std::string::npos ? AbsolutePath(file) : FindOnPath(file);
  if (!program.empty() && IsExecutableFile(program)) {
    request.program = program;
  } else {
    std::string target;
    const std::string local = AbsolutePath(file);
    if (PathExists(local))
      target = local;
    else if (LooksLikeUrl(file)) {
      target = file;
      request.workingDir.clear();  // its slashes name no directory
    } else {
      start.m_bStarted = false;
      return start;
    }
    // xdg-open takes one file; the parameters have no place there.
    request.argv = {"xdg-open", target};
  }
  const pid_t pid = starter ? starter->Start(request) : SpawnChild(request);
  if (pid < 0) {
    start.m_bStarted = false;
    return start;
  }
  start.m_bFirstPolled = reaper.Adopt(pid) == CChildReaper::Adoption::FirstPolled;
  return start;
}

bool FinishCommand(const CCommandStart& start, const CChildReaper& reaper) {
  if (!start.m_strTask.empty()) return RunScheduledTask(start.m_strTask);
  if (start.m_bFirstPolled)
    LogError(WFormat(L"%u commands are running, more than there are file descriptors to watch them by; those "
                     L"beyond are checked every %d ms.",
                     static_cast<unsigned>(reaper.Pending()), CChildReaper::kPollMs));
  return start.m_bStarted;
}

bool RunScheduledTask(std::string_view name) { return StartSystemdUnit(std::string(name) + ".service"); }

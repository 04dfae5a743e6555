// Command templates and values from anywhere: expansion must not fail, the
// logged line keeps its limit, every argument of the template stays one
// argument, a value arrives in its argument byte for byte (the placeholder
// names and control bytes in it untouched), and the arguments are never
// larger than the template with each placeholder written over by the
// longest value.
//
// Input: the template, then up to four values, each ended by a NUL (a value
// not given is missing). In a value, the bytes 0x01 to 0x04 stand for the
// four placeholder names, so that values full of them are found at once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/command.h"
#include "platform/textconv.h"

namespace {

const wchar_t* const kNames[] = {L"%NAME%", L"%FILE1%", L"%FILE2%", L"%TYPE%"};
const char* const kNamesUtf8[] = {"%name%", "%FILE1%", "%File2%", "%TYPE%"};

std::string WithNames(const std::string& raw) {
  std::string out;
  for (char c : raw) {
    if (c >= 1 && c <= 4)
      out += kNamesUtf8[c - 1];
    else
      out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t nul; parts.size() < 5 && (nul = input.find('\0', start)) != std::string::npos; start = nul + 1)
    parts.push_back(input.substr(start, nul - start));
  if (parts.size() < 5) parts.push_back(input.substr(std::min(start, input.size())));
  const std::string tmpl = parts[0];

  CEventValues values(4), missing(4);
  std::vector<std::string> bytes(4);
  size_t longest = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (i + 1 >= parts.size()) continue;
    bytes[i] = WithNames(parts[i + 1]);
    values[i] = Utf8ToWide(bytes[i]);
    longest = std::max(longest, bytes[i].size());
  }

  const CExpandedCommand without = BuildCommand(tmpl, kNames, missing);
  const CExpandedCommand with = BuildCommand(tmpl, kNames, values);
  if (with.m_strLine.size() > kCommandLineLimit) abort();
  if (!with.m_bTooLong && with.m_argv.size() != without.m_argv.size()) abort();
  if (with.m_kind != without.m_kind) abort();  // read from the template alone
  size_t total = 0;
  for (const std::string& a : with.m_argv) total += a.size();
  // Each placeholder holds a "%", and no two overlap.
  const size_t percents = static_cast<size_t>(std::count(tmpl.begin(), tmpl.end(), '%'));
  if (total > tmpl.size() + percents * longest) abort();
  size_t present = 0;
  for (const auto& v : values) present += v.has_value();
  if (with.m_env.size() > present || !without.m_env.empty()) abort();

  // A value is never searched: alone in its argument, it arrives as it came.
  for (size_t i = 0; i < 4; ++i) {
    if (!values[i]) continue;
    const std::string one = std::string("p \"") + kNamesUtf8[i] + "\"";
    const CExpandedCommand cmd = BuildCommand(one, kNames, values);
    if (cmd.m_bTooLong) continue;
    if (cmd.m_argv.size() != 2 || cmd.m_argv[1] != bytes[i]) abort();
  }
  return 0;
}

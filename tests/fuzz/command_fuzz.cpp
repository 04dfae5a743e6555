// Command templates and values from anywhere: expansion must not fail, the
// logged line keeps its limit, and a value never adds an argument (it can
// only empty one that held nothing else).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "engine/command.h"
#include "platform/textconv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string tmpl = input.substr(0, cut);
  const std::string value = cut == std::string::npos ? std::string() : input.substr(cut + 1);
  const wchar_t* const placeholders[] = {L"%NAME%"};

  const CExpandedCommand without = BuildCommand(tmpl, placeholders, {std::nullopt});
  const CExpandedCommand with = BuildCommand(tmpl, placeholders, {Utf8ToWide(value)});
  if (with.m_strLine.size() > kCommandLineLimit) abort();
  if (with.m_argv.size() > without.m_argv.size()) abort();
  if (!value.empty() && with.m_argv.size() != without.m_argv.size()) abort();
  if (with.m_env.size() != 1 || !without.m_env.empty()) abort();
  return 0;
}

// Fuzz target: the folder patterns (the watcher's lists and PathMatchSpecA)
// on arbitrary names and patterns. The input is name NUL pattern.
#include <cstddef>
#include <cstdint>
#include <string>

#include "folders/dirwatcher.h"
#include "folders/pathmatchspec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  const std::string name = in.substr(0, nul);
  const std::string pattern = nul == std::string::npos ? std::string() : in.substr(nul + 1);
  for (const std::string& p : SplitPatternList(pattern)) WildcardMatch(name, p);
  PathMatchSpecA(name.c_str(), pattern.c_str());
  return 0;
}

// The pattern list of the polled folders over the watcher's wildcard match.
#include "folders/pathmatchspec.h"

#include <string_view>

#include "folders/dirwatcher.h"

bool PathMatchSpecA(const char* file, const char* patterns) {
  if (!file || !patterns) return false;
  const std::string_view name(file);
  std::string_view rest(patterns);
  for (;;) {
    const size_t semi = rest.find(';');
    // Without a further ";", semi is npos and substr takes the whole remainder, so the last
    // pattern is tested before the loop ends.
    std::string_view pattern = rest.substr(0, semi);
    while (!pattern.empty() && pattern.front() == ' ') pattern.remove_prefix(1);
    // Empty patterns are skipped, so "*.txt;;" matches just what "*.txt" does.
    if (!pattern.empty() && WildcardMatch(name, pattern)) return true;
    if (semi == std::string_view::npos) return false;
    rest.remove_prefix(semi + 1);
  }
}

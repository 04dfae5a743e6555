// The text of OrvaneSvc.service, the unit that "-i" installs.
#pragma once

#include <string>
#include <string_view>

inline constexpr const char* kUnitFileName = "OrvaneSvc.service";
inline constexpr const char* kUnitDirectory = "/etc/systemd/system";

// The unit for a host at programPath (absolute). False, text untouched, when
// the path cannot be written on an ExecStart line: not absolute, not UTF-8,
// or holding control characters (a newline would end the line).
bool UnitFileText(std::string_view programPath, std::string* text);

// programPath as one quoted word of an Exec line: backslash and double quote
// escaped, "%" doubled (systemd expands specifiers even inside quotes).
std::string QuoteExecPath(std::string_view programPath);

// Conversions between the three text forms Orvane meets: UTF-8 byte strings
// (settings, match strings, paths), wide strings (one wchar_t per character:
// event values, command lines, log text) and UTF-16LE bytes (the log file and
// the instance-socket frames).
//
// Invalid input is never dropped. A byte of malformed UTF-8 decodes to the
// lone surrogate U+DC00 + byte, and such a surrogate encodes back to that
// byte, so a file name that is not UTF-8 survives a round trip unchanged.
#pragma once

#include <string>
#include <string_view>


std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);

// UTF-16LE bytes without terminator or byte-order mark.
std::string WideToUtf16le(std::wstring_view wide);
// An odd trailing byte is decoded like an invalid UTF-8 byte.
std::wstring Utf16leToWide(std::string_view bytes);

// Case folding for comparisons of wide text: towlower under C.UTF-8.
wchar_t FoldWide(wchar_t c);
// ASCII letters only, as settings and regular expressions compare.
inline char FoldAnsi(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Compares the first `limit` characters of each without regard to case;
// returns <0, 0, >0 like wcsnicmp.
int WideCompareNoCase(std::wstring_view a, std::wstring_view b, size_t limit);


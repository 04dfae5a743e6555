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

// The well-formed UTF-8 sequence that starts at s[i]: its length (1 for
// ASCII) with its code point in cp, or 0 for none there (a stray or missing
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF;
// decoding those would make two different byte strings equal).
size_t DecodeUtf8At(std::string_view s, size_t i, char32_t& cp);
inline size_t Utf8SequenceLength(std::string_view s, size_t i) {
  char32_t cp;
  return DecodeUtf8At(s, i, cp);
}

// Case folding for comparisons of wide text: towlower under C.UTF-8.
wchar_t FoldWide(wchar_t c);
// ASCII letters only, as settings and regular expressions compare.
inline char FoldAnsi(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
// Equal but for the case of ASCII letters.
bool AsciiEqualNoCase(std::string_view a, std::string_view b);

// Compares the first `limit` characters of each without regard to case;
// returns <0, 0, >0 like wcsnicmp.
int WideCompareNoCase(std::wstring_view a, std::wstring_view b, size_t limit);


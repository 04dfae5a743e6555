// UTF-8 / wide / UTF-16LE conversions; see textconv.h for the escape scheme.
#include "platform/textconv.h"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>

namespace {

// Converts text between UTF-8, wide strings and UTF-16LE, and compares it without regard to case.
// Utf8ToWide takes one sequence at a time through DecodeUtf8At and turns a byte that starts no
// valid one into an escape, which WideToUtf8 recognises with IsEscape and writes as the original
// byte. The comparisons fold both sides first, with FoldAnsi for bytes and FoldWide for wide text.
constexpr char32_t kEscapeBase = 0xDC00;

bool IsEscape(char32_t c) { return c >= 0xDC80 && c <= 0xDCFF; }

void PutUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

}  // namespace

size_t DecodeUtf8At(std::string_view s, size_t i, char32_t& cp) {
  if (i >= s.size()) return 0;
  const unsigned char b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  // The lead byte's high bits give the length, its low bits the top of the code point; min is the
  // least value that needs this length. A stray continuation byte matches no case and leaves len
  // at 0.
  if ((b0 & 0xE0) == 0xC0) { len = 2; c = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; c = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; c = b0 & 0x07; min = 0x10000; }
  if (len == 0 || i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  // E2 82 AC builds up as 0x2, 0x82, 0x20AC and passes; C0 80 yields 0, below its min of 0x80, and
  // is refused.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  cp = c;
  return len;
}

bool AsciiEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAnsi(a[i]) != FoldAnsi(b[i])) return false;
  return true;
}

std::wstring Utf8ToWide(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const unsigned char b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out += wchar_t(b0);
      ++i;
      continue;
    }
    char32_t c = 0;
    if (const size_t len = DecodeUtf8At(s, i, c)) {
      out += wchar_t(c);
      i += len;
    } else {
      // Only one byte is consumed, so decoding resumes right after it: E2 82 41 becomes U+DCE2,
      // U+DC82 and "A".
      out += wchar_t(kEscapeBase + b0);
      ++i;
    }
  }
  return out;
}

std::string WideToUtf8(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (wchar_t wc : w) {
    const char32_t c = static_cast<char32_t>(wc);
    // This test must come before the next one, whose surrogate range includes the escapes and
    // would replace them with U+FFFD.
    if (IsEscape(c)) {
      out += char(c - kEscapeBase);
    } else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      PutUtf8(out, 0xFFFD);
    } else {
      PutUtf8(out, c);
    }
  }
  return out;
}

std::string WideToUtf16le(std::wstring_view w) {
  std::string out;
  out.reserve(w.size() * 2);
  auto put = [&out](char16_t u) {
    out += char(u & 0xFF);
    out += char(u >> 8);
  };
  for (wchar_t wc : w) {
    char32_t c = static_cast<char32_t>(wc);
    if (c > 0x10FFFF) c = 0xFFFD;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
      c -= 0x10000;
      put(char16_t(0xD800 + (c >> 10)));
      put(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
      // Lone surrogates (including our byte escapes) travel as they are.
      put(char16_t(c));
    }
  }
  return out;
}

std::wstring Utf16leToWide(std::string_view b) {
  std::wstring out;
  out.reserve(b.size() / 2);
  const size_t units = b.size() / 2;
  auto unit = [&b](size_t k) {
    return char16_t(static_cast<unsigned char>(b[2 * k]) |
                    (static_cast<unsigned char>(b[2 * k + 1]) << 8));
  };
  for (size_t k = 0; k < units; ++k) {
    const char16_t u = unit(k);
    // Only a high unit directly followed by a low one is joined, and both are consumed; any other
    // surrogate is kept as a single character.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const char16_t v = unit(k + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        out += wchar_t(0x10000 + ((char32_t(u) - 0xD800) << 10) + (v - 0xDC00));
        ++k;
        continue;
      }
    }
    out += wchar_t(u);
  }
  if (b.size() % 2) out += wchar_t(kEscapeBase + static_cast<unsigned char>(b.back()));
  return out;
}

wchar_t FoldWide(wchar_t c) {
  if (c < 0x80) return (c >= L'A' && c <= L'Z') ? wchar_t(c - L'A' + L'a') : c;
  // towlower_l with a C.UTF-8 locale made once; the process locale stays
  // whatever the user chose for dates.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // Without the locale, characters beyond ASCII stay unfolded and so match only themselves.
  return loc ? static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
}

int WideCompareNoCase(std::wstring_view a, std::wstring_view b, size_t limit) {
  const size_t n = std::min({a.size(), b.size(), limit});
  for (size_t i = 0; i < n; ++i) {
    const wchar_t x = FoldWide(a[i]);
    const wchar_t y = FoldWide(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // The shared part is equal, so the lengths decide, each capped at the limit: "abc" against
  // "abcd" gives 0 with limit 3 and -1 with limit 4.
  const size_t la = std::min(a.size(), limit);
  const size_t lb = std::min(b.size(), limit);
  return la == lb ? 0 : (la < lb ? -1 : 1);
}


// The conversion loop of WFormat. A conversion without a matching argument
// prints nothing; a mismatched kind is converted as sensibly as possible.
#include "platform/wformat.h"

#include "platform/textconv.h"

namespace {

// Expands a printf-style format in one pass: plain text is copied, and each conversion is read as
// flags, width, precision and length letters before it takes the next argument. The helpers turn
// whichever kind the argument holds into digits or text. Sign and digits stay apart until the end,
// because zero padding has to go between them.
std::wstring Digits(uint64_t v, int base, bool upper) {
  const wchar_t* d = upper ? L"0123456789ABCDEF" : L"0123456789abcdef";
  std::wstring s;
  do {
    s.insert(s.begin(), d[v % unsigned(base)]);
    v /= unsigned(base);
  } while (v);
  return s;
}

int64_t AsSigned(const WFormatArg& a) {
  if (auto p = std::get_if<int64_t>(&a)) return *p;
  if (auto p = std::get_if<uint64_t>(&a)) return int64_t(*p);
  return 0;
}

uint64_t AsUnsigned(const WFormatArg& a, bool is32) {
  uint64_t v = 0;
  if (auto p = std::get_if<uint64_t>(&a)) v = *p;
  else if (auto q = std::get_if<int64_t>(&a)) v = uint64_t(*q);
  // Undoes the widening of a negative 32-bit argument: -1 under "%x" gives ffffffff, not sixteen
  // f's. The caller asks for it only for signed arguments without "ll".
  return is32 ? (v & 0xFFFFFFFFu) : v;
}

std::wstring AsText(const WFormatArg& a) {
  if (auto p = std::get_if<std::wstring_view>(&a)) return std::wstring(*p);
  if (auto p = std::get_if<std::string_view>(&a)) return Utf8ToWide(*p);
  if (auto p = std::get_if<int64_t>(&a)) return std::to_wstring(*p);
  return std::to_wstring(std::get<uint64_t>(a));
}

}  // namespace

std::wstring WFormatArgs(std::wstring_view f, const std::vector<WFormatArg>& args) {
  std::wstring out;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != L'%') {
      out += f[i];
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == L'%') {
      out += L'%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool left = false, zero = false, plus = false, space = false;
    // A leading 0 is taken here as a flag, so "%08x" sets zero and leaves 8 for the width.
    for (; j < f.size(); ++j) {
      if (f[j] == L'-') left = true;
      else if (f[j] == L'0') zero = true;
      else if (f[j] == L'+') plus = true;
      else if (f[j] == L' ') space = true;
      else if (f[j] == L'#') {}
      else break;
    }
    size_t width = 0;
    for (; j < f.size() && f[j] >= L'0' && f[j] <= L'9'; ++j) width = width * 10 + size_t(f[j] - L'0');
    // -1 means no precision was given; a lone "." means 0.
    long precision = -1;
    if (j < f.size() && f[j] == L'.') {
      precision = 0;
      for (++j; j < f.size() && f[j] >= L'0' && f[j] <= L'9'; ++j) precision = precision * 10 + (f[j] - L'0');
    }
    bool is64 = false;
    for (; j < f.size() && (f[j] == L'l' || f[j] == L'h' || f[j] == L'I' || f[j] == L'z'); ++j)
      if (f[j] == L'l' && j + 1 < f.size() && f[j + 1] == L'l') is64 = true;
    if (j >= f.size()) {
      // The text ended inside a conversion, so it is copied as it stands, from its percent sign
      // on.
      out.append(f.substr(i));
      break;
    }
    const wchar_t conv = f[j];
    i = j;
    // i already stands on the conversion letter, so a conversion without an argument vanishes
    // whole.
    if (next >= args.size()) continue;
    const WFormatArg& a = args[next++];
    std::wstring body;
    std::wstring sign;
    switch (conv) {
      case L's': case L'S':
        body = AsText(a);
        if (precision >= 0 && body.size() > size_t(precision)) body.resize(size_t(precision));
        zero = false;
        break;
      case L'c': case L'C':
        body = std::wstring(1, wchar_t(AsUnsigned(a, false)));
        zero = false;
        break;
      case L'd': case L'i': {
        int64_t v = AsSigned(a);
        // An unsigned argument was widened without its sign, so 4294967295 under "%d" is cut back
        // to 32 bits and prints as -1.
        if (!is64 && std::holds_alternative<uint64_t>(a)) v = int32_t(uint32_t(v));
        if (v < 0) sign = L"-";
        else if (plus) sign = L"+";
        else if (space) sign = L" ";
        // Negating in unsigned arithmetic also gives the right magnitude for the smallest int64_t,
        // which has no positive counterpart.
        body = Digits(v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v), 10, false);
        break;
      }
      case L'u':
        body = Digits(AsUnsigned(a, !is64 && std::holds_alternative<int64_t>(a)), 10, false);
        break;
      case L'x': case L'X':
        body = Digits(AsUnsigned(a, !is64 && std::holds_alternative<int64_t>(a)), 16, conv == L'X');
        break;
      default:
        body = AsText(a);
        break;
    }
    // For numbers the precision is a minimum of digits, not counting the sign: "%.3d" of 7 gives
    // 007.
    if (precision >= 0 && conv != L's' && conv != L'S' && body.size() < size_t(precision))
      body.insert(0, size_t(precision) - body.size(), L'0');
    const size_t len = sign.size() + body.size();
    if (len >= width) {
      out += sign + body;
    } else if (left) {
      out += sign + body + std::wstring(width - len, L' ');
    } else if (zero) {
      // "%05d" of -42 has the sign "-" and the body "42", so two zeros go between them: -0042. A
      // "-" flag was tested earlier and wins over "0".
      out += sign + std::wstring(width - len, L'0') + body;
    } else {
      out += std::wstring(width - len, L' ') + sign + body;
    }
  }
  return out;
}

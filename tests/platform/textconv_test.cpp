// Text conversions: round trips, the byte escapes of invalid UTF-8, and
// case-insensitive comparison.
#include "platform/textconv.h"

#include <gtest/gtest.h>

namespace {

// Runs each sample through Utf8ToWide and back through WideToUtf8, and its wide form through
// UTF-16LE and back, so a conversion that loses a byte shows up. A byte that is not part of valid
// UTF-8 becomes the single unit 0xDC00 plus its value, as 0x80 becomes 0xDC80, and a bad sequence
// is escaped byte by byte. The later tests cover UTF-16LE byte order and the bounded comparison.
struct Utf8Case {
  const char* name;
  std::string bytes;
  std::wstring wide;
};

class Utf8RoundTrip : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8RoundTrip, DecodesAndEncodesBack) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(Utf8ToWide(c.bytes), c.wide);
  EXPECT_EQ(WideToUtf8(Utf8ToWide(c.bytes)), c.bytes);
  // UTF-16LE carries the same text, escapes included.
  EXPECT_EQ(Utf16leToWide(WideToUtf16le(c.wide)), c.wide);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8RoundTrip,
    testing::Values(Utf8Case{"ascii", "notepad.exe", L"notepad.exe"},
                    Utf8Case{"umlaut", "M\xC3\xBCller", L"M\u00FCller"},
                    Utf8Case{"astral", "\xF0\x9F\x98\x80", L"\U0001F600"},
                    Utf8Case{"lone_continuation", "a\x80z", std::wstring(L"a") + wchar_t(0xDC80) + L"z"},
                    Utf8Case{"latin1_byte", "caf\xE9", std::wstring(L"caf") + wchar_t(0xDCE9)},
                    Utf8Case{"truncated_sequence", "\xE2\x82", std::wstring() + wchar_t(0xDCE2) + wchar_t(0xDC82)},
                    Utf8Case{"overlong_slash", "\xC0\xAF", std::wstring() + wchar_t(0xDCC0) + wchar_t(0xDCAF)},
                    Utf8Case{"encoded_surrogate", "\xED\xA0\x80",
                             std::wstring() + wchar_t(0xDCED) + wchar_t(0xDCA0) + wchar_t(0xDC80)},
                    Utf8Case{"empty", "", L""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf16le, SurrogatePairsAndOddBytes) {
  // U+1F600 less 0x10000 is 0xF600, which splits into D83D and DE00, low byte first. The length 6
  // is given because the text holds NUL bytes.
  EXPECT_EQ(WideToUtf16le(L"A\U0001F600"), std::string("A\0\x3D\xD8\x00\xDE", 6));
  // The odd last byte, 0x42, is escaped like an invalid UTF-8 byte.
  EXPECT_EQ(Utf16leToWide(std::string("A\0B", 3)), std::wstring(L"A") + wchar_t(0xDC42));
  // A high surrogate without its pair stays a lone unit.
  EXPECT_EQ(Utf16leToWide(std::string("\x3D\xD8", 2)), std::wstring(1, wchar_t(0xD83D)));
}

TEST(CompareNoCase, FoldsAndLimits) {
  EXPECT_EQ(WideCompareNoCase(L"NOTEPAD.EXE", L"notepad.exe", 260), 0);
  EXPECT_NE(WideCompareNoCase(L"NOTEPAD.EXE", L"notepad.exe2", 260), 0);
  EXPECT_EQ(WideCompareNoCase(L"\u00C4RGER", L"\u00E4rger", 260), 0);
  const std::wstring a(300, L'x');
  std::wstring b(260, L'X');
  b += L"different tail";
  // The strings first differ at index 260, just past the limit.
  EXPECT_EQ(WideCompareNoCase(a, b, 260), 0);
}

}  // namespace

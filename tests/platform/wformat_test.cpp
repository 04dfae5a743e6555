// The printf-style formatter used for log and notification lines.
#include "platform/wformat.h"

#include <gtest/gtest.h>

namespace {

// Compares formatted lines with literals, covering narrow and wide string arguments, padding,
// precision and too few arguments.
TEST(WFormat, Conversions) {
  EXPECT_EQ(WFormat(L"INFO\t%s\t%d\t%s", std::wstring(L"12/18/26 10:00:00"), 42, L"msg"),
            L"INFO\t12/18/26 10:00:00\t42\tmsg");
  EXPECT_EQ(WFormat(L"USB\\VID_%04X&PID_%04x", 0x46d, 0xC52B), L"USB\\VID_046D&PID_c52b");
  EXPECT_EQ(WFormat(L"%s", std::string("utf8 \xC3\xBC")), L"utf8 \u00FC");
  EXPECT_EQ(WFormat(L"%d", -1), L"-1");
  EXPECT_EQ(WFormat(L"%u", 4294967295u), L"4294967295");
  EXPECT_EQ(WFormat(L"%lu", static_cast<unsigned long>(7)), L"7");
  // The sign counts towards the width: -42 in five places becomes -0042.
  EXPECT_EQ(WFormat(L"[%5d|%-5d|%05d]", 42, 42, -42), L"[   42|42   |-0042]");
  EXPECT_EQ(WFormat(L"100%% %s", L"done"), L"100% done");
  EXPECT_EQ(WFormat(L"%.3s", L"abcdef"), L"abc");
}

TEST(WFormat, MissingArgumentsAndStrayPercent) {
  // A conversion left without an argument prints nothing, and the text around it stays.
  EXPECT_EQ(WFormat(L"a %s b %d"), L"a  b ");
  EXPECT_EQ(WFormat(L"tail %"), L"tail %");
  // A value that itself holds "%s" is never reinterpreted.
  EXPECT_EQ(WFormat(L"%s", L"%s%d%n"), L"%s%d%n");
}

}  // namespace

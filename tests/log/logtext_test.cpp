// The log's UTF-16LE bytes read as UTF-8 text: the mark dropped, CR LF made
// LF, characters outside the basic plane whole, and the same text whichever
// way the bytes are cut into pieces; what is not UTF-16 becomes U+FFFD.
#include <gtest/gtest.h>

#include <string>

#include "log/logtext.h"
#include "platform/textconv.h"

namespace {

std::string Utf16(const std::u16string& units, bool mark = true) {
  std::string out = mark ? std::string("\xFF\xFE", 2) : std::string();
  for (char16_t u : units) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

std::string Decode(const std::string& bytes, size_t piece) {
  CLogTextDecoder d;
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += piece) out += d.Feed(std::string_view(bytes).substr(i, piece));
  return out + d.Finish();
}

TEST(LogText, ReadsAsUtf8WithLfHoweverTheBytesAreCut) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {Utf16(u"INFO\t12/18/26 17:21:55\t30614\tStarting\r\nERROR\tx\r\n"),
       "INFO\t12/18/26 17:21:55\t30614\tStarting\nERROR\tx\n"},
      {Utf16(u"caf\u00e9 \u20ac \U0001F600\r\n"), "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n"},
      {Utf16(u"no mark\r\n", false), "no mark\n"},
      {Utf16(u"\uFEFFa mark only at the start\r\n"), "\xEF\xBB\xBF" "a mark only at the start\n"},
      {Utf16(u"lone CR\r and LF\n and CR at the end\r"), "lone CR\r and LF\n and CR at the end\r"},
      {Utf16(std::u16string(u"bad ") + char16_t(0xDCFF) + u" and " + char16_t(0xD800) + u"x\r\n"),
       "bad \xEF\xBF\xBD and \xEF\xBF\xBDx\n"},
      {Utf16(u"odd") + "z", "odd\xEF\xBF\xBD"},
      {Utf16(std::u16string(u"high at the end ") + char16_t(0xD83D)), "high at the end \xEF\xBF\xBD"},
      {std::string(), std::string()},
  };
  for (const auto& c : cases)
    for (size_t piece : {1u, 2u, 3u, 5u, 4096u}) EXPECT_EQ(Decode(c.bytes, piece), c.text) << c.text << " / " << piece;
}

TEST(LogText, FinishStartsAnotherFile) {
  CLogTextDecoder d;
  EXPECT_EQ(d.Feed(Utf16(u"one\r")), "one");
  EXPECT_EQ(d.Finish(), "\r");
  // The next file has a mark of its own.
  EXPECT_EQ(d.Feed(Utf16(u"two\r\n")), "two\n");
  // The text the program writes reads back as it was written.
  const std::wstring line = L"INFO\t01/02/27 17:01:20\t42\tThe file /tmp/\u00e4 b.txt in /tmp was ADD";
  EXPECT_EQ(d.Feed(WideToUtf16le(line) + std::string("\r\0\n\0", 4)), WideToUtf8(line) + "\n");
}

}  // namespace

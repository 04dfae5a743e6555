// The activity log as people read it: its UTF-16LE bytes (byte-order mark,
// CR LF line ends) turned into UTF-8 text with LF, a piece at a time, so a
// file that grows while it is read can be fed as it comes. A pair of bytes
// or a surrogate pair cut by the end of a piece waits for the next one; a
// lone surrogate (written by an older build for a byte that was not UTF-8)
// and a last odd byte become U+FFFD, so the output is always valid UTF-8.
#pragma once

#include <string>
#include <string_view>

class CLogTextDecoder {
 public:
  // The text of the next bytes of the file; the mark is dropped where the
  // file starts.
  std::string Feed(std::string_view bytes);
  // What the last Feed held back, at the end of the file (or before another
  // file is read with this decoder, which then starts anew).
  std::string Finish();

 private:
  void Put(char32_t c, std::string& out);

  std::string m_pending;  // an odd byte held back
  char16_t m_high = 0;    // a high surrogate held back
  bool m_bStarted = false;
  bool m_bCr = false;     // a CR held back: CR LF is one LF
};

// UTF-16LE log bytes to UTF-8 text.
#include "log/logtext.h"

namespace {
// Decodes UTF-16LE to UTF-8 across calls. Feed builds 16-bit units, joins surrogate pairs and
// passes code points to Put, which folds line ends and leaves the encoding to AppendUtf8. Input
// cut short stays in the members, so pieces must come in file order, with Finish last.
constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}
}  // namespace

// A CR is written only when the next code point shows that it does not belong to a CR LF: CR CR LF
// comes out as CR LF.
void CLogTextDecoder::Put(char32_t c, std::string& out) {
  if (m_bCr) {
    m_bCr = false;
    if (c == U'\n') {
      out += '\n';
      return;
    }
    out += '\r';
  }
  if (c == U'\r') {
    m_bCr = true;
    return;
  }
  AppendUtf8(c, out);
}

std::string CLogTextDecoder::Feed(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 2 + 4);
  std::string joined;
  if (!m_pending.empty()) {
    joined = m_pending;
    joined.append(bytes);
    m_pending.clear();
    // bytes now views joined, so joined has to outlive the loop below.
    bytes = joined;
  }
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const char16_t u = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8));
    if (!m_bStarted) {
      m_bStarted = true;
      if (u == 0xFEFF) continue;
    }
    if (m_high) {
      const char16_t high = m_high;
      m_high = 0;
      if (u >= 0xDC00 && u <= 0xDFFF) {
        // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        Put(0x10000 + ((char32_t(high) - 0xD800) << 10) + (char32_t(u) - 0xDC00), out);
        continue;
      }
      Put(kReplacement, out);
    }
    if (u >= 0xD800 && u <= 0xDBFF) m_high = u;
    else if (u >= 0xDC00 && u <= 0xDFFF) Put(kReplacement, out);
    else Put(u, out);
  }
  if (i < bytes.size()) m_pending.assign(bytes.substr(i));
  return out;
}

std::string CLogTextDecoder::Finish() {
  std::string out;
  if (m_high) Put(kReplacement, out);
  if (!m_pending.empty()) Put(kReplacement, out);
  // Comes last: a replacement written above has already flushed the held CR through Put.
  if (m_bCr) out += '\r';
  *this = CLogTextDecoder();
  return out;
}

// WQL parser and LIKE matcher on arbitrary text: any input either parses or
// fails with a message, and a parsed query evaluates against an instance
// without fault. The bytes are read as UTF-8 (invalid bytes kept).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/textconv.h"
#include "wmi/wqlparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::wstring text = Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
  CWqlQuery q;
  std::wstring error;
  if (ParseWql(text, q, error)) {
    CWmiObject o(q.className);
    o.Put(L"Name", text);
    o.Put(L"Handle", L"1234");
    o.Put(L"ProcessId", int32_t(1234));
    o.Put(L"active", CWmiBool::Of(true));
    o.Put(L"CommandLine", CWmiValue::Null());
    for (const CWqlCondition& c : q.conditions) o.Put(c.property, c.literal);
    WqlMatches(q, o);
  } else if (error.empty()) {
    __builtin_trap();
  }
  // The text as a pattern, and as the text a pattern meets.
  const size_t half = text.size() / 2;
  WqlLike(std::wstring_view(text).substr(0, half), std::wstring_view(text).substr(half));
  return 0;
}

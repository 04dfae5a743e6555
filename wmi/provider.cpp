// Key forms and the default key lookup of the provider contract.
#include "wmi/provider.h"

#include "platform/textconv.h"

#include "platform/wformat.h"

namespace {
// Reduces key values to text, so that instances can be told apart by comparing strings. The
// default Lookup passes the wanted text through the same KeyText and compares it with the key of
// each enumerated instance until one matches.
std::wstring KeyText(const CWmiValue* v) {
  if (!v) return {};
  if (const std::wstring* s = v->String()) {
    // Keys compare without regard to case, as WQL compares strings.
    std::wstring folded = *s;
    for (wchar_t& c : folded) c = FoldWide(c);
    return folded;
  }
  if (v->Int32() || v->Bool()) return WmiNumberText(*v);
  if (const CWmiBytes* b = v->Bytes()) {
    std::wstring out;
    // Two digits per byte keep the text unambiguous: bytes 0x01 0x23 give 0123 and 0x12 0x03 give
    // 1203, where unpadded both would be 123.
    for (uint8_t x : *b) out += WFormat(L"%02x", x);
    return out;
  }
  return {};
}
}  // namespace

std::wstring WmiInstanceKey(const CWmiObject& instance, const std::vector<std::wstring>& keys) {
  std::wstring out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += L'\x1f';
    out += KeyText(instance.Get(keys[i]));
  }
  return out;
}

bool CWmiProvider::Lookup(const std::wstring& className, const std::wstring& keyText, CWmiObject& out) {
  std::vector<std::wstring> keys;
  for (const CWmiClassInfo& c : Classes())
    if (WmiNameEquals(c.name, className)) keys = c.keys;
  std::vector<CWmiObjectRef> all;
  // An unknown class leaves keys empty and so fails here, as does a class with several keys.
  if (keys.size() != 1 || !Enumerate(className, all)) return false;
  const CWmiValue want(keyText);
  const std::wstring wantKey = KeyText(&want);
  for (const CWmiObjectRef& o : all) {
    if (WmiInstanceKey(*o, keys) == wantKey) {
      out = *o;
      return true;
    }
  }
  return false;
}

// Reading an instance's event values through a kind's table.
#include "wmi/eventvalues.h"

#include "wmi/wmiobject.h"

namespace {

std::wstring VariantText(const CWmiValue& v) {
  if (v.String()) return *v.String();
  // Number and boolean variants share the number form; any other type, null included, gives an
  // empty text.
  if (v.Int32() || v.Bool()) return WmiNumberText(v);
  return {};
}

// Two digits a byte; empty when null.
std::wstring BytesText(const CWmiValue& v) {
  static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  std::wstring out;
  if (const CWmiBytes* b = v.Bytes()) {
    out.reserve(b->size() * 2);
    for (uint8_t x : *b) {
      // High half first: byte 0xAF gives index 10, 'A', then index 15, 'F'.
      out += kDigits[x >> 4];
      out += kDigits[x & 15];
    }
  }
  return out;
}

}  // namespace

std::wstring WmiValueText(const CWmiValue& value, ValueForm form) {
  switch (form) {
    case ValueForm::Number: return WmiNumberText(value);
    case ValueForm::Variant: return VariantText(value);
    case ValueForm::Bytes: return BytesText(value);
    case ValueForm::Text:
    case ValueForm::TextAlways: break;
  }
  return WmiStringText(value);
}

CEventValues InstanceEventValues(const CWmiObject& instance, std::span<const CPlaceholderRow> rows) {
  CEventValues values(rows.size());
  for (const CWmiObject::Property& p : instance.Properties()) {
    for (size_t i = 0; i < rows.size(); ++i) {
      // A row without a property name is never filled from the instance. The first matching row
      // takes the property, so a second row naming the same one would stay absent.
      if (rows[i].property.empty() || !WmiNameEquals(p.first, rows[i].property)) continue;
      values[i] = WmiValueText(p.second, rows[i].form);
      break;
    }
  }
  // Runs after the properties, so it fills only what is still absent: for an event without User
  // and Data, row 14 (TextAlways) becomes empty and row 8 (Bytes) stays absent.
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].form == ValueForm::TextAlways && !values[i]) values[i] = std::wstring();
  return values;
}

// CWmiObject: one instance or event of the object layer, an ordered bag of
// (name, value) properties whose first property is "__CLASS". Property names
// compare without regard to case. Values are the variant kinds the WMI-fed
// kinds read: strings, 32-bit integers, VARIANT_BOOL booleans, byte arrays,
// embedded objects (and arrays of them), null, and empty (no value at all).
//
// An object is posted to the main window as its message's payload, so it
// derives from CEventPayload; embedded objects are shared and immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/eventpayload.h"

class CWmiObject;

struct CWmiNull {
  bool operator==(const CWmiNull&) const = default;
};
// VARIANT_BOOL: -1 true, 0 false.
struct CWmiBool {
  int16_t value = 0;
  static CWmiBool Of(bool b) { return CWmiBool{static_cast<int16_t>(b ? -1 : 0)}; }
  bool operator==(const CWmiBool&) const = default;
};
using CWmiBytes = std::vector<uint8_t>;
using CWmiObjectRef = std::shared_ptr<const CWmiObject>;
using CWmiObjectArray = std::vector<CWmiObjectRef>;

class CWmiValue {
 public:
  enum class Type { Empty, Null, String, Int32, Bool, Bytes, Object, ObjectArray };

  CWmiValue() = default;
  static CWmiValue Null() { return CWmiValue(CWmiNull{}); }
  CWmiValue(std::wstring s) : m_v(std::move(s)) {}
  CWmiValue(const wchar_t* s) : m_v(std::wstring(s)) {}
  CWmiValue(int32_t n) : m_v(n) {}
  CWmiValue(CWmiBool b) : m_v(b) {}
  CWmiValue(CWmiBytes b) : m_v(std::move(b)) {}
  CWmiValue(CWmiObjectRef o) : m_v(std::move(o)) {}
  CWmiValue(CWmiObjectArray a) : m_v(std::move(a)) {}

  Type GetType() const { return static_cast<Type>(m_v.index()); }
  bool IsEmpty() const { return GetType() == Type::Empty; }
  bool IsNull() const { return GetType() == Type::Null; }

  const std::wstring* String() const { return std::get_if<std::wstring>(&m_v); }
  const int32_t* Int32() const { return std::get_if<int32_t>(&m_v); }
  const CWmiBool* Bool() const { return std::get_if<CWmiBool>(&m_v); }
  const CWmiBytes* Bytes() const { return std::get_if<CWmiBytes>(&m_v); }
  const CWmiObject* Object() const;
  const CWmiObjectArray* ObjectArray() const { return std::get_if<CWmiObjectArray>(&m_v); }

  // Deep comparison: embedded objects compare by content.
  bool operator==(const CWmiValue& other) const;

 private:
  explicit CWmiValue(CWmiNull n) : m_v(n) {}
  std::variant<std::monostate, CWmiNull, std::wstring, int32_t, CWmiBool, CWmiBytes, CWmiObjectRef,
               CWmiObjectArray>
      m_v;
};

// Text forms the kinds use for event values.
std::wstring WmiStringText(const CWmiValue& v);  // string; null/other: empty
std::wstring WmiNumberText(const CWmiValue& v);  // "%d" of a number or boolean; null: "0"

class CWmiObject : public CEventPayload {
 public:
  using Property = std::pair<std::wstring, CWmiValue>;

  CWmiObject() = default;
  // properties: how many the object will hold, `__CLASS` among them, so
  // that an object kept by the thousand (a process) holds no spare room.
  explicit CWmiObject(std::wstring className, size_t properties = 0);
  CWmiObject(const CWmiObject&) = default;
  CWmiObject& operator=(const CWmiObject&) = default;
  CWmiObject(CWmiObject&&) = default;
  CWmiObject& operator=(CWmiObject&&) = default;

  // Value of `__CLASS`, empty when the object has none.
  std::wstring ClassName() const;
  // Null when the object has no such property.
  const CWmiValue* Get(std::wstring_view name) const;
  // Replaces the value of an existing property, or appends it.
  void Put(std::wstring_view name, CWmiValue value);
  // Properties in their order, `__CLASS` first (BeginEnumeration/Next).
  const std::vector<Property>& Properties() const { return m_props; }

  bool operator==(const CWmiObject& other) const { return m_props == other.m_props; }

 private:
  std::vector<Property> m_props;
};

// Case-insensitive comparison of property and class names.
bool WmiNameEquals(std::wstring_view a, std::wstring_view b);

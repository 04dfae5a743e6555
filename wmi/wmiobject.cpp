// Property bags and their text forms.
#include "wmi/wmiobject.h"

#include <algorithm>

#include "platform/textconv.h"
#include "platform/wformat.h"

namespace {
// Stores named values in a flat vector and compares or prints them by kind. Lookup is a linear
// scan through WmiNameEquals, so the first property whose folded name matches wins, and Put goes
// by the same rule, which keeps names unique.
const std::wstring kClassProperty = L"__CLASS";
}

bool WmiNameEquals(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  // Folding is done only where the raw characters differ, so names spelled alike cost no calls.
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && FoldWide(a[i]) != FoldWide(b[i])) return false;
  return true;
}

const CWmiObject* CWmiValue::Object() const {
  const CWmiObjectRef* p = std::get_if<CWmiObjectRef>(&m_v);
  return p ? p->get() : nullptr;
}

bool CWmiValue::operator==(const CWmiValue& other) const {
  if (m_v.index() != other.m_v.index()) return false;
  if (const CWmiObjectRef* a = std::get_if<CWmiObjectRef>(&m_v)) {
    const CWmiObjectRef& b = std::get<CWmiObjectRef>(other.m_v);
    // Two null references are equal; a null and an object are not.
    if (!*a || !b) return !*a && !b;
    return **a == *b;
  }
  if (const CWmiObjectArray* a = std::get_if<CWmiObjectArray>(&m_v)) {
    const CWmiObjectArray& b = std::get<CWmiObjectArray>(other.m_v);
    if (a->size() != b.size()) return false;
    for (size_t i = 0; i < a->size(); ++i) {
      if (!(*a)[i] || !b[i]) {
        if ((*a)[i] || b[i]) return false;
      } else if (!(*(*a)[i] == *b[i])) {
        return false;
      }
    }
    return true;
  }
  // The other kinds compare by plain value, strings with regard to case. References were handled
  // above because the variant would compare their addresses.
  return m_v == other.m_v;
}

std::wstring WmiStringText(const CWmiValue& v) {
  const std::wstring* s = v.String();
  return s ? *s : std::wstring();
}

std::wstring WmiNumberText(const CWmiValue& v) {
  if (const int32_t* n = v.Int32()) return WFormat(L"%d", *n);
  // True prints as "-1", the stored VARIANT_BOOL.
  if (const CWmiBool* b = v.Bool()) return WFormat(L"%d", b->value);
  return L"0";
}

CWmiObject::CWmiObject(std::wstring className, size_t properties) {
  m_props.reserve(std::max<size_t>(properties, 1));
  m_props.emplace_back(kClassProperty, std::move(className));
}

std::wstring CWmiObject::ClassName() const {
  const CWmiValue* v = Get(kClassProperty);
  return v ? WmiStringText(*v) : std::wstring();
}

const CWmiValue* CWmiObject::Get(std::wstring_view name) const {
  for (const Property& p : m_props)
    if (WmiNameEquals(p.first, name)) return &p.second;
  return nullptr;
}

void CWmiObject::Put(std::wstring_view name, CWmiValue value) {
  for (Property& p : m_props) {
    if (WmiNameEquals(p.first, name)) {
      // The property keeps its place and first spelling.
      p.second = std::move(value);
      return;
    }
  }
  m_props.emplace_back(std::wstring(name), std::move(value));
}

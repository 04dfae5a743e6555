// The WQL subset the kinds issue, tokenized and parsed into a CWqlQuery:
//
//   SELECT * | p1, p2 ... FROM class [WHERE cond {AND cond}]
//   SELECT * FROM __InstanceCreationEvent | __InstanceDeletionEvent |
//          __InstanceModificationEvent WITHIN n
//          WHERE TargetInstance ISA 'class' {AND TargetInstance.p op literal}
//
// cond is `property op literal` with op `=`, `<>`/`!=` or LIKE (with `%`,
// `_` and `[set]`); literals are quoted strings (backslash escapes the next
// character), integers and the booleans true/false (also NULL for `=`).
// Keywords, classes and properties are case-insensitive. Anything else fails
// with a message that names the position.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wmi/wmiobject.h"

enum class CWqlEventKind { None, Creation, Deletion, Modification };

struct CWqlCondition {
  enum class Op { Equal, NotEqual, Like };
  std::wstring property;  // of the instance (TargetInstance's for events)
  Op op = Op::Equal;
  CWmiValue literal;      // string, Int32, Bool or Null
};

struct CWqlQuery {
  // The queried class; for an event query the ISA class of TargetInstance.
  std::wstring className;
  std::vector<std::wstring> properties;  // empty: SELECT *
  CWqlEventKind eventKind = CWqlEventKind::None;
  std::wstring eventClass;               // "__InstanceCreationEvent" ...
  double withinSeconds = 0;              // event queries only
  std::vector<CWqlCondition> conditions; // all must hold

  bool IsEvent() const { return eventKind != CWqlEventKind::None; }
};

// False with `error` set when the text is not a query of the subset.
bool ParseWql(std::wstring_view text, CWqlQuery& query, std::wstring& error);

// `text` as a WQL string literal, quotes included: a backslash and a quote
// are escaped, so that any text reads back as itself and never ends the
// literal or changes the query around it.
std::wstring WqlStringLiteral(std::wstring_view text);

// Whether the instance satisfies every condition of the query.
bool WqlMatches(const CWqlQuery& query, const CWmiObject& instance);
// LIKE: `%` any run, `_` one character, `[abc]`/`[a-z]`/`[^a]` a set;
// letters without regard to case.
bool WqlLike(std::wstring_view text, std::wstring_view pattern);

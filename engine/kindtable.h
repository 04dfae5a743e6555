// CKindTable: what one trigger kind's events carry and what its firings
// say, written down once. Its rows are the kind's values in their order:
// the placeholder a command names the value by (and the journal field,
// ORVANE_<NAME>), the property of the event object it is read from and the
// text form that property takes. Its firing line is what the log line and
// the notification of a firing say happened (CTriggerMgr::ReportFiring).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

enum class ValueForm {
  Text,        // the property's text; null: empty
  TextAlways,  // Text, and empty also when the event lacks the property
  Number,      // a number or boolean as a signed decimal (true is "-1"); null: "0"
  Variant,     // a string as it is, a number or boolean as Number, anything else empty
  Bytes,       // a byte array as hexadecimal digits, two a byte; null: empty
};

// The property is a view, its length known once: every event of the kind
// (each journal entry, each process start) is read through the rows.
struct CPlaceholderRow {
  const wchar_t* placeholder;       // "%NAME%"
  std::wstring_view property = {};  // empty: the kind makes the value itself
  ValueForm form = ValueForm::Text;
};

// The firing's words. text follows the line's time stamp and process id
// (and the notification's time); each "%s" in it takes an argument: an
// event value by its position, or the word for the event.
struct CFiringLine {
  static constexpr int kEventWord = -1;
  static constexpr int kNone = -2;

  const wchar_t* text = L"";
  std::array<int, 3> args = {kNone, kNone, kNone};
  // The word, by the rule's type or else by the event code, and the one
  // for any other.
  std::array<const wchar_t*, 4> words = {};
  const wchar_t* otherWord = L"";
  bool wordByType = false;
  bool timeOfDay = false;  // the notification gives the time of day only, not the date
};

template <size_t N>
struct CKindTable {
  constexpr CKindTable(const CPlaceholderRow (&table)[N], const CFiringLine& line) : firing(line) {
    for (size_t i = 0; i < N; ++i) {
      rows[i] = table[i];
      placeholders[i] = table[i].placeholder;
    }
  }

  std::array<CPlaceholderRow, N> rows{};
  // The rows' placeholders, null after the last: the form that command
  // expansion and the journal entry take.
  std::array<const wchar_t*, N + 1> placeholders{};
  CFiringLine firing;
};

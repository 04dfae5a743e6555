// Tokenizer, recursive-descent parser and condition evaluation of the WQL
// subset (see wqlparser.h).
#include "wmi/wqlparser.h"

#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <limits>

#include "platform/textconv.h"
#include "platform/wformat.h"

namespace {

// Splits query text into tokens in one pass, then reads them by recursive descent into a CWqlQuery
// that can be tested against one instance after another. ParseWql runs both stages; whichever
// fails first writes the message, and the caller's query stays as it was. WqlMatches looks up the
// property of each condition in the instance and judges it with ValuesEqual or WqlLike.
// WqlStringLiteral works the other way and writes text in the form the tokenizer decodes.
enum class Tok { End, Ident, Number, String, Star, Comma, Dot, Equal, NotEqual, OtherOp };

struct Token {
  Tok kind = Tok::End;
  std::wstring text;  // identifier, number digits, decoded string, operator
  size_t pos = 0;
};

bool IsIdentStart(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'_'; }
bool IsIdentChar(wchar_t c) { return IsIdentStart(c) || (c >= L'0' && c <= L'9'); }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\f' || c == L'\v'; }

// Each branch takes the longest token that starts at `i` and leaves `i` just behind it. Keywords
// come out as plain Ident tokens, since only the parser knows where a word is a keyword. On
// failure `out` holds the tokens read so far.
bool Tokenize(std::wstring_view s, std::vector<Token>& out, std::wstring& error) {
  size_t i = 0;
  while (i < s.size()) {
    const wchar_t c = s[i];
    if (IsBlank(c)) {
      ++i;
      continue;
    }
    Token t;
    t.pos = i;
    if (IsIdentStart(c)) {
      size_t j = i;
      while (j < s.size() && IsIdentChar(s[j])) ++j;
      t.kind = Tok::Ident;
      t.text = std::wstring(s.substr(i, j - i));
      i = j;
    } else if (IsDigit(c) || (c == L'-' && i + 1 < s.size() && IsDigit(s[i + 1]))) {
      size_t j = i + 1;
      while (j < s.size() && IsDigit(s[j])) ++j;
      // The dot belongs to the number only with a digit behind it: `0.5` is one Number, while `5.`
      // gives a Number and a Dot.
      if (j + 1 < s.size() && s[j] == L'.' && IsDigit(s[j + 1])) {
        ++j;
        while (j < s.size() && IsDigit(s[j])) ++j;
      }
      // `12abc` is refused here; otherwise it would split into the number 12 and the identifier
      // abc.
      if (j < s.size() && IsIdentChar(s[j])) {
        error = WFormat(L"malformed number at %d", static_cast<int>(i));
        return false;
      }
      t.kind = Tok::Number;
      t.text = std::wstring(s.substr(i, j - i));
      i = j;
    } else if (c == L'\'' || c == L'"') {
      size_t j = i + 1;
      bool closed = false;
      while (j < s.size()) {
        // The character after a backslash is taken as it is, even a quote, so `'a\'b'` decodes to
        // a'b. A backslash at the very end of the text leaves the string unterminated.
        if (s[j] == L'\\') {
          if (j + 1 >= s.size()) break;
          t.text += s[j + 1];
          j += 2;
        } else if (s[j] == c) {
          // Only the quote that opened the string closes it; the other kind is ordinary text
          // inside.
          closed = true;
          ++j;
          break;
        } else {
          t.text += s[j++];
        }
      }
      if (!closed) {
        error = WFormat(L"unterminated string at %d", static_cast<int>(i));
        return false;
      }
      t.kind = Tok::String;
      i = j;
    } else if (c == L'*') {
      t.kind = Tok::Star;
      ++i;
    } else if (c == L',') {
      t.kind = Tok::Comma;
      ++i;
    } else if (c == L'.') {
      t.kind = Tok::Dot;
      ++i;
    } else if (c == L'=') {
      t.kind = Tok::Equal;
      ++i;
    } else if ((c == L'<' || c == L'!') && i + 1 < s.size() && (s[i + 1] == L'>' || s[i + 1] == L'=')) {
      t.kind = (c == L'<' && s[i + 1] == L'=') ? Tok::OtherOp : Tok::NotEqual;
      t.text = std::wstring(s.substr(i, 2));
      i += 2;
    } else if (c == L'<' || c == L'>') {
      t.kind = Tok::OtherOp;
      t.text = std::wstring(1, c);
      if (i + 1 < s.size() && s[i + 1] == L'=') t.text += L'=';
      i += t.text.size();
    } else {
      error = WFormat(L"unexpected character at %d", static_cast<int>(i));
      return false;
    }
    out.push_back(std::move(t));
  }
  // The closing End token lets the parser peek without a bounds check, and its position makes
  // errors at the end of the text point just past the last character.
  Token end;
  end.pos = s.size();
  out.push_back(end);
  return true;
}

struct EventClass {
  const wchar_t* name;
  CWqlEventKind kind;
};
constexpr EventClass kEventClasses[] = {
    {L"__InstanceCreationEvent", CWqlEventKind::Creation},
    {L"__InstanceDeletionEvent", CWqlEventKind::Deletion},
    {L"__InstanceModificationEvent", CWqlEventKind::Modification},
};

class CParser {
 public:
  CParser(std::vector<Token> tokens, std::wstring& error) : m_t(std::move(tokens)), m_error(error) {}

  // Builds the result in `out` and moves it to `q` only after the last check, so a failed parse
  // never leaves a half-filled query.
  bool Parse(CWqlQuery& q) {
    if (!Keyword(L"SELECT")) return Fail(L"expected SELECT");
    bool star = false;
    std::vector<std::wstring> props;
    if (Peek().kind == Tok::Star) {
      Next();
      star = true;
    } else {
      for (;;) {
        // FROM is an identifier to the tokenizer. Without this test `SELECT FROM x` would take it
        // as a property and blame x instead.
        if (Peek().kind != Tok::Ident || IsKeyword(Peek(), L"FROM")) return Fail(L"expected a property name");
        props.push_back(Next().text);
        if (Peek().kind != Tok::Comma) break;
        Next();
      }
    }
    if (!Keyword(L"FROM")) return Fail(L"expected FROM");
    if (Peek().kind != Tok::Ident) return Fail(L"expected a class name");
    const std::wstring from = Next().text;

    CWqlQuery out;
    for (const EventClass& e : kEventClasses) {
      if (WmiNameEquals(from, e.name)) {
        out.eventKind = e.kind;
        // Takes the spelling of the table, whatever case the query used.
        out.eventClass = e.name;
      }
    }
    // Names with two leading underscores other than the three event classes are refused. The name
    // is already consumed, hence the index m_i - 1.
    if (!out.IsEvent() && from.size() >= 2 && from[0] == L'_' && from[1] == L'_')
      return Fail(L"unsupported system class", m_i - 1);
    if (out.IsEvent()) {
      // Token 1 is the first one after SELECT, where the property list began.
      if (!star) return Fail(L"event queries select *", 1);
      if (!Keyword(L"WITHIN")) return Fail(L"expected WITHIN");
      if (Peek().kind != Tok::Number) return Fail(L"expected the polling interval");
      const Token& n = Next();
      out.withinSeconds = std::wcstod(n.text.c_str(), nullptr);
      // Fractions are allowed, so 0.5 passes; 0 and negative numbers fail, and 86400 is the
      // largest interval accepted.
      if (!(out.withinSeconds > 0) || out.withinSeconds > 86400) return Fail(L"polling interval out of range", m_i - 1);
    } else {
      out.className = from;
      out.properties = std::move(props);
    }

    bool sawIsa = false;
    if (Keyword(L"WHERE")) {
      for (;;) {
        if (!Condition(out, sawIsa)) return false;
        if (!Keyword(L"AND")) break;
      }
    }
    // Whatever follows a complete query ends up here, such as an OR after a condition.
    if (Peek().kind != Tok::End) return Fail(L"unexpected text");
    if (out.IsEvent() && !sawIsa) return Fail(L"event query without TargetInstance ISA");
    q = std::move(out);
    return true;
  }

 private:
  const Token& Peek() const { return m_t[m_i]; }
  const Token& Next() {
    const Token& t = m_t[m_i];
    // End is never stepped over, so m_i always indexes a token. The returned reference stays good
    // because m_t does not change during parsing.
    if (t.kind != Tok::End) ++m_i;
    return t;
  }
  static bool IsKeyword(const Token& t, const wchar_t* kw) { return t.kind == Tok::Ident && WmiNameEquals(t.text, kw); }
  bool Keyword(const wchar_t* kw) {
    if (!IsKeyword(Peek(), kw)) return false;
    Next();
    return true;
  }
  bool Fail(const wchar_t* what) { return Fail(what, m_i); }
  bool Fail(const wchar_t* what, size_t tokenIndex) {
    m_error = WFormat(L"%s at %d", what, static_cast<int>(m_t[tokenIndex].pos));
    return false;
  }

  // Consumes its token only on success, so the error position is that of the refused token.
  bool Literal(CWmiValue& v) {
    const Token& t = Peek();
    if (t.kind == Tok::String) {
      v = CWmiValue(t.text);
    } else if (t.kind == Tok::Number) {
      // The tokenizer lets a decimal point through for the sake of WITHIN; a condition takes whole
      // numbers only.
      if (t.text.find(L'.') != std::wstring::npos) return Fail(L"expected an integer");
      errno = 0;
      const long long n = std::wcstoll(t.text.c_str(), nullptr, 10);
      // Unsigned 32-bit values (process ids, record numbers) read as their
      // signed bit pattern, as the properties hold them.
      if (errno == ERANGE || n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<uint32_t>::max())
        return Fail(L"number out of range");
      // 4294967295 is stored as -1 and 2147483648 as -2147483648; values that fit a signed 32-bit
      // integer stay unchanged.
      v = CWmiValue(static_cast<int32_t>(static_cast<uint32_t>(n)));
    } else if (IsKeyword(t, L"TRUE") || IsKeyword(t, L"FALSE")) {
      v = CWmiValue(CWmiBool::Of(IsKeyword(t, L"TRUE")));
    } else if (IsKeyword(t, L"NULL")) {
      v = CWmiValue::Null();
    } else {
      return Fail(L"expected a literal");
    }
    Next();
    return true;
  }

  bool Condition(CWqlQuery& q, bool& sawIsa) {
    if (Peek().kind != Tok::Ident) return Fail(L"expected a property name");
    // Kept so that an error about the whole path points at its first name and not at the token
    // after it.
    const size_t start = m_i;
    std::vector<std::wstring> path{Next().text};
    while (Peek().kind == Tok::Dot) {
      Next();
      if (Peek().kind != Tok::Ident) return Fail(L"expected a property name after '.'");
      path.push_back(Next().text);
    }
    const bool onTarget = WmiNameEquals(path[0], L"TargetInstance");

    if (Keyword(L"ISA")) {
      // ISA is held apart from the other conditions: it sets the class of the query and adds
      // nothing to `conditions`.
      if (!q.IsEvent() || path.size() != 1 || !onTarget) return Fail(L"ISA applies to TargetInstance", start);
      if (sawIsa) return Fail(L"a second ISA", start);
      if (Peek().kind != Tok::String || Peek().text.empty()) return Fail(L"expected a class name in quotes");
      q.className = Next().text;
      sawIsa = true;
      return true;
    }

    CWqlCondition c;
    if (q.IsEvent()) {
      // Exactly one name may follow TargetInstance. Only that name is stored, because the
      // condition is later tested against the instance itself.
      if (!onTarget || path.size() != 2) return Fail(L"expected TargetInstance.property", start);
      c.property = path[1];
    } else {
      if (path.size() != 1) return Fail(L"embedded properties are not supported", start);
      c.property = path[0];
    }
    const Token& op = Peek();
    if (op.kind == Tok::Equal) {
      c.op = CWqlCondition::Op::Equal;
    } else if (op.kind == Tok::NotEqual) {
      c.op = CWqlCondition::Op::NotEqual;
    } else if (IsKeyword(op, L"LIKE")) {
      c.op = CWqlCondition::Op::Like;
    } else if (op.kind == Tok::OtherOp) {
      return Fail(L"unsupported operator");
    } else {
      return Fail(L"expected an operator");
    }
    Next();
    // Checked before Literal, which would also accept a number, a boolean or NULL.
    if (c.op == CWqlCondition::Op::Like && Peek().kind != Tok::String) return Fail(L"LIKE takes a string");
    if (!Literal(c.literal)) return false;
    q.conditions.push_back(std::move(c));
    return true;
  }

  std::vector<Token> m_t;
  size_t m_i = 0;
  std::wstring& m_error;
};

// Reads an optional sign and digits, nothing else: blanks and decimals fail, and `out` is then
// left alone.
bool ParseInteger(const std::wstring& s, long long& out) {
  if (s.empty() || s.size() > 20) return false;
  size_t i = (s[0] == L'-' || s[0] == L'+') ? 1 : 0;
  if (i == s.size()) return false;
  long long n = 0;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return false;
    n = n * 10 + (s[i] - L'0');
    // The bound lies far above 32 bits and is tested after each digit, so the next multiplication
    // by ten cannot overflow.
    if (n > (1LL << 40)) return false;
  }
  out = s[0] == L'-' ? -n : n;
  return true;
}

// WQL's `=`: strings without regard to case; numbers by value, also against
// a string that holds a number (handle=1234); booleans by truth.
bool ValuesEqual(const CWmiValue& v, const CWmiValue& lit) {
  // A property the instance lacks arrives as empty and counts as null here.
  if (lit.IsNull()) return v.IsNull() || v.IsEmpty();
  if (v.IsNull() || v.IsEmpty()) return false;
  if (const std::wstring* ls = lit.String()) {
    // Two strings are never compared as numbers, so '01' does not equal '1'.
    if (const std::wstring* vs = v.String()) return vs->size() == ls->size() && WmiNameEquals(*vs, *ls);
    long long n = 0;
    if (!ParseInteger(*ls, n)) return false;
    // Both readings of the 32 bits count: a stored -1 equals '-1' and also '4294967295'.
    if (const int32_t* vi = v.Int32()) return n == *vi || n == static_cast<uint32_t>(*vi);
    if (const CWmiBool* vb = v.Bool()) return (n != 0) == (vb->value != 0);
    return false;
  }
  if (const int32_t* li = lit.Int32()) {
    if (const int32_t* vi = v.Int32()) return *vi == *li;
    if (const CWmiBool* vb = v.Bool()) return (vb->value != 0) == (*li != 0);
    if (const std::wstring* vs = v.String()) {
      long long n = 0;
      // The literal may hold a large unsigned number as a negative one, so the property's text is
      // tried against both readings.
      return ParseInteger(*vs, n) && (n == *li || n == static_cast<uint32_t>(*li));
    }
    return false;
  }
  if (const CWmiBool* lb = lit.Bool()) {
    if (const CWmiBool* vb = v.Bool()) return (vb->value != 0) == (lb->value != 0);
    if (const int32_t* vi = v.Int32()) return (*vi != 0) == (lb->value != 0);
    // A string property never equals a boolean literal, not even the text "true".
    return false;
  }
  return false;
}

// One element of a LIKE pattern: a run of anything, or one character from a set.
struct LikeElem {
  bool anyRun = false;
  bool negate = false;
  std::wstring chars;                                // folded
  std::vector<std::pair<wchar_t, wchar_t>> ranges;  // folded
  bool any = false;                                  // `_`
  // Not meant for a `%` element, which WqlLike handles before asking. The sets are stored folded,
  // so the character is folded too.
  bool Matches(wchar_t c) const {
    if (any) return true;
    const wchar_t f = FoldWide(c);
    bool in = chars.find(f) != std::wstring::npos;
    for (const auto& r : ranges) in = in || (f >= r.first && f <= r.second);
    return in != negate;
  }
};

std::vector<LikeElem> CompileLike(std::wstring_view p) {
  std::vector<LikeElem> out;
  for (size_t i = 0; i < p.size(); ++i) {
    LikeElem e;
    const wchar_t c = p[i];
    if (c == L'%') {
      // Neighbouring `%` signs mean the same as one, so they become a single element.
      if (!out.empty() && out.back().anyRun) continue;
      e.anyRun = true;
    } else if (c == L'_') {
      e.any = true;
    } else if (c == L'[') {
      // The search starts two places on, so a `]` directly after `[` is a member of the set:
      // `[]a]` matches ] or a.
      const size_t close = p.find(L']', i + 2);
      if (close == std::wstring_view::npos) {
        // A `[` that is never closed stands for itself.
        e.chars = std::wstring(1, FoldWide(c));
      } else {
        size_t j = i + 1;
        if (p[j] == L'^') {
          e.negate = true;
          ++j;
        }
        for (; j < close; ++j) {
          // A dash makes a range only between two characters of the set; in `[a-]` both a and the
          // dash are plain members.
          if (j + 2 < close && p[j + 1] == L'-') {
            e.ranges.emplace_back(FoldWide(p[j]), FoldWide(p[j + 2]));
            j += 2;
          } else {
            e.chars += FoldWide(p[j]);
          }
        }
        // Stops on the `]`, which the loop's own increment then skips.
        i = close;
      }
    } else {
      e.chars = std::wstring(1, FoldWide(c));
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

bool WqlLike(std::wstring_view text, std::wstring_view pattern) {
  const std::vector<LikeElem> p = CompileLike(pattern);
  // Every element but `%` takes one character, so the classic single
  // backtrack point suffices: O(text × pattern), never exponential.
  size_t t = 0, k = 0;
  // starK is the last `%` passed, starT the text position where its run currently ends.
  size_t starK = std::wstring_view::npos, starT = 0;
  while (t < text.size()) {
    if (k < p.size() && !p[k].anyRun && p[k].Matches(text[t])) {
      ++t;
      ++k;
    } else if (k < p.size() && p[k].anyRun) {
      // The run is first tried as empty and grows only when a later element fails.
      starK = k++;
      starT = t;
    } else if (starK != std::wstring_view::npos) {
      // Gives the last `%` one more character and retries what follows it. With "abcbd" and
      // `a%bd`, the b at 1 matches but c is not d; the run grows to "bc", and the rest matches
      // "bd".
      k = starK + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (k < p.size() && p[k].anyRun) ++k;
  // The text is used up here, so any element left other than `%` means no match.
  return k == p.size();
}

std::wstring WqlStringLiteral(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size() + 4);
  out += L'\'';
  for (wchar_t c : text) {
    // Only these two need escaping inside single quotes: it's becomes 'it\'s', and a double quote
    // passes unchanged.
    if (c == L'\'' || c == L'\\') out += L'\\';
    out += c;
  }
  out += L'\'';
  return out;
}

bool ParseWql(std::wstring_view text, CWqlQuery& query, std::wstring& error) {
  std::vector<Token> tokens;
  if (!Tokenize(text, tokens, error)) return false;
  return CParser(std::move(tokens), error).Parse(query);
}

// Tests the conditions only; the class of the instance is not compared with className. A query
// without conditions matches every instance.
bool WqlMatches(const CWqlQuery& query, const CWmiObject& instance) {
  for (const CWqlCondition& c : query.conditions) {
    const CWmiValue* v = instance.Get(c.property);
    // Stands in for a property the instance lacks, so the operators need no separate case for it.
    static const CWmiValue kEmpty;
    const CWmiValue& value = v ? *v : kEmpty;
    switch (c.op) {
      case CWqlCondition::Op::Equal:
        if (!ValuesEqual(value, c.literal)) return false;
        break;
      case CWqlCondition::Op::NotEqual:
        if (c.literal.IsNull()) {
          if (value.IsNull() || value.IsEmpty()) return false;
        } else if (value.IsNull() || value.IsEmpty() || ValuesEqual(value, c.literal)) {
          return false;
        }
        break;
      case CWqlCondition::Op::Like: {
        const std::wstring* s = value.String();
        const std::wstring* pat = c.literal.String();
        // LIKE holds for strings only; a number is not turned into text first.
        if (!s || !pat || !WqlLike(*s, *pat)) return false;
        break;
      }
    }
  }
  return true;
}

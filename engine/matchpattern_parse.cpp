// Parser of the match-string dialect: the pattern into a small tree,
// checking the result codes as it goes.
#include "engine/matchpattern.h"
#include "engine/matchpattern_internal.h"

namespace matchpattern_detail {
namespace {

// Expansions of "\" + letter, as stored: the letter, then one element.
// \n: CR, or an optional CR and a LF. \q: only its first element (the
// double-quote group) is compiled, so the single-quote half is inert.
struct SAbbreviation {
  char letter;
  const char* stored;
};
const SAbbreviation kAbbreviations[] = {
    {'a', "a([a-zA-Z0-9])"}, {'b', "b([ \t])"},
    {'c', "c([a-zA-Z])"},    {'d', "d([0-9])"},
    {'h', "h([0-9a-fA-F])"}, {'n', "n(\r|(\r?\n))"},
    {'q', "q(\"[^\"]*\")|('[^']*')"}, {'w', "w([a-zA-Z]+)"},
    {'z', "z([0-9]+)"},
};

bool SequenceNullable(const std::vector<SNode>& seq) {
  for (const SNode& n : seq)
    if (!n.nullable) return false;
  return true;
}

class CParser {
 public:
  CParser(std::string_view text, size_t& groupCount, int depth)
      : m_text(text), m_groupCount(groupCount), m_depth(depth) {}

  size_t Pos() const { return m_i; }

  // sequence: alternations up to the end or a ")", "]" or "}".
  int ParseSequence(std::vector<SNode>& seq) {
    while (!AtTerminator()) {
      if (int rc = ParseAlternation(seq)) return rc;
    }
    return MATCH_OK;
  }

  // base, by its first character. Never called at a terminator.
  int ParseBase(SNode& node) {
    const char c = m_text[m_i];
    switch (c) {
      case '.':
        ++m_i;
        node.kind = Kind::Any;
        return MATCH_OK;
      case '[':
        return ParseClass(node);
      case '(':
      case '{': {
        if (m_depth >= kMatchMaxNesting) return MATCH_ERR_MEMORY;
        ++m_i;
        if (c == '{') {
          node.kind = Kind::MatchGroup;
          node.value = unsigned(m_groupCount++);
        } else {
          node.kind = Kind::Group;
        }
        ++m_depth;
        int rc = ParseSequence(node.children);
        --m_depth;
        if (rc) return rc;
        const char close = c == '(' ? ')' : '}';
        if (m_i >= m_text.size() || m_text[m_i] != close) return c == '(' ? MATCH_ERR_GROUP : MATCH_ERR_MATCHGROUP;
        ++m_i;
        node.nullable = SequenceNullable(node.children);
        return MATCH_OK;
      }
      case '!': {
        ++m_i;
        // "!" with nothing to negate stands for itself.
        if (AtTerminator()) return Literal(node, '!');
        if (m_depth >= kMatchMaxNesting) return MATCH_ERR_MEMORY;
        node.kind = Kind::Negation;
        node.children.emplace_back();
        ++m_depth;
        int rc = ParseBase(node.children.back());
        --m_depth;
        node.nullable = node.children.back().nullable;
        return rc;
      }
      case '\\':
        return ParseEscape(node);
      case '$':
        ++m_i;
        if (m_i == m_text.size()) {
          node.kind = Kind::End;
          return MATCH_OK;
        }
        return Literal(node, '$');
      default:
        ++m_i;
        return Literal(node, c);
    }
  }

 private:
  bool AtTerminator() const {
    if (m_i >= m_text.size()) return true;
    const char c = m_text[m_i];
    return c == ')' || c == ']' || c == '}';
  }

  int Literal(SNode& node, char c) {
    node.kind = Kind::Symbol;
    node.value = static_cast<unsigned char>(c);
    return MATCH_OK;
  }

  // alternation: element ("|" alternation)?, kept as a flat list. A "|"
  // with no element after it drops the element before it; what is left of
  // the chain then ends in an empty operand.
  int ParseAlternation(std::vector<SNode>& seq) {
    std::vector<SNode> operands(1);
    if (int rc = ParseElement(operands.back())) return rc;
    bool emptyTail = false;
    while (m_i < m_text.size() && m_text[m_i] == '|') {
      ++m_i;
      if (AtTerminator()) {
        operands.pop_back();
        emptyTail = true;
        break;
      }
      operands.emplace_back();
      if (int rc = ParseElement(operands.back())) return rc;
    }
    if (operands.empty()) return MATCH_OK;
    if (operands.size() == 1 && !emptyTail) {
      seq.push_back(std::move(operands.front()));
      return MATCH_OK;
    }
    SNode alt;
    alt.kind = Kind::Alternation;
    alt.emptyTail = emptyTail;
    alt.nullable = emptyTail;
    for (const SNode& n : operands) alt.nullable = alt.nullable || n.nullable;
    alt.children = std::move(operands);
    seq.push_back(std::move(alt));
    return MATCH_OK;
  }

  // element: base, then at most one of "*", "+", "?", each optionally lazy.
  int ParseElement(SNode& node) {
    if (int rc = ParseBase(node)) return rc;
    if (m_i >= m_text.size()) return MATCH_OK;
    const char q = m_text[m_i];
    if (q != '*' && q != '+' && q != '?') return MATCH_OK;
    ++m_i;
    bool lazy = false;
    if (m_i < m_text.size() && m_text[m_i] == '?') {
      lazy = true;
      ++m_i;
    }
    if (q != '?' && node.nullable) return MATCH_ERR_EMPTYLOOP;
    SNode rep;
    rep.kind = Kind::Repeat;
    if (q == '*')
      rep.quant = lazy ? Quant::LazyStar : Quant::Star;
    else if (q == '+')
      rep.quant = lazy ? Quant::LazyPlus : Quant::Plus;
    else
      rep.quant = lazy ? Quant::LazyOpt : Quant::Opt;
    rep.nullable = rep.quant != Quant::Plus || node.nullable;
    rep.children.push_back(std::move(node));
    node = std::move(rep);
    return MATCH_OK;
  }

  int ParseEscape(SNode& node) {
    ++m_i;
    // A lone "\" at the end stands for itself.
    if (m_i >= m_text.size()) return Literal(node, '\\');
    const char c = m_text[m_i];
    if (c >= '0' && c <= '9') {
      size_t n = 0;
      while (m_i < m_text.size() && m_text[m_i] >= '0' && m_text[m_i] <= '9') {
        if (n <= m_groupCount) n = n * 10 + size_t(m_text[m_i] - '0');
        ++m_i;
      }
      if (n >= m_groupCount) return MATCH_ERR_BACKREF;
      node.kind = Kind::BackRef;
      node.value = unsigned(n);
      return MATCH_OK;
    }
    ++m_i;
    for (const SAbbreviation& a : kAbbreviations) {
      if (a.letter != c) continue;
      if (m_depth >= kMatchMaxNesting) return MATCH_ERR_MEMORY;
      CParser sub(std::string_view(a.stored + 1), m_groupCount, m_depth + 1);
      if (sub.AtTerminator() || sub.ParseBase(node) != MATCH_OK) return MATCH_ERR_ABBREVIATION;
      return MATCH_OK;
    }
    return Literal(node, c);
  }

  // "[" "^"? items "]"; an item is a character or character "-" character.
  int ParseClass(SNode& node) {
    ++m_i;
    node.kind = Kind::Class;
    if (m_i < m_text.size() && m_text[m_i] == '^') {
      node.negated = true;
      ++m_i;
    }
    if (m_i >= m_text.size()) return MATCH_ERR_CLASS;
    if (m_text[m_i] == ']') return MATCH_ERR_EMPTYCLASS;
    for (;;) {
      if (m_i >= m_text.size()) return MATCH_ERR_CLASS;
      if (m_text[m_i] == ']') {
        ++m_i;
        return MATCH_OK;
      }
      unsigned char first = static_cast<unsigned char>(m_text[m_i++]);
      if (first == '\\') {
        if (m_i >= m_text.size()) return MATCH_ERR_CLASS;
        first = static_cast<unsigned char>(m_text[m_i++]);
        if (first == 't') first = '\t';
      }
      unsigned char last = first;
      if (m_i < m_text.size() && m_text[m_i] == '-') {
        if (m_i + 1 >= m_text.size() || m_text[m_i + 1] == ']') return MATCH_ERR_CLASS;
        last = static_cast<unsigned char>(m_text[m_i + 1]);
        m_i += 2;
        if (last < first) return MATCH_ERR_RANGE;
      }
      for (unsigned b = first; b <= last; ++b) node.set[b >> 6] |= uint64_t{1} << (b & 63);
    }
  }

  std::string_view m_text;
  size_t m_i = 0;
  size_t& m_groupCount;
  int m_depth;
};

}  // namespace

int ParseTree(std::string_view pattern, size_t& groupCount, std::vector<SNode>& seq, size_t* errorPos) {
  CParser parser(pattern, groupCount, 0);
  const int rc = parser.ParseSequence(seq);
  if (rc && errorPos) *errorPos = parser.Pos();
  return rc;
}

}  // namespace matchpattern_detail

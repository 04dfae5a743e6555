// Match patterns against a set-based reference matcher: every small pattern
// of the reference's subset over every small text.
#include "engine/matchpattern.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Small exhaustive test. The reference parses a quirk-free subset of the
// dialect and computes, for every node, the set of positions where it can
// end; any backtracking order must agree with it on whether a match exists
// and where the leftmost starts.

class CReference {
 public:
  // Returns nullopt when the pattern leaves the subset.
  static std::optional<CReference> Parse(const std::string& pattern) {
    // The parse never backtracks: a nullopt from any level abandons the whole pattern, so a
    // half-advanced m_i does no harm.
    CReference r;
    r.m_p = pattern;
    if (!pattern.empty() && pattern[0] == '^') {
      r.m_anchored = true;
      r.m_i = 1;
    }
    auto seq = r.Sequence();
    // Sequence stops at a stray closer without consuming it, so "a)" ends with m_i at 1 of 2 and
    // is rejected here.
    if (!seq || r.m_i != pattern.size()) return std::nullopt;
    r.m_root = *seq;
    return r;
  }

  // Leftmost start, or -1.
  int Search(const std::string& text) const {
    // Ends reads the text from this member, so it must be set before the first EndsSeq call.
    m_t = text;
    const int n = int(text.size());
    // A non-empty text is not tried at its very end: "$" on "ab" tests starts 0 and 1 and gives
    // -1, while on "" it matches at 0.
    const int lastStart = n == 0 ? 0 : n - 1;
    for (int s = 0; s <= (m_anchored ? 0 : lastStart); ++s)
      if (EndsSeq(m_root, 1u << s)) return s;
    return -1;
  }

 private:
  enum NodeKind { CHAR, ANY, CLASS, END, GROUP, NEG, ALT, STAR, PLUS, OPT };
  // Nodes refer to each other by index into m_nodes, which stays valid when the vector grows.
  struct Node {
    NodeKind kind;
    char c = 0;
    bool negated = false;
    std::string set{};
    int child = -1;            // NEG, STAR, PLUS, OPT
    std::vector<int> items{};  // GROUP: sequence; ALT: operands
  };

  bool At(char c) const { return m_i < m_p.size() && m_p[m_i] == c; }
  // Either closer ends a sequence; the group case in Base then checks that it is the right one, so
  // "(a}" is rejected there.
  bool AtClose() const { return m_i >= m_p.size() || At(')') || At('}'); }

  int Add(Node n) {
    m_nodes.push_back(std::move(n));
    return int(m_nodes.size()) - 1;
  }

  // An empty sequence is a valid result, for "" and "()", and differs from nullopt. The loop ends
  // because each Alternation consumes a character or fails.
  std::optional<std::vector<int>> Sequence() {
    std::vector<int> seq;
    while (!AtClose()) {
      auto alt = Alternation();
      if (!alt) return std::nullopt;
      seq.push_back(*alt);
    }
    return seq;
  }

  std::optional<int> Alternation() {
    auto first = Element();
    if (!first) return std::nullopt;
    if (!At('|')) return first;
    Node alt{ALT};
    alt.items.push_back(*first);
    // All operands go into one flat node, since their end sets are simply united and their order
    // cannot matter.
    while (At('|')) {
      ++m_i;
      if (AtClose()) return std::nullopt;  // the dropped alternation
      auto next = Element();
      if (!next) return std::nullopt;
      alt.items.push_back(*next);
    }
    return Add(alt);
  }

  // Takes one quantifier at most. In "a**" the second star starts a new element, which Base
  // rejects.
  std::optional<int> Element() {
    auto base = Base();
    if (!base) return std::nullopt;
    if (m_i >= m_p.size()) return base;
    const char q = m_p[m_i];
    if (q != '*' && q != '+' && q != '?') return base;
    ++m_i;
    if (At('?')) ++m_i;  // lazy: same set of ends
    Node n{q == '*' ? STAR : q == '+' ? PLUS : OPT};
    n.child = *base;
    return Add(n);
  }

  std::optional<int> Base() {
    if (m_i >= m_p.size()) return std::nullopt;
    const char c = m_p[m_i++];
    switch (c) {
      case 'a':
      case 'b': {
        Node n{CHAR};
        n.c = c;
        return Add(n);
      }
      case '.':
        return Add(Node{ANY});
      case '$':
        // Only a "$" that is the last character of the whole pattern is an end test, so "($)" and
        // "$*" leave the subset.
        if (m_i != m_p.size()) return std::nullopt;
        return Add(Node{END});
      case '(':
      case '{': {
        auto seq = Sequence();
        if (!seq || !At(c == '(' ? ')' : '}')) return std::nullopt;
        ++m_i;
        Node n{GROUP};
        n.items = *seq;
        return Add(n);
      }
      case '!': {
        if (AtClose() || At(']')) return std::nullopt;
        // Calls Base, not Element, so the negation binds tighter than a quantifier: "!a*" repeats
        // (!a).
        auto operand = Base();
        if (!operand) return std::nullopt;
        Node n{NEG};
        n.child = *operand;
        return Add(n);
      }
      case '[': {
        Node n{CLASS};
        if (At('^')) {
          n.negated = true;
          ++m_i;
        }
        // Members are taken literally with no ranges, which suffices because the test alphabets
        // have no "-". A "^" after the first place is an ordinary member.
        while (m_i < m_p.size() && m_p[m_i] != ']') {
          if (m_p[m_i] == '\\') return std::nullopt;
          n.set += m_p[m_i++];
        }
        if (n.set.empty() || !At(']')) return std::nullopt;
        ++m_i;
        return Add(n);
      }
      default:
        return std::nullopt;
    }
  }

  // Sets of text positions as bit masks (texts of up to 31 characters).
  uint32_t EndsSeq(const std::vector<int>& seq, uint32_t from) const {
    // Each item maps the set of possible positions to the next set. For "a*b" on "aab", {0}
    // becomes {0,1,2} after a*, then {3} after b. An empty sequence returns its input.
    for (int id : seq) {
      uint32_t next = 0;
      for (int p = 0; p < 32; ++p)
        if (from & (1u << p)) next |= Ends(id, p);
      from = next;
      if (!from) break;
    }
    return from;
  }

  // Adds the child's ends until nothing new appears. The set only grows within 32 bits, so this
  // stops even if the child matches without consuming, as in "(!b)*".
  uint32_t Closure(int child, uint32_t set) const {
    for (;;) {
      uint32_t grown = set;
      for (int p = 0; p < 32; ++p)
        if (set & (1u << p)) grown |= Ends(child, p);
      if (grown == set) return set;
      set = grown;
    }
  }

  uint32_t Ends(int id, int pos) const {
    const Node& n = m_nodes[size_t(id)];
    const int len = int(m_t.size());
    switch (n.kind) {
      case CHAR:
        return pos < len && m_t[size_t(pos)] == n.c ? 1u << (pos + 1) : 0;
      case ANY:
        return pos < len ? 1u << (pos + 1) : 0;
      case CLASS: {
        if (pos >= len) return 0;
        const bool in = n.set.find(m_t[size_t(pos)]) != std::string::npos;
        return in != n.negated ? 1u << (pos + 1) : 0;
      }
      case END:
        return pos == len ? 1u << pos : 0;
      case GROUP:
        return EndsSeq(n.items, 1u << pos);
      case NEG:
        // Consumes nothing: it succeeds at the same position exactly when the child has no end
        // there.
        return Ends(n.child, pos) ? 0 : 1u << pos;
      case ALT: {
        uint32_t all = 0;
        for (int item : n.items) all |= Ends(item, pos);
        return all;
      }
      case STAR:
        return Closure(n.child, 1u << pos);
      case PLUS:
        // Starts from the ends of one mandatory repetition; if there are none, the closure stays
        // empty.
        return Closure(n.child, Ends(n.child, pos));
      case OPT:
        return (1u << pos) | Ends(n.child, pos);
    }
    return 0;
  }

  std::string m_p;
  size_t m_i = 0;
  bool m_anchored = false;
  std::vector<Node> m_nodes;
  std::vector<int> m_root;
  mutable std::string m_t;
};

TEST(MatchPatternExhaustive, SmallPatternsOverSmallTexts) {
  const std::string alphabet = "ab*+?|(){}[]^$!\\.";
  std::vector<std::string> texts{""};
  // Grows the list one length at a time, with from marking the latest length: 1+2+4+8+16+32 = 63
  // texts.
  for (size_t from = 0; texts.back().size() < 5;) {
    const size_t to = texts.size();
    for (size_t i = from; i < to; ++i) {
      texts.push_back(texts[i] + "a");
      texts.push_back(texts[i] + "b");
    }
    from = to;
  }
  ASSERT_EQ(texts.size(), 63u);

  size_t patterns = 0, compiled = 0, compared = 0, checks = 0;
  CMatchContext ctx(256);
  // A fatal assertion in here leaves only this lambda, which is why the loop in every checks
  // HasFatalFailure.
  auto run = [&](const std::string& pattern) {
    ++patterns;
    CMatchPattern p;
    const int rc = p.Parse(pattern, false);
    ASSERT_GE(rc, 0);
    ASSERT_LE(rc, 10);
    if (rc == MATCH_OK) ++compiled;
    const std::optional<CReference> ref = rc == MATCH_OK ? CReference::Parse(pattern) : std::nullopt;
    if (ref) ++compared;
    for (const std::string& text : texts) {
      size_t end = SIZE_MAX;
      // Runs even when Parse failed, so the bounds checks below cover rejected patterns too.
      const bool hit = p.Match(text, ctx, &end);
      // A search cut short by the budget could report no match wrongly and spoil the comparison.
      ASSERT_FALSE(ctx.BudgetExhausted()) << pattern;
      if (hit) {
        ASSERT_LE(ctx.m_nStart, ctx.m_nEnd) << pattern;
        ASSERT_LE(ctx.m_nEnd, text.size()) << pattern;
        ASSERT_EQ(end, ctx.m_nEnd);
        for (size_t g = 0; g < ctx.GroupCount(); ++g) {
          if (ctx.GroupStart(g) != CMatchContext::npos) {
            ASSERT_LE(ctx.GroupStart(g), text.size());
          }
          if (ctx.GroupEnd(g) != CMatchContext::npos) {
            ASSERT_LE(ctx.GroupEnd(g), text.size());
          }
        }
      }
      if (ref) {
        ++checks;
        // Only the existence and start of a match are compared; ends depend on greedy or lazy
        // order, which the reference ignores.
        const int start = ref->Search(text);
        ASSERT_EQ(hit, start >= 0) << "/" << pattern << "/ on \"" << text << "\"";
        if (hit) {
          ASSERT_EQ(ctx.m_nStart, size_t(start)) << "/" << pattern << "/ on \"" << text << "\"";
        }
      }
    }
  };

  // Every pattern up to four characters, then five-character ones over the
  // operators the reference knows best.
  auto every = [&](const std::string& letters, size_t len) {
    size_t total = 1;
    for (size_t i = 0; i < len; ++i) total *= letters.size();
    std::string pattern;
    // Reads k as a number in base letters.size(), lowest digit first: with 17 letters and len 2, k
    // = 19 gives digits 2 and 1, "*b". Length 0 yields the empty pattern once.
    for (size_t k = 0; k < total && !HasFatalFailure(); ++k) {
      pattern.clear();
      for (size_t i = 0, v = k; i < len; ++i, v /= letters.size()) pattern += letters[v % letters.size()];
      run(pattern);
    }
  };
  for (size_t len = 0; len <= 4; ++len) every(alphabet, len);
  // Eight letters give 8^5 = 32768 patterns, among them "(!a)*", which the four-character pass
  // cannot reach.
  every("ab*?|(!)", 5);
  RecordProperty("patterns", int(patterns));
  RecordProperty("compared", int(compared));
  // Keep the comparison meaningful: most of the subset must be reached.
  EXPECT_GT(compared, 2000u);
  std::printf("patterns %zu, compiled %zu, compared with the reference %zu (%zu texts matched)\n", patterns,
              compiled, compared, checks);
}

}  // namespace

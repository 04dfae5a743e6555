// The cheap start of a search: the bytes a match can begin with, read off
// the parsed tree. Match skips a start position whose byte is not among
// them without running the machine there. Such an attempt would fail at the
// first byte it reads, and it would fail the same way, in the same number of
// steps and leaving nothing behind that a later attempt reads, at every such
// position: each path reaches a byte test before anything that looks at the
// groups, the text or an earlier position. Match therefore runs one of these
// attempts, and charges every skipped position the steps it took, so the
// step budget ends a search exactly where trying every position would.
// Patterns whose head can look elsewhere (back references, negations, "$")
// or match the empty text keep trying every position.
//
// A pattern that begins with a run, X+ of one byte class (in groups or
// not), followed by an element whose first bytes lie outside that class,
// also fails alike inside a run: an attempt r bytes before the end of a
// run, where the byte after the run cannot follow it, reads only those r
// bytes and that one, tests each against the same classes, and so costs
// the same for the same r. Match runs one attempt for each such r and
// charges the rest.
#include "engine/matchpattern.h"

#include "engine/matchpattern_internal.h"

namespace matchpattern_detail {
namespace {

struct SHead {
  bool known = true;      // false: the head has an element the scan cannot see through
  bool nullable = false;  // can match without reading a byte
  std::array<uint64_t, 4> set{};
};

void Unite(std::array<uint64_t, 4>& into, const std::array<uint64_t, 4>& from) {
  for (size_t i = 0; i < 4; ++i) into[i] |= from[i];
}

SHead HeadOfSequence(const std::vector<SNode>& seq);

SHead HeadOf(const SNode& n) {
  SHead h;
  switch (n.kind) {
    case Kind::Symbol:
      h.set[n.value >> 6 & 3] |= uint64_t{1} << (n.value & 63);
      break;
    case Kind::Any:
      h.set.fill(~uint64_t{0});
      break;
    case Kind::Class:
      h.set = n.set;
      if (n.negated)
        for (uint64_t& w : h.set) w = ~w;
      break;
    case Kind::End:
    case Kind::BackRef:
    case Kind::Negation:
      h.known = false;
      break;
    case Kind::Group:
    case Kind::MatchGroup:
      return HeadOfSequence(n.children);
    case Kind::Alternation:
      h.nullable = n.emptyTail;
      for (const SNode& operand : n.children) {
        const SHead o = HeadOf(operand);
        if (!o.known) return o;
        h.nullable = h.nullable || o.nullable;
        Unite(h.set, o.set);
      }
      break;
    case Kind::Repeat: {
      h = HeadOf(n.children.front());
      if (n.quant != Quant::Plus && n.quant != Quant::LazyPlus) h.nullable = true;
      break;
    }
  }
  return h;
}

SHead HeadOfSequence(const std::vector<SNode>& seq) {
  SHead h;
  for (const SNode& n : seq) {
    const SHead e = HeadOf(n);
    if (!e.known) return e;
    Unite(h.set, e.set);
    if (!e.nullable) return h;
  }
  h.nullable = true;
  return h;
}

}  // namespace

bool FirstByteSet(const std::vector<SNode>& seq, std::array<uint64_t, 4>& set) {
  const SHead h = HeadOfSequence(seq);
  if (!h.known || h.nullable) return false;
  bool every = true;
  for (uint64_t w : h.set) every = every && w == ~uint64_t{0};
  if (every) return false;  // nothing to skip
  set = h.set;
  return true;
}

bool RunHead(const std::vector<SNode>& seq, std::array<uint64_t, 4>& after) {
  if (seq.size() < 2) return false;
  const SNode* run = &seq[0];
  while ((run->kind == Kind::Group || run->kind == Kind::MatchGroup) && run->children.size() == 1)
    run = &run->children.front();
  if (run->kind != Kind::Repeat || (run->quant != Quant::Plus && run->quant != Quant::LazyPlus)) return false;
  const SNode& x = run->children.front();
  if (x.kind != Kind::Symbol && x.kind != Kind::Class) return false;
  const SHead runHead = HeadOf(x);
  const SHead next = HeadOf(seq[1]);
  if (!next.known || next.nullable) return false;
  for (size_t i = 0; i < 4; ++i)
    if (runHead.set[i] & next.set[i]) return false;
  after = next.set;
  return true;
}

}  // namespace matchpattern_detail

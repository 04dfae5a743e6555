// The profile rules over an in-memory settings file; see inidocument.h.
#include "settings/inidocument.h"

#include <algorithm>

#include "platform/textconv.h"

namespace {

// Holds a settings file as lines, so that values can be looked up and changed while the other
// lines keep their text. Parse copies the bytes, cuts them into sections and entries of views, and
// gives each section that counts a hash table of its keys. Find, Set and Remove pick the section
// first and then probe that table. New text goes into blocks from Own, which stay in place, so
// views hold until the next Parse. Serialize joins the live lines again, with added ones put in
// their section.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A line feed is left out because Parse cuts lines at it. A carriage return counts, so a stray one
// at a line's end does not become part of a value.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The result points into s, and ParseEntry relies on that when it turns the trimmed views into
// offsets.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

unsigned char FoldChar(char c) { return static_cast<unsigned char>(FoldAnsi(c)); }

// "[name]" → name; text after the first "]" does not count. A header whose
// "]" is missing still opens a section, so the keys below it never count
// as keys of the section before.
std::optional<std::string_view> HeaderName(std::string_view line) {
  const std::string_view t = Trim(line);
  if (t.empty() || t.front() != '[') return std::nullopt;
  std::string_view name = t.substr(1);
  const size_t close = name.find(']');
  // "[ a ] x" gives "a", "[abc" gives "abc", and "[]" gives an empty name that still opens a
  // section.
  if (close != std::string_view::npos) name = name.substr(0, close);
  return Trim(name);
}

}  // namespace

uint64_t CIniDocument::HashName(std::string_view s) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a over the folded bytes
  for (char c : s) h = (h ^ FoldChar(c)) * 1099511628211ull;
  // Mixes high bits into the low ones, which alone choose the slot.
  return h ^ (h >> 29);
}

bool CIniDocument::SameName(std::string_view a, std::string_view b) { return AsciiEqualNoCase(a, b); }

// Linear probing over a table whose size has to be a power of two for the mask to work. An empty
// slot ends the search, but a kGone slot is passed over, because a key stored behind it would
// otherwise be lost.
size_t CIniDocument::Section::FindSlot(std::string_view key, uint64_t hash) const {
  if (slots.empty()) return kNone;
  const size_t mask = slots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots[i];
    if (slot.entry == kNone) return kNone;
    // The stored half of the hash sorts out most other keys before the names are compared.
    if (slot.entry != kGone && slot.hash == static_cast<uint32_t>(hash) && SameName(KeyOf(slot.entry), key)) return i;
  }
}

void CIniDocument::Section::Grow() {
  std::vector<Slot> old = std::move(slots);
  slots.assign(old.empty() ? 16 : old.size() * 2, Slot{});
  slotsUsed = 0;
  // Removed slots are left behind here, so slotsUsed starts again from the live keys. The 32
  // stored bits are enough to place a key again, since the slot comes from the low bits.
  for (const Slot& slot : old)
    if (slot.entry != kNone && slot.entry != kGone) InsertKey(slot.hash, slot.entry);
}

// The key must not be in the table yet: callers look it up first, and nothing here checks for it.
void CIniDocument::Section::InsertKey(uint64_t hash, uint32_t entry) {
  // At most half full, so a probe always meets an empty slot.
  if ((slotsUsed + 1) * 2 > slots.size()) Grow();
  // With 16 slots the ninth key makes (8 + 1) * 2 = 18, which is over 16, so the table has doubled
  // by now. The mask is therefore taken only after Grow.
  const size_t mask = slots.size() - 1;
  size_t i = hash & mask;
  while (slots[i].entry != kNone && slots[i].entry != kGone) i = (i + 1) & mask;
  // A reused kGone slot was counted when it was first filled, and Remove does not lower the count.
  if (slots[i].entry == kNone) ++slotsUsed;
  slots[i] = Slot{static_cast<uint32_t>(hash), entry};
}

std::string_view CIniDocument::Own(std::initializer_list<std::string_view> pieces) {
  // Blocks grow from 4 KiB to 64 KiB: a few writes stay cheap, many stay few.
  constexpr size_t kFirstBlock = 4 * 1024, kMaxBlock = 64 * 1024;
  size_t size = 0;
  for (std::string_view p : pieces) size += p.size();
  if (m_blocks.empty() || m_blockSize - m_blockUsed < size) {
    // The blocks are 4, 8, 16, 32 and then 64 KiB. A larger text gets a block of exactly its size,
    // and what was left of the block before stays unused.
    const size_t grown = std::min(kMaxBlock, kFirstBlock << std::min<size_t>(m_blocks.size(), 4));
    m_blockSize = std::max(grown, size);
    m_blocks.push_back(std::unique_ptr<char[]>(new char[m_blockSize]));
    m_blockUsed = 0;
  }
  char* const start = m_blocks.back().get() + m_blockUsed;
  char* out = start;
  // Old blocks are kept, so the pieces may themselves be views of this document's text.
  for (std::string_view p : pieces) out = std::copy(p.begin(), p.end(), out);
  m_blockUsed += size;
  return std::string_view(start, size);
}

std::string_view CIniDocument::EolText(Eol eol) const {
  switch (eol) {
    case Eol::Lf: return "\n";
    case Eol::CrLf: return "\r\n";
    case Eol::None: break;
  }
  return {};
}

void CIniDocument::ParseEntry(Entry& e) {
  // Each early return below leaves the line as Other: it is written back unchanged, but no lookup
  // finds it.
  e.kind = LineKind::Other;
  const std::string_view line = e.text;
  const std::string_view t = Trim(line);
  if (t.empty() || t.front() == ';' || t.front() == '[') return;
  // The first "=" splits, so "a=b=c" is the key "a" with the value "b=c".
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view key = Trim(line.substr(0, eq));
  if (key.empty()) return;
  std::string_view value = Trim(line.substr(eq + 1));
  // One matching pair of quotes is taken off; the size test keeps a lone quote from counting as
  // both ends. Text such as "; note" after a value belongs to the value.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  e.kind = LineKind::Key;
  e.keyPos = static_cast<uint32_t>(key.data() - line.data());
  e.keyLen = static_cast<uint32_t>(key.size());
  e.valuePos = static_cast<uint32_t>(value.data() - line.data());
  e.valueLen = static_cast<uint32_t>(value.size());
}

void CIniDocument::Parse(std::string_view bytes) {
  // The views of the old content die here, and with them the indexes.
  m_sections.clear();
  m_sectionIndex.clear();
  m_blocks.clear();
  m_blockUsed = m_blockSize = 0;
  m_lastSection = SIZE_MAX;
  // Lines, names and keys are views of this copy, so it must not change before the next Parse.
  m_source.assign(bytes);
  m_bom = false;
  m_eol = Eol::Lf;

  std::string_view rest = m_source;
  if (rest.substr(0, kBom.size()) == kBom) {
    m_bom = true;
    rest.remove_prefix(kBom.size());
  }
  m_sections.emplace_back();  // lines before the first header
  bool eolKnown = false;
  size_t pos = 0;
  // Bytes that end in a line feed give no extra empty line, while a last line without one is kept
  // with Eol::None.
  while (pos < rest.size()) {
    const size_t nl = rest.find('\n', pos);
    std::string_view line;
    Eol eol = Eol::None;
    if (nl == std::string_view::npos) {
      line = rest.substr(pos);
      pos = rest.size();
    } else {
      line = rest.substr(pos, nl - pos);
      eol = Eol::Lf;
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
        eol = Eol::CrLf;
      }
      pos = nl + 1;
      if (!eolKnown) {
        // The first line ending found is used for added lines; a file without one keeps the line
        // feed set above.
        m_eol = eol;
        eolKnown = true;
      }
    }
    if (const auto name = HeaderName(line)) {
      Section s;
      s.header = line;
      s.name = *name;
      s.headerEol = eol;
      s.hasHeader = true;
      // The first section of a name is the one that counts.
      if (!m_sectionIndex.emplace(*name, m_sections.size()).second) s.shadowed = true;
      m_sections.push_back(std::move(s));
      continue;
    }
    Section& s = m_sections.back();
    Entry e;
    e.text = line;
    e.eol = eol;
    ParseEntry(e);
    const uint32_t at = static_cast<uint32_t>(s.entries.size());
    s.entries.push_back(e);
    // Points behind the last line that is not blank, so added keys go before the blank lines that
    // part this section from the next.
    if (!Trim(line).empty()) s.insertAt = at + 1;
  }
  for (Section& s : m_sections) {
    // Entries from here on are added ones. Serialize and KeyLines tell them from the file's own
    // lines by this count.
    s.originalCount = s.entries.size();
    // Keys before the first header or in a repeated section get no index, so lookups pass them by,
    // though Serialize still writes them.
    if (!s.shadowed && s.hasHeader) BuildIndex(s);
  }
}

void CIniDocument::BuildIndex(Section& s) {
  // Sized once for the keys the section holds; later writes rarely grow it.
  size_t capacity = 16;
  while (capacity < s.entries.size() * 2 + 2) capacity *= 2;
  // The spare two keep the loop below from growing the table: eight entries need 18 and get 32
  // slots.
  s.slots.assign(capacity, Section::Slot{});
  s.slotsUsed = 0;
  for (uint32_t at = 0; at < s.entries.size(); ++at) {
    Entry& e = s.entries[at];
    if (e.kind != LineKind::Key) continue;
    const std::string_view key = e.text.substr(e.keyPos, e.keyLen);
    const uint64_t hash = HashName(key);
    const size_t slot = s.FindSlot(key, hash);
    if (slot == kNone) {
      s.InsertKey(hash, at);
      continue;
    }
    // Only Remove walks the chain, and order does not matter to it: the
    // duplicate goes in right after the first line, so that a file of
    // many duplicates costs no more than one of many keys.
    Entry& first = s.entries[s.slots[slot].entry];
    // With the same key in entries 1, 4 and 7 the chain runs 1, 7, 4, and the slot keeps pointing
    // at 1, whose value counts.
    e.nextSame = first.nextSame;
    first.nextSame = at;
  }
}

std::string CIniDocument::Serialize() const {
  size_t total = m_bom ? kBom.size() : 0;
  for (const Section& s : m_sections) {
    // Two bytes cover the longest line ending, so this is an upper bound in most files and only a
    // reservation.
    total += s.header.size() + 2;
    for (const Entry& e : s.entries) total += e.text.size() + 2;
  }
  std::string out;
  out.reserve(total);
  if (m_bom) out += kBom;
  bool needEol = false;  // the last line written had no terminator
  auto emit = [&](std::string_view text, Eol eol) {
    // When a line is added after an unterminated last one, the missing ending is supplied first.
    // "[a]\nx=1" with y=2 added becomes "[a]\nx=1\ny=2\n".
    if (needEol) out += EolText(m_eol);
    out += text;
    out += EolText(eol);
    needEol = eol == Eol::None;
  };
  for (const Section& s : m_sections) {
    if (s.hasHeader) emit(s.header, s.headerEol);
    auto emitRange = [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i)
        if (s.entries[i].live) emit(s.entries[i].text, s.entries[i].eol);
    };
    // Added entries are stored last but written at insertAt. For a section of x=1 and a blank
    // line, insertAt is 1 and originalCount 2, so an added y=2 comes out between them.
    emitRange(0, s.insertAt);
    emitRange(s.originalCount, s.entries.size());
    emitRange(s.insertAt, s.originalCount);
  }
  return out;
}

const CIniDocument::Section* CIniDocument::FindSection(std::string_view section) const {
  section = Trim(section);
  // Repeated lookups in one section skip the index. Only sections found through m_sectionIndex are
  // remembered, so a shadowed one cannot come back, and a position, unlike a pointer, survives
  // growth of m_sections.
  if (m_lastSection != SIZE_MAX) {
    const Section& last = m_sections[m_lastSection];
    if (SameName(last.name, section)) return &last;
  }
  const auto it = m_sectionIndex.find(section);
  if (it == m_sectionIndex.end()) return nullptr;
  m_lastSection = it->second;
  return &m_sections[it->second];
}

CIniDocument::Section* CIniDocument::FindSection(std::string_view section) {
  return const_cast<Section*>(static_cast<const CIniDocument*>(this)->FindSection(section));
}

std::optional<std::string_view> CIniDocument::Find(std::string_view section, std::string_view key) const {
  const Section* s = FindSection(section);
  if (!s) return std::nullopt;
  key = Trim(key);
  const uint32_t at = s->FindKey(key, HashName(key));
  if (at == kNone) return std::nullopt;
  const Entry& e = s->entries[at];
  // A key without a value gives an empty view, not nullopt. The view stays readable after a later
  // Set, but with the old value.
  return e.text.substr(e.valuePos, e.valueLen);
}

std::vector<CIniDocument::CKeyLine> CIniDocument::KeyLines() const {
  std::vector<CKeyLine> out;
  // Counts lines from 1 as they stood in the parsed file: headers, comments and removed lines
  // count, added entries do not.
  size_t line = 0;
  for (const Section& s : m_sections) {
    if (s.hasHeader) ++line;
    for (size_t i = 0; i < s.originalCount && i < s.entries.size(); ++i) {
      ++line;
      const Entry& e = s.entries[i];
      if (e.kind != LineKind::Key || !e.live) continue;
      CKeyLine k;
      k.section = s.name;
      k.key = e.text.substr(e.keyPos, e.keyLen);
      k.value = e.text.substr(e.valuePos, e.valueLen);
      k.line = line;
      // The index holds the first line of each key, so later duplicates find another entry number
      // and are not seen.
      k.seen = !s.shadowed && s.FindKey(k.key, HashName(k.key)) == i;
      out.push_back(k);
    }
  }
  return out;
}

namespace {
bool HasAny(std::string_view s, char a, char b, char c) {
  for (char ch : s)
    if (ch == a || ch == b || ch == c) return true;
  return false;
}
}  // namespace

bool CIniDocument::IsValidSectionName(std::string_view name) {
  const std::string_view t = Trim(name);
  // A "]" would end the name early when read back, and a line break would split the header.
  return !t.empty() && !HasAny(t, ']', '\n', '\r');
}

bool CIniDocument::IsValidKeyName(std::string_view name) {
  const std::string_view t = Trim(name);
  // Each refused character would make the line read back as a comment, a header, a shorter key or
  // two lines.
  return !t.empty() && t.front() != ';' && t.front() != '[' && !HasAny(t, '=', '\n', '\r');
}

// The second line feed only fills HasAny's third place.
bool CIniDocument::IsValidValue(std::string_view value) { return !HasAny(value, '\n', '\r', '\n'); }

std::string CIniDocument::ValueText(std::string_view value) {
  // True for a value that ParseEntry would trim or unquote. " a" is written as "\" a\"", and a
  // value already in quotes gets a second pair, of which reading removes one. Set stores its value
  // as given and does not call this.
  const bool changedByReading =
      !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()) ||
                         (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                          value.back() == value.front()));
  if (!changedByReading) return std::string(value);
  std::string text;
  text.reserve(value.size() + 2);
  text.append(1, '"').append(value).append(1, '"');
  return text;
}

bool CIniDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
  // Checked before anything changes, so a refused call leaves the document as it was.
  if (!IsValidSectionName(section) || !IsValidKeyName(key) || !IsValidValue(value)) return false;
  key = Trim(key);
  Section* s = FindSection(section);
  if (!s) {
    const std::string_view header = Own({"[", Trim(section), "]"});
    Section added;
    added.header = header;
    // The name is a view of the owned header, not of the argument, whose memory may not outlive
    // the call.
    added.name = header.substr(1, header.size() - 2);
    added.headerEol = m_eol;
    added.hasHeader = true;
    m_sectionIndex.emplace(added.name, m_sections.size());
    m_sections.push_back(std::move(added));
    s = &m_sections.back();
  }
  const uint64_t hash = HashName(key);
  const uint32_t found = s->FindKey(key, hash);
  if (found != kNone) {
    // Only the text is replaced. The entry keeps its place, line ending and duplicate chain, and
    // its slot stays right because the new key differs at most in letter case.
    Entry& e = s->entries[found];
    e.text = Own({key, "=", value});
    ParseEntry(e);
    return true;
  }
  Entry e;
  e.text = Own({key, "=", value});
  e.eol = m_eol;
  ParseEntry(e);
  // A key that was removed earlier is not found above, so it gets a new entry here and not its old
  // line.
  const uint32_t at = static_cast<uint32_t>(s->entries.size());
  s->entries.push_back(e);
  s->InsertKey(hash, at);
  return true;
}

bool CIniDocument::Remove(std::string_view section, std::string_view key) {
  Section* s = FindSection(section);
  if (!s) return false;
  key = Trim(key);
  const size_t slot = s->FindSlot(key, HashName(key));
  if (slot == kNone) return false;
  // Duplicates go as well, or the next one would count once the file is written and read again.
  // Entries are only marked, because slots, chains and insertAt refer to them by position.
  for (uint32_t i = s->slots[slot].entry; i != kNone; i = s->entries[i].nextSame) s->entries[i].live = false;
  // Marked kGone and not kNone, so that probes still reach keys stored behind this slot.
  s->slots[slot].entry = kGone;
  return true;
}

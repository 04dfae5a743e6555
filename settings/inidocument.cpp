// The profile rules over an in-memory settings file; see inidocument.h.
#include "settings/inidocument.h"

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char FoldChar(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// "[name]" → name; text after the first "]" does not count. A header whose
// "]" is missing still opens a section, so the keys below it never count
// as keys of the section before.
std::optional<std::string_view> HeaderName(std::string_view line) {
  const std::string_view t = Trim(line);
  if (t.empty() || t.front() != '[') return std::nullopt;
  std::string_view name = t.substr(1);
  const size_t close = name.find(']');
  if (close != std::string_view::npos) name = name.substr(0, close);
  return Trim(name);
}

}  // namespace

std::string CIniDocument::Fold(std::string_view name) {
  std::string out(Trim(name));
  for (char& c : out) c = FoldChar(c);
  return out;
}

void CIniDocument::ParseEntry(Entry& e) {
  e.kind = LineKind::Other;
  const std::string_view line = e.raw;
  const std::string_view t = Trim(line);
  if (t.empty() || t.front() == ';' || t.front() == '[') return;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view key = Trim(line.substr(0, eq));
  if (key.empty()) return;
  std::string_view value = Trim(line.substr(eq + 1));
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
  m_bom.clear();
  m_eol = "\n";
  m_sections.clear();
  m_sectionIndex.clear();
  if (bytes.substr(0, kBom.size()) == kBom) {
    m_bom = kBom;
    bytes.remove_prefix(kBom.size());
  }
  m_sections.emplace_back();  // lines before the first header
  bool eolKnown = false;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t nl = bytes.find('\n', pos);
    std::string_view line, eol;
    if (nl == std::string_view::npos) {
      line = bytes.substr(pos);
      pos = bytes.size();
    } else {
      line = bytes.substr(pos, nl - pos);
      eol = "\n";
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
        eol = "\r\n";
      }
      pos = nl + 1;
      if (!eolKnown) {
        m_eol = std::string(eol);
        eolKnown = true;
      }
    }
    if (const auto name = HeaderName(line)) {
      Section s;
      s.header = std::string(line);
      s.headerEol = std::string(eol);
      s.hasHeader = true;
      const std::string folded = Fold(*name);
      // The first section of a name is the one that counts.
      if (!m_sectionIndex.emplace(folded, m_sections.size()).second) s.shadowed = true;
      m_sections.push_back(std::move(s));
      continue;
    }
    Section& s = m_sections.back();
    Entry e;
    e.raw = std::string(line);
    e.eol = std::string(eol);
    ParseEntry(e);
    if (e.kind == LineKind::Key && !s.shadowed && s.hasHeader) {
      s.index[Fold(std::string_view(e.raw).substr(e.keyPos, e.keyLen))].push_back(
          static_cast<uint32_t>(s.entries.size()));
    }
    if (!Trim(e.raw).empty()) s.insertAt = s.entries.size() + 1;
    s.entries.push_back(std::move(e));
  }
  for (Section& s : m_sections) s.originalCount = s.entries.size();
}

std::string CIniDocument::Serialize() const {
  std::string out;
  size_t total = m_bom.size();
  for (const Section& s : m_sections) {
    total += s.header.size() + 2;
    for (const Entry& e : s.entries) total += e.raw.size() + 2;
  }
  out.reserve(total);
  out += m_bom;
  bool needEol = false;  // the last line written had no terminator
  auto emit = [&](const std::string& raw, const std::string& eol) {
    if (needEol) out += m_eol;
    out += raw;
    out += eol;
    needEol = eol.empty();
  };
  for (const Section& s : m_sections) {
    if (s.hasHeader) emit(s.header, s.headerEol);
    auto emitRange = [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i)
        if (s.entries[i].live) emit(s.entries[i].raw, s.entries[i].eol);
    };
    emitRange(0, s.insertAt);
    emitRange(s.originalCount, s.entries.size());
    emitRange(s.insertAt, s.originalCount);
  }
  return out;
}

const CIniDocument::Section* CIniDocument::FindSection(std::string_view section) const {
  const auto it = m_sectionIndex.find(Fold(section));
  return it == m_sectionIndex.end() ? nullptr : &m_sections[it->second];
}

CIniDocument::Section* CIniDocument::FindSection(std::string_view section) {
  return const_cast<Section*>(static_cast<const CIniDocument*>(this)->FindSection(section));
}

std::optional<std::string_view> CIniDocument::Find(std::string_view section, std::string_view key) const {
  const Section* s = FindSection(section);
  if (!s) return std::nullopt;
  const auto it = s->index.find(Fold(key));
  if (it == s->index.end() || it->second.empty()) return std::nullopt;
  const Entry& e = s->entries[it->second.front()];
  return std::string_view(e.raw).substr(e.valuePos, e.valueLen);
}

bool CIniDocument::IsValidSectionName(std::string_view name) {
  const std::string_view t = Trim(name);
  return !t.empty() && t.find_first_of("]\n\r") == std::string_view::npos;
}

bool CIniDocument::IsValidKeyName(std::string_view name) {
  const std::string_view t = Trim(name);
  return !t.empty() && t.front() != ';' && t.front() != '[' && t.find_first_of("=\n\r") == std::string_view::npos;
}

bool CIniDocument::IsValidValue(std::string_view value) {
  return value.find_first_of("\n\r") == std::string_view::npos;
}

bool CIniDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
  if (!IsValidSectionName(section) || !IsValidKeyName(key) || !IsValidValue(value)) return false;
  std::string line;
  line.reserve(key.size() + value.size() + 1);
  line.append(Trim(key)).append(1, '=').append(value);

  Section* s = FindSection(section);
  if (!s) {
    Section added;
    added.header = "[" + std::string(Trim(section)) + "]";
    added.headerEol = m_eol;
    added.hasHeader = true;
    m_sectionIndex.emplace(Fold(section), m_sections.size());
    m_sections.push_back(std::move(added));
    s = &m_sections.back();
  }
  std::vector<uint32_t>& slots = s->index[Fold(key)];
  if (!slots.empty()) {
    Entry& e = s->entries[slots.front()];
    e.raw = std::move(line);
    ParseEntry(e);
    return true;
  }
  Entry e;
  e.raw = std::move(line);
  e.eol = m_eol;
  ParseEntry(e);
  slots.push_back(static_cast<uint32_t>(s->entries.size()));
  s->entries.push_back(std::move(e));
  return true;
}

bool CIniDocument::Remove(std::string_view section, std::string_view key) {
  Section* s = FindSection(section);
  if (!s) return false;
  const auto it = s->index.find(Fold(key));
  if (it == s->index.end() || it->second.empty()) return false;
  for (uint32_t i : it->second) s->entries[i].live = false;
  it->second.clear();
  return true;
}

// The settings-file accessor over CIniDocument and the platform's atomic
// file replacement; see inifile.h.
#include "settings/inifile.h"

#include <climits>
#include <cstdint>

#include "platform/fileio.h"
#include "platform/paths.h"

CIniFile::~CIniFile() { Flush(); }

bool CIniFile::SetFile(const std::string& path) {
  // Must run before m_path and m_doc change: pending edits belong to the old path, and the Parse
  // below discards them even if this write fails.
  Flush();
  m_path = (!path.empty() && path[0] != '/') ? ProgramDirectory() + "/" + path : path;
  m_bDirty = false;
  m_bUnreadable = false;
  m_doc.Parse({});
  if (m_path.empty()) return true;  // no file: defaults only, nothing to flush to
  std::string bytes;
  const ReadResult r = ReadSettingsFile(m_path, bytes);
  if (r == ReadResult::Failed) {
    m_bUnreadable = true;
    // Drops whatever a failed read left behind, so lookups give defaults. A missing file is not a
    // failure here and stays writable.
    bytes.clear();
  }
  m_doc.Parse(bytes);
  return !m_bUnreadable;
}

void CIniFile::SetText(std::string_view bytes) {
  Flush();
  // With no path, Flush returns false once something has been changed.
  m_path.clear();
  m_bDirty = false;
  m_bUnreadable = false;
  m_doc.Parse(bytes);
}

// A section passed to one call stays current for later calls that pass none.
const std::string& CIniFile::UseSection(std::optional<std::string_view> section) {
  if (section) m_section.assign(*section);
  return m_section;
}

std::string CIniFile::GetString(std::string_view key, std::optional<std::string_view> section,
                                std::string_view def) {
  const std::string& s = UseSection(section);
  const std::optional<std::string_view> v = m_doc.Find(s, key);
  // Only an absent key gives def; a key with an empty value gives an empty string. The cut below
  // applies to def too.
  const std::string_view text = v ? *v : def;
  return std::string(text.substr(0, kMaxValueLength));
}

int CIniFile::ParseInt(std::string_view text) {
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < text.size() && space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // The cap is one above INT_MAX so that INT_MIN still fits before negation: "-2147483648"
    // reaches 2147483648 and gives INT_MIN, while the same digits unsigned give INT_MAX. Stopping
    // here also keeps long digit runs from overflowing value.
    if (value > int64_t(INT_MAX) + 1) {
      value = int64_t(INT_MAX) + 1;
      break;
    }
  }
  if (negative) return value > INT_MAX ? INT_MIN : -static_cast<int>(value);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

int CIniFile::GetInt(std::string_view key, int def, std::optional<std::string_view> section) {
  const std::string& s = UseSection(section);
  const std::optional<std::string_view> v = m_doc.Find(s, key);
  // A key that is present but empty or not numeric gives 0, not def.
  if (!v) return def;
  return ParseInt(v->substr(0, kMaxValueLength));
}

bool CIniFile::WriteString(std::string_view key, std::optional<std::string_view> value,
                           std::optional<std::string_view> section) {
  const std::string& s = UseSection(section);
  if (!value) {
    if (m_doc.Remove(s, key)) m_bDirty = true;
    // Deleting an absent key still succeeds and leaves the document clean.
    return CIniDocument::IsValidKeyName(key);
  }
  if (!m_doc.Set(s, key, *value)) return false;
  m_bDirty = true;
  return true;
}

bool CIniFile::WriteText(std::string_view key, std::string_view value, std::optional<std::string_view> section) {
  return WriteString(key, CIniDocument::ValueText(value), section);
}

bool CIniFile::WriteInt(std::string_view key, int value, std::optional<std::string_view> section) {
  return WriteString(key, std::to_string(value), section);
}

bool CIniFile::Flush(unsigned newFileMode) {
  if (!m_bDirty) return true;
  // Replacing a file we could not read would lose whatever it holds.
  if (m_bUnreadable || m_path.empty()) return false;
  // On failure m_bDirty stays set, so a later Flush tries again.
  if (!WriteFileAtomic(m_path, m_doc.Serialize(), newFileMode)) return false;
  m_bDirty = false;
  return true;
}

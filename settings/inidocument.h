// CIniDocument: the text of one settings file in memory, read and changed by
// the Windows profile rules. Section and key names compare without regard to
// (ASCII) case, blanks around names and values do not count, one pair of
// enclosing quotes (" or ') is removed from a value, ";" starts a comment,
// and the first occurrence of a section or key is the one that counts.
//
// Every line is kept as it was read, so a change touches only its own line:
// comments, unknown keys, duplicates, line ends and a UTF-8 byte-order mark
// all survive. An unchanged document serializes to exactly its input bytes.
// Lookups go through per-section hash indexes, so reading or rewriting tens
// of thousands of keys stays linear.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class CIniDocument {
 public:
  CIniDocument() = default;
  explicit CIniDocument(std::string_view bytes) { Parse(bytes); }

  // Replaces the content with that of a file's bytes. Any bytes parse.
  void Parse(std::string_view bytes);
  std::string Serialize() const;

  // The value as the profile reader gives it (not cut to any length);
  // nullopt when the section or the key is absent. Valid until the next
  // change of the document.
  std::optional<std::string_view> Find(std::string_view section, std::string_view key) const;

  // Replaces the first occurrence of the key in place, or appends it to its
  // section (the section itself at the end of the document). False, and
  // nothing changed, for names or a value that a line cannot hold.
  bool Set(std::string_view section, std::string_view key, std::string_view value);
  // Removes every occurrence of the key in the section that lookups see, so
  // that no shadowed duplicate comes to light. True when a line went.
  bool Remove(std::string_view section, std::string_view key);

  static bool IsValidSectionName(std::string_view name);
  static bool IsValidKeyName(std::string_view name);
  static bool IsValidValue(std::string_view value);

 private:
  enum class LineKind : uint8_t { Other, Key };
  struct Entry {
    std::string raw;  // the line without its terminator
    std::string eol;  // "\n", "\r\n", or empty for a last line without one
    LineKind kind = LineKind::Other;
    bool live = true;
    uint32_t keyPos = 0, keyLen = 0, valuePos = 0, valueLen = 0;
  };
  struct Section {
    std::string header;  // "[NAME]" line; empty for the lines before any header
    std::string headerEol;
    bool hasHeader = false;
    bool shadowed = false;  // a later duplicate: kept, never looked at
    std::vector<Entry> entries;
    // Lines read from the file, and where keys added later go: after the
    // last line that is not blank, so blank separators stay in front of
    // the next section.
    size_t originalCount = 0;
    size_t insertAt = 0;
    // Folded key name -> live entries with that name, in file order.
    std::unordered_map<std::string, std::vector<uint32_t>> index;
  };

  static void ParseEntry(Entry& e);
  static std::string Fold(std::string_view name);
  const Section* FindSection(std::string_view section) const;
  Section* FindSection(std::string_view section);

  std::string m_bom;
  std::string m_eol = "\n";  // for lines we add: the file's own style
  std::vector<Section> m_sections;
  std::unordered_map<std::string, size_t> m_sectionIndex;  // folded name -> first section
};

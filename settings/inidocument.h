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
#include <initializer_list>
#include <memory>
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

  // One key line of the file as read: its section, key and value (as Find
  // would give them), its line number counting from 1, and whether lookups
  // see it (false for a later duplicate key or a line of a duplicate
  // section). Lines written since the last Parse are not listed.
  struct CKeyLine {
    std::string_view section, key, value;
    size_t line = 0;
    bool seen = true;
  };
  std::vector<CKeyLine> KeyLines() const;

  static bool IsValidSectionName(std::string_view name);
  static bool IsValidKeyName(std::string_view name);
  static bool IsValidValue(std::string_view value);
  // The line's text that Find gives back as value exactly: the value itself,
  // or, when reading would change it (it begins or ends with a blank, or
  // with the same quote at both ends), the value inside one more pair of
  // double quotes, which the reader removes again.
  static std::string ValueText(std::string_view value);

 private:
  enum class LineKind : uint8_t { Other, Key };
  enum class Eol : uint8_t { None, Lf, CrLf };
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr uint32_t kGone = UINT32_MAX - 1;

  // Names compare without regard to ASCII case; lookups take views, so a
  // look-up allocates nothing.
  static uint64_t HashName(std::string_view s);
  static bool SameName(std::string_view a, std::string_view b);
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return static_cast<size_t>(HashName(s)); }
  };
  struct NameEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return SameName(a, b); }
  };

  struct Entry {
    std::string_view text;  // the line without its terminator
    uint32_t keyPos = 0, keyLen = 0, valuePos = 0, valueLen = 0;
    uint32_t nextSame = kNone;  // the next live line with the same key
    Eol eol = Eol::None;
    LineKind kind = LineKind::Other;
    bool live = true;
  };
  struct Section {
    std::string_view header;  // "[NAME]" line; empty for the lines before any header
    std::string_view name;    // NAME, trimmed
    Eol headerEol = Eol::None;
    bool hasHeader = false;
    bool shadowed = false;  // a later duplicate: kept, never looked at
    std::vector<Entry> entries;
    // Lines read from the file, and where keys added later go: after the
    // last line that is not blank, so blank separators stay in front of
    // the next section.
    size_t originalCount = 0;
    size_t insertAt = 0;
    // Key name -> first live line with that key: open addressing over
    // (hash, line) pairs, since a node-based map spends more time
    // allocating and chasing pointers than parsing a large file takes.
    struct Slot {
      uint32_t hash = 0;
      uint32_t entry = kNone;  // kNone: empty; kGone: removed
    };
    std::vector<Slot> slots;
    size_t slotsUsed = 0;  // live and removed
    std::string_view KeyOf(uint32_t entry) const {
      const Entry& e = entries[entry];
      return e.text.substr(e.keyPos, e.keyLen);
    }
    // The slot holding the key, or kNone.
    size_t FindSlot(std::string_view key, uint64_t hash) const;
    uint32_t FindKey(std::string_view key, uint64_t hash) const {
      const size_t slot = FindSlot(key, hash);
      return slot == kNone ? kNone : slots[slot].entry;
    }
    void InsertKey(uint64_t hash, uint32_t entry);  // the key must be absent
    void Grow();
  };

  static void ParseEntry(Entry& e);
  static void BuildIndex(Section& s);
  // Copies the pieces, joined, into the document's own storage.
  std::string_view Own(std::initializer_list<std::string_view> pieces);
  std::string_view EolText(Eol eol) const;
  const Section* FindSection(std::string_view section) const;
  Section* FindSection(std::string_view section);

  // Every view above points into m_source (the bytes as read) or into
  // m_blocks (lines written since); both stay put until the next Parse.
  // Written lines share large blocks: one allocation per line would cost
  // more than the rest of a save.
  std::string m_source;
  std::vector<std::unique_ptr<char[]>> m_blocks;
  size_t m_blockUsed = 0, m_blockSize = 0;
  // The section of the last look-up: callers work through one section at
  // a time.
  mutable size_t m_lastSection = SIZE_MAX;
  bool m_bom = false;
  Eol m_eol = Eol::Lf;  // for lines we add: the file's own style
  std::vector<Section> m_sections;
  std::unordered_map<std::string_view, size_t, NameHash, NameEq> m_sectionIndex;  // -> first section
};

// CIniFile: the accessor of one settings file, and the only code that reads
// or writes settings files. The file is parsed once when it is set, read and
// changed in memory (CIniDocument), and written back once by Flush, which
// replaces the file atomically: a crash in the middle leaves the old file or
// the new one. A settings file that is a symlink stays one; its target is
// replaced.
//
// Reads follow the profile reader: a missing file, section or key gives the
// default, and a text value is cut to kMaxValueLength bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "settings/inidocument.h"

class CIniFile {
 public:
  // The profile reader's buffer is 1,024 bytes with its terminator.
  static constexpr size_t kMaxValueLength = 1023;

  CIniFile() = default;
  explicit CIniFile(const std::string& path) { SetFile(path); }
  // Flushes what is still pending.
  ~CIniFile();
  CIniFile(const CIniFile&) = delete;
  CIniFile& operator=(const CIniFile&) = delete;

  // Flushes the current file, then reads path (UTF-8). A relative path is
  // taken from the program's directory. A missing file reads as empty and
  // is created by the first Flush. False when the file exists but cannot be
  // read: reads then give defaults, and Flush refuses to overwrite it.
  bool SetFile(const std::string& path);
  const std::string& File() const { return m_path; }
  // Flushes the current file, then reads these bytes as a file's content,
  // for reading only: there is no file to flush changes to.
  void SetText(std::string_view bytes);

  void SetSection(std::string_view section) { m_section = std::string(section); }
  const std::string& Section() const { return m_section; }

  // A given section becomes the current section; without one the current
  // section is used.
  std::string GetString(std::string_view key, std::optional<std::string_view> section = std::nullopt,
                        std::string_view def = {});
  // The text converted as atoi converts it: leading blanks and a sign, then
  // digits; anything else ends the number, no digits give 0, and values out
  // of range saturate. An absent key gives def.
  int GetInt(std::string_view key, int def, std::optional<std::string_view> section = std::nullopt);

  // A null value deletes the key. False, and nothing changed, when the
  // names or the value cannot be stored on one line (a line break in them).
  bool WriteString(std::string_view key, std::optional<std::string_view> value,
                   std::optional<std::string_view> section = std::nullopt);
  bool WriteInt(std::string_view key, int value, std::optional<std::string_view> section = std::nullopt);
  // WriteString of a text that GetString must give back unchanged whatever
  // blanks or quotes it begins or ends with (CIniDocument::ValueText).
  bool WriteText(std::string_view key, std::string_view value, std::optional<std::string_view> section = std::nullopt);

  // Writes pending changes; true when there were none or they are on disk.
  // A file that did not exist is made with newFileMode.
  bool Flush(unsigned newFileMode = 0644);
  bool IsDirty() const { return m_bDirty; }

  // atoi as the profile reader's callers use it; exposed for tests.
  static int ParseInt(std::string_view text);

 private:
  const std::string& UseSection(std::optional<std::string_view> section);

  std::string m_path;
  std::string m_section;
  CIniDocument m_doc;
  bool m_bDirty = false;
  bool m_bUnreadable = false;
};

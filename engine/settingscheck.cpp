// The settings check: runs the rule sections' own loader over the file, told
// to say which keys it reads and where it stops, and reports, with line
// numbers, what the loader would skip without a word.
#include "engine/settingscheck.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <optional>

#include "engine/command.h"
#include "engine/matchpattern.h"
#include "engine/rulesectionmgr.h"
#include "engine/triggermgr.h"
#include "engine/triggerrule.h"
#include "settings/inidocument.h"
#include "settings/inifile.h"
#include "platform/textconv.h"

namespace {

// Checks a settings text by reading it twice: as a list of key lines, and through the rule loader
// into a temporary core, with a sink that records which keys a section is read by and where it
// ended. CheckSettingsText sorts the key lines by section, reporting duplicates and strays itself,
// then gives each kind's lines, loaded rules and sink record to a CSectionCheck. That check
// classifies keys before it looks at rules, because rule findings take their line numbers from the
// map the first step fills. Findings are put in line order at the end.
constexpr int kFixedKeys = 5;  // command, spare, option, type, count close every key list
const char* const kGeneralKeys[] = {"ShowTrayIcon", "ShowBalloons", "FileVersion", "LogCommandEnds"};

// What the loader told of one kind's section.
struct CSectionRead {
  // Kept as the loader's own pointer, since ClassifyKeys compares it with kFolderKeysVersion1 to
  // learn which version's keys were used.
  const char* const* keys = nullptr;
  int count = 0;
  int required = 0;
  int endedAt = 0;  // the incomplete rule that ended the section; 0: none told
  std::string missing;
};

// Records are indexed by kind, so one sink serves the loader's runs over all kinds. CSectionCheck
// refers to a record without copying it, so the sink must outlive the checks.
class CSectionSink final : public CRuleLoadSink {
 public:
  void SectionKeys(int kind, const char* const* keys, int keyCount, int requiredCount) override {
    CSectionRead& r = m_read[static_cast<size_t>(kind)];
    r.keys = keys;
    r.count = keyCount;
    r.required = requiredCount;
  }
  void SectionEnded(int kind, int n, const std::string& missing) override {
    m_read[static_cast<size_t>(kind)].endedAt = n;
    m_read[static_cast<size_t>(kind)].missing = missing;
  }
  const CSectionRead& Of(int kind) const { return m_read[static_cast<size_t>(kind)]; }

 private:
  std::array<CSectionRead, kKindCount> m_read;
};

// "Name12" -> ("Name", 12). A number written with a leading zero is no rule
// number: the loader asks for "Name1", never "Name01".
bool SplitNumberedKey(std::string_view key, std::string_view& base, int& number) {
  // Walks back over the trailing digits: for "Name12" it goes from 6 to 4, the index of the first
  // digit.
  size_t digits = key.size();
  while (digits > 0 && key[digits - 1] >= '0' && key[digits - 1] <= '9') --digits;
  // Refuses a key with no digits, one of digits only, a leading zero (so 0 itself too) and more
  // than nine digits. Nine digits reach 999999999 at most, which fits an int, so the loop below
  // cannot overflow.
  if (digits == key.size() || digits == 0 || key[digits] == '0' || key.size() - digits > 9) return false;
  base = key.substr(0, digits);
  number = 0;
  for (size_t i = digits; i < key.size(); ++i) number = number * 10 + (key[i] - '0');
  return true;
}

bool InList(const char* const* keys, int count, std::string_view base) {
  for (int i = 0; i < count; ++i)
    if (keys[i] && AsciiEqualNoCase(keys[i], base)) return true;
  return false;
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Checks one kind's section and appends straight to the shared result. It keeps references to the
// record, the callback and the result, so it must not outlive them.
class CSectionCheck {
 public:
  CSectionCheck(std::vector<CIniDocument::CKeyLine> lines, int kind, const CSectionRead& read,
                std::vector<const CTriggerRule*> loaded, bool allUsers,
                const std::function<bool(const std::string&)>& folderExists, CSettingsCheck& out)
      : m_lines(std::move(lines)), m_kind(kind), m_read(read), m_loaded(std::move(loaded)), m_bAllUsers(allUsers),
        m_folderExists(folderExists), m_out(out) {}

  void Run() {
    if (!m_read.keys) return;  // the loader never read the section
    ClassifyKeys();
    ReadRules();
  }

 private:
  void Problem(size_t line, std::string text) {
    m_out.findings.push_back({CCheckFinding::Level::Problem, line, std::move(text)});
  }
  void Warning(size_t line, std::string text) {
    m_out.findings.push_back({CCheckFinding::Level::Warning, line, std::move(text)});
  }
  void Note(size_t line, std::string text) {
    m_out.findings.push_back({CCheckFinding::Level::Note, line, std::move(text)});
  }
  std::string Section() const { return KindSectionName[m_kind]; }

  void ClassifyKeys() {
    // The folder section is read by the keys of the file's version; those of
    // the other version are left behind by a conversion.
    const bool version1 = m_read.keys == kFolderKeysVersion1;
    // Null for kinds other than folders, which turns off the test for the other version's keys
    // below.
    const char* const* other = m_kind != KIND_FOLDER ? nullptr : version1 ? kFolderKeys : kFolderKeysVersion1;
    for (const CIniDocument::CKeyLine& k : m_lines) {
      std::string_view base;
      int number = 0;
      if (SplitNumberedKey(k.key, base, number) && InList(m_read.keys, m_read.count, base)) {
        auto [it, added] = m_firstLine.emplace(number, k.line);
        if (!added) it->second = std::min(it->second, k.line);
        continue;
      }
      // Names that both versions share were taken by the test above, so only those peculiar to the
      // other version get here.
      if (other && SplitNumberedKey(k.key, base, number) && InList(other, kFolderKeyCount, base)) {
        Note(k.line, "[" + Section() + "] key " + std::string(k.key) + " is not read: the file's FileVersion " +
                         (version1 ? "is 1 (no FileVersion key)" : "is 2") + ", whose folder keys are " +
                         (version1 ? "Name, ExitCommand and EnterCommand" : "FolderName, Filter and ModCommand"));
        continue;
      }
      // A known name without a number, or with one that SplitNumberedKey refuses, such as
      // "Name01", ends here too.
      Problem(k.line, "[" + Section() + "] unknown key name " + std::string(k.key) + ": no rule reads it");
    }
  }

  // The rules as the loader kept them, then where it stopped.
  void ReadRules() {
    // The match keys come first in the list and the fixed ones close it, so a list of eight keys
    // has three match fields. The copy below needs this to lie between 0 and the size of
    // m_strField.
    const int matchCount = m_read.count - kFixedKeys;
    for (const CTriggerRule* loaded : m_loaded) {
      CCheckedRule rule;
      rule.kind = m_kind;
      rule.number = loaded->m_nNumber;
      // Asks count first because indexing the map with an absent number would insert it, and
      // ReportEnd counts the map's entries as rules.
      rule.line = m_firstLine.count(rule.number) ? m_firstLine[rule.number] : 0;
      rule.command = loaded->m_strCommand;
      std::vector<std::string> fields(loaded->m_strField.begin(), loaded->m_strField.begin() + matchCount);
      for (const std::string& f : fields)
        if (!f.empty()) {
          rule.match = f;
          break;
        }
      // Must come before the move below: the findings quote the rule's number, line and command.
      CheckRule(rule, fields, loaded->m_nOption);
      m_out.rules.push_back(std::move(rule));
    }
    if (m_read.endedAt) ReportEnd(m_read.endedAt, m_read.missing);
  }

  void CheckRule(const CCheckedRule& rule, const std::vector<std::string>& fields, int option) {
    const std::string where = "[" + Section() + "] rule " + std::to_string(rule.number);
    for (size_t pos = 0; pos < fields.size(); ++pos) {
      // The flag of field 0 is OPT_REGEX_BASE itself, that of field 1 the same shifted by one, and
      // so on. A field whose flag is clear is not parsed as a pattern.
      if (!(option & (OPT_REGEX_BASE << pos))) continue;
      CMatchPattern pattern;
      const int code = pattern.Parse(fields[pos], false);
      if (code != MATCH_OK)
        Problem(rule.line, where + ": the regular expression " + Quoted(fields[pos]) + " of " +
                               m_read.keys[pos] + std::to_string(rule.number) + " does not compile (code " +
                               std::to_string(code) + ": " + MatchErrorText(code) + "), so the rule never matches");
    }
    if (m_kind == KIND_FOLDER && !fields.empty() && !m_folderExists(fields[0]))
      Problem(rule.line, where + ": the folder " + Quoted(fields[0]) + " does not exist");
    // Only a warning, so it does not by itself make HasProblems true.
    if (m_bAllUsers && ProgramFromValue(rule.command))
      Warning(rule.line, where + ": its command " + Quoted(rule.command) +
                             " runs a program that an event's value names: whoever causes the event (a file "
                             "name, a log entry) chooses what runs for every user, as root under the service "
                             "host. Name the program in the rule and pass the value as an argument");
  }

  // Counts the rule numbers from n upwards that have keys, each once however many keys it has.
  // With rules 1, 2, 4 and 5 in the file and a stop at 3, two rules are dropped.
  void ReportEnd(int n, const std::string& missing) {
    int dropped = 0;
    size_t firstDropped = 0;
    for (const auto& [number, line] : m_firstLine) {
      if (number < n) continue;
      ++dropped;
      // Keeps the topmost line, not that of the lowest number, as rules may stand in any order; 0
      // means none taken yet.
      if (!firstDropped || line < firstDropped) firstDropped = line;
    }
    // With no keys at n or above, the rules simply ran out, which is no finding.
    if (!dropped) return;
    const std::string where = "[" + Section() + "] ";
    // Keys for n exist, so that rule is incomplete and is itself among those counted. Otherwise
    // the cause is a gap, and the count holds higher numbers only.
    if (m_firstLine.count(n)) {
      Problem(m_firstLine[n], where + "rule " + std::to_string(n) + " has no " + missing +
                                  ", so it ends the section: " + std::to_string(dropped) +
                                  (dropped == 1 ? " rule is" : " rules are") + " not read");
    } else {
      Problem(firstDropped, where + "keys after a gap: there is no rule " + std::to_string(n) + ", so " +
                                std::to_string(dropped) + (dropped == 1 ? " rule" : " rules") +
                                " numbered after it " + (dropped == 1 ? "is" : "are") + " not read");
    }
  }

  std::vector<CIniDocument::CKeyLine> m_lines;
  int m_kind;
  const CSectionRead& m_read;
  std::vector<const CTriggerRule*> m_loaded;
  bool m_bAllUsers;
  const std::function<bool(const std::string&)>& m_folderExists;
  CSettingsCheck& m_out;
  std::map<int, size_t> m_firstLine;  // rule number -> line of its first key
};

}  // namespace

bool CSettingsCheck::HasProblems() const {
  return std::any_of(findings.begin(), findings.end(),
                     [](const CCheckFinding& f) { return f.level == CCheckFinding::Level::Problem; });
}

const char* MatchErrorText(int code) {
  switch (code) {
    case MATCH_OK: return "no error";
    // The parser also returns this code at its nesting limit, hence the two causes in one text.
    case MATCH_ERR_MEMORY: return "out of memory, or nested too deeply";
    case MATCH_ERR_MATCHGROUP: return "a match group lacks its \"}\"";
    case MATCH_ERR_GROUP: return "a group lacks its \")\"";
    case MATCH_ERR_CLASS: return "a class lacks its \"]\", or a range its end";
    case MATCH_ERR_ABBREVIATION: return "an abbreviation failed to compile";
    case MATCH_ERR_EMPTYCLASS: return "an empty class";
    // The parser counts a group as soon as its "{" is read, so a reference inside its own group
    // passes that check.
    case MATCH_ERR_BACKREF: return "a back reference to a group not opened before";
    case MATCH_ERR_RANGE: return "a range whose end is below its start";
    case MATCH_ERR_EMPTYLOOP: return "\"*\" or \"+\" over something that can match nothing";
    case MATCH_ERR_NOPATTERN: return "no pattern";
    default: return "unknown error";
  }
}

CSettingsCheck CheckSettingsText(std::string_view bytes, const std::function<bool(const std::string&)>& folderExists,
                                 bool allUsers) {
  CSettingsCheck out;
  const CIniDocument doc(bytes);
  const std::vector<CIniDocument::CKeyLine> lines = doc.KeyLines();

  // The rules as start-up reads them: each kind's loader, told to say where
  // and why it stopped.
  COrvaneCore core;
  CSectionSink sink;
  CRuleSectionMgr loader(&core);
  // Has to be set before the first LoadRules; with empty records, Run would return without
  // checking anything.
  loader.SetLoadSink(&sink);
  CIniFile ini;
  ini.SetText(bytes);
  for (int kind = 0; kind < kKindCount; ++kind) loader.LoadRules(ini, allUsers ? 1 : 0, kind);

  std::vector<std::vector<CIniDocument::CKeyLine>> byKind(kKindCount);
  std::vector<std::string_view> unknownSections;
  for (const CIniDocument::CKeyLine& k : lines) {
    // Tested first, so a duplicate gets this note alone even if its name is unknown too, and it
    // never reaches a section check.
    if (!k.seen) {
      out.findings.push_back({CCheckFinding::Level::Note, k.line,
                              (k.section.empty() ? std::string() : "[" + std::string(k.section) + "] ") + "key " +
                                  std::string(k.key) + " is a duplicate: only its first occurrence is read"});
      continue;
    }
    if (k.section.empty()) {
      out.findings.push_back(
          {CCheckFinding::Level::Note, k.line, "key " + std::string(k.key) + " is in no section and is never read"});
      continue;
    }
    if (AsciiEqualNoCase(k.section, "GENERAL")) {
      // Compared whole, as these keys carry no rule number: "ShowBalloons1" is unknown.
      if (!InList(kGeneralKeys, static_cast<int>(std::size(kGeneralKeys)), k.key))
        out.findings.push_back({CCheckFinding::Level::Problem, k.line,
                                "[GENERAL] unknown key name " + std::string(k.key) + ": it is not read"});
      continue;
    }
    int kind = -1;
    for (int i = 0; i < kKindCount; ++i)
      if (AsciiEqualNoCase(k.section, KindSectionName[i])) kind = i;
    if (kind < 0) {
      // One finding for the section, at its first line that gets this far, instead of one for each
      // key.
      if (std::find(unknownSections.begin(), unknownSections.end(), k.section) == unknownSections.end()) {
        unknownSections.push_back(k.section);
        out.findings.push_back({CCheckFinding::Level::Problem, k.line,
                                "unknown section [" + std::string(k.section) + "]: none of its keys is read"});
      }
      continue;
    }
    byKind[static_cast<size_t>(kind)].push_back(k);
  }
  for (int kind = 0; kind < kKindCount; ++kind) {
    // Borrowed from core.m_rules, which owns the rules and is not changed after loading; the
    // result keeps copies of what it needs.
    std::vector<const CTriggerRule*> loaded;
    for (const auto& rule : core.m_rules)
      if (rule->m_nKind == kind) loaded.push_back(rule.get());
    CSectionCheck(std::move(byKind[static_cast<size_t>(kind)]), kind, sink.Of(kind), std::move(loaded), allUsers,
                  folderExists, out)
        .Run();
  }
  std::stable_sort(out.findings.begin(), out.findings.end(),
                   [](const CCheckFinding& a, const CCheckFinding& b) { return a.line < b.line; });
  return out;
}

// The rule sections of the settings files: the key list of every kind, the
// reading algorithm with its completeness test, and the writing algorithm
// with its removal pass and renumbering (manager slots 1-4), plus the
// EVENTLOG and FOLDER versions of slots 1 and 3.
#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "log/activitylog.h"
#include "engine/triggermgr.h"
#include "settings/inifile.h"

const char* const kNameRuleKeys[kNameKeyCount] = {"Name", "EnterCommand", "unused", "Option", "Type", "TriggerCount"};
const char* const kEventLogReadKeys[kEventLogKeyCount] = {
    "LogFile", "EventSource", "EventType", "Description", "EventID",
    "Command", "unused",      "Option",    "unused",      "TriggerCount"};
const char* const kEventLogWriteKeys[kEventLogKeyCount] = {
    "LogFile", "EventSource", "EventType", "Description", "EventID",
    "Command", nullptr,       "Option",    nullptr,       "TriggerCount"};
const char* const kFolderKeysVersion1[kFolderKeyCount] = {"Name",   "ExitCommand", "EnterCommand", "unused",
                                                          "Option", "unused",      "TriggerCount"};
const char* const kFolderKeys[kFolderKeyCount] = {"FolderName", "Filter", "ModCommand",  "unused",
                                                  "Option",     "unused", "TriggerCount"};

namespace {

// The five positions that close every key list.
constexpr int kFixedKeys = 5;
constexpr int kMaxMatchStrings = 10;
constexpr int kSingleMatchRequired = 1;

bool ValidKeyList(const char* const* keys, int keyCount) {
  return keys && keyCount > kFixedKeys && keyCount - kFixedKeys <= kMaxMatchStrings;
}

// Key name + n, built in a buffer the caller keeps: there are many.
const std::string& NumberedKey(std::string& buffer, const char* name, int n) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  buffer.assign(name).append(digits, end);
  return buffer;
}

// A line of the file cannot hold a line break; writing one would end the
// value there and start a line of its own. It becomes a blank, which keeps
// the rule (and every rule after it) loadable.
std::string_view OneLine(const std::string& text, std::string& buffer, const char* key, int n, int kind) {
  if (text.find('\n') == std::string::npos && text.find('\r') == std::string::npos) return text;
  LogError(WFormat(L"A line break in %s%d of section %s was saved as a blank.", key, n, KindSectionName[kind]));
  buffer = text;
  for (char& c : buffer)
    if (c == '\r' || c == '\n') c = ' ';
  return buffer;
}

// The empty keys that make a rule incomplete, match strings first.
std::string MissingKeys(const CTriggerRule& rule, const char* const* keys, int keyCount, int requiredCount) {
  std::string missing;
  for (int pos = 0; pos < requiredCount; ++pos)
    if (rule.m_strField[static_cast<size_t>(pos)].empty()) missing += std::string(missing.empty() ? "" : " and ") + keys[pos];
  if (rule.m_strCommand.empty() && rule.m_strSpare.empty())
    missing += std::string(missing.empty() ? "" : " and ") + keys[keyCount - 5];
  return missing;
}

}  // namespace

bool CTriggerMgr::LoadRules(CIniFile& ini, int allUsers, int kind) {
  return LoadRuleKeys(ini, allUsers, kind, kNameRuleKeys, kNameKeyCount, kSingleMatchRequired);
}

bool CTriggerMgr::SaveRules(CIniFile& ini, int allUsers, int kind) {
  return SaveRuleKeys(ini, allUsers, kind, kNameRuleKeys, kNameKeyCount);
}

bool CTriggerMgr::LoadEventLogRules(CIniFile& ini, int allUsers, int kind) {
  return LoadRuleKeys(ini, allUsers, kind, kEventLogReadKeys, kEventLogKeyCount, 0);
}

bool CTriggerMgr::SaveEventLogRules(CIniFile& ini, int allUsers, int kind) {
  return SaveRuleKeys(ini, allUsers, kind, kEventLogWriteKeys, kEventLogKeyCount);
}

bool CTriggerMgr::LoadFolderRules(CIniFile& ini, int allUsers, int kind) {
  const int version = ini.GetInt("FileVersion", 1, "GENERAL");
  return LoadRuleKeys(ini, allUsers, kind, version == 1 ? kFolderKeysVersion1 : kFolderKeys, kFolderKeyCount,
                      kSingleMatchRequired);
}

bool CTriggerMgr::SaveFolderRules(CIniFile& ini, int allUsers, int kind) {
  return SaveRuleKeys(ini, allUsers, kind, kFolderKeys, kFolderKeyCount);
}

bool CTriggerMgr::LoadRuleKeys(CIniFile& ini, int allUsers, int kind, const char* const* keys, int keyCount,
                               int requiredCount) {
  if (kind < 0 || kind >= kKindCount || !ValidKeyList(keys, keyCount)) return false;
  const std::string section = KindSectionName[kind];
  const int matchCount = keyCount - kFixedKeys;
  if (requiredCount > matchCount) requiredCount = matchCount;
  std::string key;
  auto text = [&](int pos, int n) {
    return keys[pos] ? ini.GetString(NumberedKey(key, keys[pos], n), section) : std::string();
  };
  auto number = [&](int pos, int n, int def) {
    return keys[pos] ? ini.GetInt(NumberedKey(key, keys[pos], n), def, section) : def;
  };
  if (m_pLoadSink) m_pLoadSink->SectionKeys(kind, keys, keyCount, requiredCount);
  for (int n = 1;; ++n) {
    auto rule = std::make_unique<CTriggerRule>();
    for (int pos = 0; pos < matchCount; ++pos) rule->m_strField[static_cast<size_t>(pos)] = text(pos, n);
    rule->m_strCommand = text(keyCount - 5, n);
    rule->m_strSpare = text(keyCount - 4, n);
    rule->m_nOption = number(keyCount - 3, n, 0);
    rule->m_nType = number(keyCount - 2, n, 0);
    rule->m_nTriggerCount = static_cast<unsigned>(number(keyCount - 1, n, 1));

    bool complete = !rule->m_strCommand.empty() || !rule->m_strSpare.empty();
    for (int pos = 0; complete && pos < requiredCount; ++pos)
      complete = !rule->m_strField[static_cast<size_t>(pos)].empty();
    // The first incomplete rule ends the section for this file.
    if (!complete) {
      if (m_pLoadSink) m_pLoadSink->SectionEnded(kind, n, MissingKeys(*rule, keys, keyCount, requiredCount));
      break;
    }

    rule->m_nNumber = n;
    rule->m_nKind = kind;
    rule->m_bAllUsers = rule->m_bLoadedAllUsers = allUsers;
    m_pApp->m_rules.push_back(std::move(rule));
    ++m_pApp->m_nRuleCount[static_cast<size_t>(kind)];
  }
  return true;
}

bool CTriggerMgr::SaveRuleKeys(CIniFile& ini, int allUsers, int kind, const char* const* keys, int keyCount) {
  if (kind < 0 || kind >= kKindCount || !ValidKeyList(keys, keyCount)) return false;
  const std::string section = KindSectionName[kind];
  ini.SetSection(section);

  // Removal pass: the keys of every number any rule carries, whatever its
  // kind or scope, deleted or built-in. A number is only removed once.
  std::vector<int> numbers;
  numbers.reserve(m_pApp->m_rules.size());
  for (const auto& rule : m_pApp->m_rules)
    if (rule->m_nNumber > 0) numbers.push_back(rule->m_nNumber);
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::string key;
  for (int n : numbers)
    for (int pos = 0; pos < keyCount; ++pos)
      if (keys[pos]) ini.WriteString(NumberedKey(key, keys[pos], n), std::nullopt, section);

  // Writing pass: this kind and scope, numbered 1 ... k in list order.
  const int matchCount = keyCount - kFixedKeys;
  std::string quoted, cleaned;
  int k = 0;
  for (const auto& rule : m_pApp->m_rules) {
    if (rule->m_bDeleted || rule->m_bBuiltIn || rule->m_nKind != kind || rule->m_bAllUsers != allUsers) continue;
    ++k;
    for (int pos = 0; pos < matchCount; ++pos) {
      if (!keys[pos]) continue;
      const std::string_view field = OneLine(rule->m_strField[static_cast<size_t>(pos)], cleaned, keys[pos], k, kind);
      quoted.assign(1, '"').append(field).append(1, '"');
      ini.WriteString(NumberedKey(key, keys[pos], k), quoted, section);
    }
    auto writeText = [&](int pos, const std::string& value) {
      if (keys[pos])
        ini.WriteText(NumberedKey(key, keys[pos], k), OneLine(value, cleaned, keys[pos], k, kind), section);
    };
    auto writeInt = [&](int pos, int value) {
      if (keys[pos]) ini.WriteInt(NumberedKey(key, keys[pos], k), value, section);
    };
    writeText(keyCount - 5, rule->m_strCommand);
    writeText(keyCount - 4, rule->m_strSpare);
    writeInt(keyCount - 3, rule->m_nOption);
    writeInt(keyCount - 2, rule->m_nType);
    writeInt(keyCount - 1, static_cast<int>(rule->m_nTriggerCount));
    rule->m_nNumber = k;
    ++m_pApp->m_nRuleCount[static_cast<size_t>(kind)];
  }
  return true;
}

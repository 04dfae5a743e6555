// CTriggerRule: one rule of one kind. The kind numbers, their settings
// section names, the option bits and the event types live here too, since
// every subsystem that reads or fires rules shares them.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

enum TriggerKind : int {
  KIND_WLAN = 0,
  KIND_PROCESS = 1,
  KIND_USBDEVICE = 2,
  KIND_FOLDER = 3,
  KIND_EVENTLOG = 4,
  KIND_SERVICE = 5,
};
constexpr int kKindCount = 6;

// Section name of each kind, indexed by kind number.
extern const char* const KindSectionName[kKindCount];

// Option bits (m_nOption).
enum : int {
  OPT_FOLDER_ADD = 0x001,
  OPT_FOLDER_DELETE = 0x002,
  OPT_FOLDER_RENAME = 0x004,
  OPT_FOLDER_MODIFY = 0x008,
  OPT_FOLDER_METADATA = 0x010,
  OPT_FOLDER_SUBTREE = 0x020,
  OPT_FOLDER_DELAY_UNLOCKED = 0x040,
  OPT_FOLDER_EXCLUDE = 0x080,
  OPT_FOLDER_POLLED = 0x100,
  OPT_USB_BY_ID = 0x800,
  OPT_REGEX_BASE = 0x1000,  // 0x1000 << i: match string i is a regular expression
  OPT_BUILTIN_RULE = 0x028,
};

// The paths of a folder rule's recent events, for the suppression of
// repeats: the flurry of notices that one change of one file makes. An
// addition within the window of the path's last accepted addition is a
// repeat (and, where the folder's modifications are not already one per
// write, a modification within the window of an addition or a modification);
// a deletion or a rename is never one, and an event for a path whose last
// accepted event removed it (deleted, or renamed away) is always fresh.
// Looked up by hash and pruned oldest first, so a burst of thousands of
// files within the window costs the same per file as one.
class CRecentPaths {
 public:
  CRecentPaths() = default;
  // A copy has the same paths; its order is made anew, pointing at its own keys.
  CRecentPaths(const CRecentPaths& other);
  CRecentPaths& operator=(const CRecentPaths& other);
  CRecentPaths(CRecentPaths&&) = default;
  CRecentPaths& operator=(CRecentPaths&&) = default;

  // now: the tick count, which may wrap. operation: OPT_FOLDER_ADD,
  // _DELETE, _RENAME or _MODIFY (for a rename, path is the old name).
  // foldModify: modifications fold too. Entries more than the window away
  // from now are forgotten.
  bool Fresh(const std::wstring& path, uint32_t now, uint32_t windowMs, int operation, bool foldModify);
  size_t size() const { return m_ticks.size(); }
  bool Contains(const std::wstring& path) const { return m_ticks.count(path) > 0; }

 private:
  struct CRecent {
    uint32_t tick;  // when the path's last accepted event came
    int operation;  // and what it was
    uint64_t seq;   // which of m_order's entries is its last
  };
  struct COrder {
    const std::wstring* key;
    uint32_t tick;
    uint64_t seq;
  };
  std::unordered_map<std::wstring, CRecent> m_ticks;
  // Every time a path was fresh, in that order (several times in one tick
  // too); an entry that is not its path's last is outdated. The keys'
  // storage does not move on a rehash.
  std::deque<COrder> m_order;
  uint64_t m_nextSeq = 0;
};

class CTriggerRule {
 public:
  int m_nKind = 0;
  int m_bDeleted = 0;
  int m_bAllUsers = 0;
  int m_bLoadedAllUsers = 0;
  int m_bBuiltIn = 0;
  int m_nNumber = 0;
  unsigned m_nHits = 0;
  CRecentPaths m_recentEvents;
  int m_nRetries = 0;
  uint32_t m_dwRetryTick = 0;
  int m_nOption = 0;
  int m_nType = 0;
  unsigned m_nTriggerCount = 1;
  std::string m_strCommand;
  std::string m_strSpare;
  std::array<std::string, 10> m_strField;
};

// The rule as the log names it: "[FOLDER] 3", and " (all users)" for a rule
// of the all-users file.
std::string RuleLabel(const CTriggerRule& rule);

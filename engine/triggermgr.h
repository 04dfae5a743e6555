// CTriggerMgr: base of the six trigger managers. Its virtual operations, in
// their fixed order, are how the application loads, saves, starts, feeds and
// stops every kind; the non-virtual engine matches an event's values against
// the rules, counts, and fires.
#pragma once

#include <memory>
#include <sys/types.h>
#include <string>
#include <vector>

#include "engine/eventpayload.h"
#include "engine/kindtable.h"
#include "engine/orvanecore.h"
#include "engine/triggerrule.h"

class CIniFile;
class CPatternCache;
struct CExpandedCommand;

// What the loader sees while it reads a rule section, for those who report
// why a rule did not load (the settings check). Called on the loading thread.
class CRuleLoadSink {
 public:
  virtual ~CRuleLoadSink() = default;
  // The key list the section is read with; the first requiredCount match
  // strings must not be empty.
  virtual void SectionKeys(int kind, const char* const* keys, int keyCount, int requiredCount) = 0;
  // Rule n was incomplete and ended the section; missing names its empty
  // keys ("Name and EnterCommand").
  virtual void SectionEnded(int kind, int n, const std::string& missing) = 0;
};

class CTriggerMgr {
 public:
  // firing: the kind's firing line (its CKindTable's), which ReportFiring
  // writes; without one ReportFiring writes nothing.
  explicit CTriggerMgr(COrvaneCore* pApp, const CFiringLine* firing = nullptr);
  virtual ~CTriggerMgr();
  CTriggerMgr(const CTriggerMgr&) = delete;
  CTriggerMgr& operator=(const CTriggerMgr&) = delete;

  // Settings sections.
  virtual bool LoadRules(CIniFile& ini, int allUsers, int kind);
  virtual bool LoadRuleKeys(CIniFile& ini, int allUsers, int kind, const char* const* keys, int keyCount,
                            int requiredCount);
  virtual bool SaveRules(CIniFile& ini, int allUsers, int kind);
  virtual bool SaveRuleKeys(CIniFile& ini, int allUsers, int kind, const char* const* keys, int keyCount);

  virtual bool StartListening() = 0;
  // payload: the event's object (WMI instance, folder event) or null.
  virtual bool ChangeHandler(int eventCode, CEventPayload* payload) = 0;
  virtual bool StopListening() { return true; }
  // The firing's log line (time stamp, process id, the kind's firing line),
  // the notification and the "Executing:" line; false, and nothing
  // written, for a manager without a firing line.
  virtual bool ReportFiring(const CTriggerRule& rule, int eventCode, const CEventValues& values,
                            const CExpandedCommand& command);
  // The names the settings page offers. Kinds whose entries are pairs (USB
  // device: name and id; event source: source and log; a user service: name
  // and mark) join the two with kEnumeratedPairSeparator.
  virtual std::vector<std::wstring> EnumerateNames() { return {}; }

  // The engine. Placeholders: the kind's constant table ("%NAME%", ...),
  // parallel to values (at least as long); the first matchCount values meet
  // match strings.
  // `alsoMatch`: other values that match as well (a process known by its
  // script's name too); a rule that either matches counts once and fires
  // with `values`.
  bool MatchAndFire(int eventCode, int kind, const wchar_t* const* placeholders, const CEventValues& values,
                    int matchCount, const CEventValues* alsoMatch = nullptr);
  bool MatchRule(CTriggerRule& rule, int eventCode, const CEventValues& values, int matchCount);
  // The firing itself, after the count was reached (the folder kind calls
  // it too): expand the template, start it, report it on the manager of the
  // rule's kind. The result of the start does not change the rest.
  void FireRule(const CTriggerRule& rule, int eventCode, const wchar_t* const* placeholders,
                const CEventValues& values);

  COrvaneCore* App() const { return m_pApp; }
  // Told what LoadRules reads from now on; null for nobody.
  void SetLoadSink(CRuleLoadSink* sink) { m_pLoadSink = sink; }

 protected:
  // ReportFiring on the manager of the rule's kind; with the journal on,
  // its first line carries the firing's entry (engine/journalentry.h).
  void ReportFired(const CTriggerRule& rule, int eventCode, const wchar_t* const* placeholders,
                   const CEventValues& values, const CExpandedCommand& command, pid_t commandPid);

  // Slots 1 and 3 as the EVENTLOG and FOLDER managers override them, so
  // that each override is one line.
  bool LoadEventLogRules(CIniFile& ini, int allUsers, int kind);
  bool SaveEventLogRules(CIniFile& ini, int allUsers, int kind);
  bool LoadFolderRules(CIniFile& ini, int allUsers, int kind);
  bool SaveFolderRules(CIniFile& ini, int allUsers, int kind);

  COrvaneCore* m_pApp;
  const CFiringLine* m_pFiring;
  int m_bListening = 0;
  CRuleLoadSink* m_pLoadSink = nullptr;

 private:
  // Compiled regular expressions, kept while the match string they came
  // from is unchanged: the same string always compiles to the same pattern,
  // so keeping them changes no result. Main thread only, as matching is.
  std::unique_ptr<CPatternCache> m_patterns;
};

inline constexpr wchar_t kEnumeratedPairSeparator = L'\t';

// Key lists of the rule sections. Each ends in the command, the spare text,
// the option bits, the type and the trigger count; the match strings come
// first. A null name is a position that is not written.
inline constexpr int kNameKeyCount = 6;
inline constexpr int kEventLogKeyCount = 10;
inline constexpr int kFolderKeyCount = 7;
extern const char* const kNameRuleKeys[kNameKeyCount];          // SERVICE, PROCESS, USBDEVICE, WLAN
extern const char* const kEventLogReadKeys[kEventLogKeyCount];
extern const char* const kEventLogWriteKeys[kEventLogKeyCount];
extern const char* const kFolderKeysVersion1[kFolderKeyCount];  // files whose FileVersion is 1
extern const char* const kFolderKeys[kFolderKeyCount];          // every other version, and writing

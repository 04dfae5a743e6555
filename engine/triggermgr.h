// CTriggerMgr: base of the six trigger managers. Its virtual operations, in
// their fixed order, are how the application loads, saves, starts, feeds and
// stops every kind; the non-virtual engine matches an event's values against
// the rules, counts, and fires.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/eventpayload.h"
#include "engine/orvanecore.h"
#include "engine/triggerrule.h"
#include "platform/childreaper.h"

class CIniFile;
class CPatternCache;
struct CExpandedCommand;

class CTriggerMgr {
 public:
  explicit CTriggerMgr(COrvaneCore* pApp);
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
  virtual bool ReportFiring(const CTriggerRule& rule, int eventCode, const CEventValues& values,
                            const CExpandedCommand& command);
  virtual std::vector<std::wstring> EnumerateNames() { return {}; }

  // The engine. Placeholders: the kind's constant table ("%NAME%", ...),
  // parallel to values; the first matchCount values meet match strings.
  bool MatchAndFire(int eventCode, int kind, const wchar_t* const* placeholders, const CEventValues& values,
                    int matchCount);
  bool MatchRule(CTriggerRule& rule, int eventCode, const CEventValues& values, int matchCount);
  // The firing itself, after the count was reached (the folder kind calls
  // it too): expand the template, start it, report it on the manager of the
  // rule's kind. The result of the start does not change the rest.
  void FireRule(const CTriggerRule& rule, int eventCode, const wchar_t* const* placeholders,
                const CEventValues& values);

  COrvaneCore* App() const { return m_pApp; }

 protected:
  COrvaneCore* m_pApp;
  int m_bListening = 0;

 private:
  // Compiled regular expressions by match string; the same string always
  // compiles to the same pattern, so keeping them changes no result. Main
  // thread only, as matching is.
  std::unique_ptr<CPatternCache> m_patterns;
  CChildReaper m_reaper;
};

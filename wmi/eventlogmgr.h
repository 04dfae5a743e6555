// CEventLogMgr: the trigger manager of kind 4 (EVENTLOG). It subscribes to
// entry creations of every log that `win32_NTEventLogFile` lists, one
// subscription per log, and turns each new entry into the 15 values of the
// placeholder table; the first five (log, source, type, message, event
// identifier) meet the rule's five match strings, each a regular
// expression when its option bit (0x1000 << position) is set.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/triggermgr.h"

class CWmiConnection;
class CWmiObject;

class CEventLogMgr : public CTriggerMgr {
 public:
  static constexpr int kValueCount = 15;
  static constexpr int kMatchCount = 5;
  static const CKindTable<kValueCount> kTable;

  CEventLogMgr(COrvaneCore* app, CWmiConnection* wmi);

  bool LoadRules(CIniFile& ini, int allUsers, int kind) override;
  bool SaveRules(CIniFile& ini, int allUsers, int kind) override;
  bool StartListening() override;
  bool ChangeHandler(int eventCode, CEventPayload* payload) override;
  // The pairs of EventSources() as "source<TAB>log", in the same order.
  std::vector<std::wstring> EnumerateNames() override;
  // (event source, log) for every source that has written to the
  // Application, Security or System log, in that log order.
  std::vector<std::pair<std::wstring, std::wstring>> EventSources() const;

  bool IsListening() const { return m_bListening != 0; }

 private:
  CWmiConnection* m_pWmi;
};

// The 15 values of a `win32_NTLogEvent` instance, in placeholder order;
// `CategoryString` and `User` are never absent.
CEventValues EventLogEventValues(const CWmiObject& instance);

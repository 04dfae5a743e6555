// CServiceMgr: the trigger manager of kind 5 (SERVICE). One modification
// subscription of `Win32_Service`, made by the first StartListening that
// finds service rules and kept for the rest of the run; each event becomes
// the 23 values of the placeholder table, and a service found "Running"
// (event code 0) or "Stopped" (1) is matched, counted and fired by the
// manager base. Any other state ends the event unmatched.
#pragma once

#include "engine/triggermgr.h"

class CWmiConnection;
class CWmiObject;

class CServiceMgr : public CTriggerMgr {
 public:
  static constexpr int kValueCount = 23;
  static const CKindTable<kValueCount> kTable;

  CServiceMgr(COrvaneCore* app, CWmiConnection* wmi);

  bool StartListening() override;
  bool ChangeHandler(int eventCode, CEventPayload* payload) override;

  // The services of both managers; a user unit's entry is its name, the
  // pair separator and "user service".
  std::vector<std::wstring> EnumerateNames() override;

  bool IsListening() const { return m_bListening != 0; }

 private:
  CWmiConnection* m_pWmi;
};

// The 23 values of a Win32_Service instance, in placeholder order; a
// property the instance lacks stays absent.
CEventValues ServiceEventValues(const CWmiObject& instance);

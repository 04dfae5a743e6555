// CProcessMgr: the trigger manager of kind 1 (PROCESS). Starts and ends of
// processes come from creation and deletion subscriptions of
// `Win32_Process`; not responding and high CPU come from the process
// monitor thread, which this manager starts when monitor rules exist. Each
// event becomes the eight values of the placeholder table, matched, counted
// and fired by the manager base.
#pragma once

#include <memory>

#include "engine/triggermgr.h"
#include "wmi/processmonitor.h"
#include "wmi/provider.h"

class CWmiConnection;

class CProcessMgr : public CTriggerMgr {
 public:
  static constexpr int kValueCount = 8;
  static const CKindTable<kValueCount> kTable;

  CProcessMgr(COrvaneCore* app, CWmiConnection* wmi);
  ~CProcessMgr() override;

  bool StartListening() override;
  bool ChangeHandler(int eventCode, CEventPayload* payload) override;
  bool StopListening() override;
  std::vector<std::wstring> EnumerateNames() override;

  bool IsListening() const { return m_bListening != 0; }
  bool MonitorRunning() const { return m_pMonitor != nullptr; }

 private:
  CWmiConnection* m_pWmi;
  std::unique_ptr<CProcessMonitor> m_pMonitor;
};

// The names the start and end rules look for: the provider need not hurry
// to tell of any other process. A rule with a pattern, or with no name,
// looks at every process.
CWmiInterest StartEndInterest(const CRuleList& rules);

// The eight values of a Win32_Process instance, in placeholder order.
CEventValues ProcessEventValues(const class CWmiObject& instance);

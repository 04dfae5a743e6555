// CWLANMgr: the trigger manager of kind 0 (WLAN). It reads the Wi-Fi
// adapter through the 802.11 classes of root\WMI, keeps the network of the
// last handled change (previous) and the one the WLAN sink moved to
// (current), and subscribes to modifications of the network name. Every
// handled change reports that the computer left the previous network and
// then entered the current one, so a roam from A to B fires the rules
// waiting to leave A before those waiting to join B. The one value, %NAME%,
// is the network name.
#pragma once

#include <string>
#include <vector>

#include "engine/triggermgr.h"

class CWmiConnection;

class CWLANMgr : public CTriggerMgr {
 public:
  static constexpr int kValueCount = 1;
  static const CKindTable<kValueCount> kTable;

  CWLANMgr(COrvaneCore* app, CWmiConnection* wmi);
  ~CWLANMgr() override;

  bool StartListening() override;
  bool ChangeHandler(int eventCode, CEventPayload* payload) override;
  std::vector<std::wstring> EnumerateNames() override;

  bool IsListening() const { return m_bListening != 0; }
  const std::wstring& PreviousSsid() const { return m_strPreviousSsid; }
  const std::wstring& CurrentSsid() const { return m_strCurrentSsid; }

 private:
  // Finds the active adapter and reads its connection state; false when
  // none is active.
  bool CheckAdapter();

  CWmiConnection* m_pWmi;
  // Main thread only: the WLAN sink's Indicate runs there too.
  std::wstring m_strPreviousSsid;
  std::wstring m_strCurrentSsid;
  bool m_bConnected = false;
  std::wstring m_strInstanceName;
};

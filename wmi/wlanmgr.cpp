// WLAN triggers: the adapter checks, the subscription, the handled change,
// the kind's table and the list of networks in range.
#include "wmi/wlanmgr.h"

#include "log/activitylog.h"
#include "wmi/providers/provider_nm.h"
#include "wmi/wmiconnection.h"
#include "wmi/wqlparser.h"

namespace {
// Counted in characters, and applied both to a name read from the adapter and to the one kept as
// previous.
constexpr size_t kSsidLimit = 260;

constexpr const wchar_t* kActiveAdapterQuery =
    L"SELECT InstanceName FROM MSNdis_80211_ServiceSetIdentifier WHERE active=true ";
constexpr const wchar_t* kCurrentSsidQuery =
    L"SELECT Ndis80211SsId FROM MSNdis_80211_ServiceSetIdentifier WHERE active=true ";
constexpr const wchar_t* kWatchQuery =
    L"SELECT * FROM __InstanceModificationEvent WITHIN 10 WHERE TargetInstance ISA "
    L"'MSNdis_80211_ServiceSetIdentifier'";
// Unlike the two queries for the active adapter, this one has no condition: an adapter that is
// present but inactive is enough to start the watch.
constexpr const wchar_t* kAdaptersQuery = L"SELECT InstanceName FROM MSNdis_80211_ServiceSetIdentifier";
constexpr const wchar_t* kNamesQuery = L"SELECT Ndis80211BSSIList FROM MSNdis_80211_BSSIList";
constexpr const wchar_t* kWatchFailed =
    L"Failed initialize WLAN change event watch. Please make sure you have a WMI compliant WLAN adapter installed.";

// A value that holds no bytes gives an empty name.
std::wstring SsidText(const CWmiValue& v) {
  std::wstring text;
  if (const CWmiBytes* b = v.Bytes()) SsidFromBytes(*b, text);
  return text.substr(0, kSsidLimit);
}
}  // namespace

constinit const CKindTable<CWLANMgr::kValueCount> CWLANMgr::kTable(
    {{L"%NAME%"}},
    // The event word by the rule's type: any other than 0 is a leave.
    {.text = L"%s WLAN %s.",
     .args = {CFiringLine::kEventWord, 0, CFiringLine::kNone},
     .words = {L"Entered", L"Exited from"},
     .otherWord = L"Exited from",
     .wordByType = true,
     .timeOfDay = true});

// The sink is given the address of m_strCurrentSsid, so the destructor must take it back before
// the string goes. The connection has to outlive this object, and may still be without a sink
// here; StartListening sets the target again for that case.
CWLANMgr::CWLANMgr(COrvaneCore* app, CWmiConnection* wmi) : CTriggerMgr(app, &kTable.firing), m_pWmi(wmi) {
  if (m_pWmi && m_pWmi->WlanSink()) m_pWmi->WlanSink()->SetCurrentNameTarget(&m_strCurrentSsid);
}

CWLANMgr::~CWLANMgr() {
  if (m_pWmi && m_pWmi->WlanSink()) m_pWmi->WlanSink()->SetCurrentNameTarget(nullptr);
}

bool CWLANMgr::CheckAdapter() {
  CWmiServices* services = m_pWmi ? m_pWmi->WmiServices() : nullptr;
  CWmiValue name;
  if (!QueryProperty(services, kActiveAdapterQuery, L"InstanceName", name)) return false;
  m_strInstanceName = WmiStringText(name);
  CWmiValue status;
  const std::wstring query =
      L"Select * from MSNdis_MediaConnectStatus WHERE InstanceName =" + WqlStringLiteral(m_strInstanceName);
  // Only a status that was read and is not "1" counts as connected; a failed query counts as
  // disconnected.
  m_bConnected = QueryProperty(services, query, L"NdisMediaConnectStatus", status) && WmiNumberText(status) != L"1";
  return true;
}

bool CWLANMgr::StartListening() {
  // Having no WLAN rules is a success, but m_bListening stays unset, so a later call can still
  // start the watch once there are rules.
  if (m_bListening || m_pApp->m_nRuleCount[KIND_WLAN] == 0) return true;
  CWmiServices* services = m_pWmi ? m_pWmi->WmiServices() : nullptr;
  // Without NetworkManager, or without a Wi-Fi device, there is nothing to
  // watch: one line says so, and the next start tries again.
  std::vector<CWmiObject> adapters;
  if (!services || !m_pWmi->WlanSink() || services->ExecQuery(L"WQL", kAdaptersQuery, adapters) != WBEM_S_NO_ERROR ||
      adapters.empty()) {
    LogError(kWatchFailed);
    return false;
  }
  m_pWmi->WlanSink()->SetCurrentNameTarget(&m_strCurrentSsid);

  m_strPreviousSsid.clear();
  m_strCurrentSsid.clear();
  if (CheckAdapter() && m_bConnected) {
    CWmiValue ssid;
    if (QueryProperty(services, kCurrentSsidQuery, L"Ndis80211SsId", ssid)) m_strCurrentSsid = SsidText(ssid);
  }
  // The first run fires the rules of the network the computer is on; its
  // result is not used, so it shows no notification.
  ChangeHandler(0, nullptr);

  // By now the first run has copied the current network to m_strPreviousSsid, so the first change
  // delivered reports that network as the one left.
  if (services->ExecNotificationQueryAsync(L"WQL", kWatchQuery, m_pWmi->WlanSink()) != WBEM_S_NO_ERROR) {
    LogError(kWatchFailed);
    return false;
  }
  m_bListening = 1;
  return true;
}

bool CWLANMgr::ChangeHandler(int, CEventPayload*) {
  // When no adapter is active, the name is kept as the sink set it; it is cleared only for an
  // active adapter that is disconnected.
  if (CheckAdapter() && !m_bConnected) m_strCurrentSsid.clear();
  // Both matches are run before their results are joined; writing them as one || expression would
  // skip the entry whenever an exit had fired. From A to B, code 1 goes out with A, then code 0
  // with B, and only then does B become the previous network.
  const bool exited = MatchAndFire(1, KIND_WLAN, kTable.placeholders.data(), CEventValues{m_strPreviousSsid}, 1);
  const bool entered = MatchAndFire(0, KIND_WLAN, kTable.placeholders.data(), CEventValues{m_strCurrentSsid}, 1);
  m_strPreviousSsid = m_strCurrentSsid.substr(0, kSsidLimit);
  return exited || entered;
}

std::vector<std::wstring> CWLANMgr::EnumerateNames() {
  std::vector<std::wstring> names;
  CWmiValue list;
  if (!m_pWmi || !QueryProperty(m_pWmi->WmiServices(), kNamesQuery, L"Ndis80211BSSIList", list)) return names;
  const CWmiObjectArray* networks = list.ObjectArray();
  if (!networks) return names;
  for (const CWmiObjectRef& network : *networks) {
    const CWmiValue* ssid = network ? network->Get(L"Ndis80211SsId") : nullptr;
    // A network without a name still adds an empty string, so the list keeps one element per
    // network.
    names.push_back(ssid ? SsidText(*ssid) : std::wstring());
  }
  return names;
}

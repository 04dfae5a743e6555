// CNmProvider: the 802.11 classes of root\WMI from NetworkManager on the
// system bus. One instance of each class per Wi-Fi device, keyed by
// `InstanceName` (the interface name):
//   MSNdis_80211_ServiceSetIdentifier: `Active` (the device has an active
//     access point) and `Ndis80211SsId`, the joined network's name in the
//     802.11 layout (a 32-bit length, then 32 name bytes);
//   MSNdis_MediaConnectStatus: `NdisMediaConnectStatus`, 0 while the device
//     is activated, else 1;
//   MSNdis_80211_BSSIList: `Ndis80211BSSIList`, one embedded
//     MSNdis_80211_WLanBssId per access point in range, each with its
//     `Ndis80211SsId`.
//
// NetworkManager sets the new ActiveAccessPoint when a device starts to
// prepare a connection and reports ACTIVATED only once it is joined, about a
// second later. The name is therefore that of the active access point only
// while the device is activated, and empty in between, so that a roam from A
// to B is one change of name (A to B) and never shows B before it is joined.
//
// The translators below take the values the adapter read over D-Bus, so
// they are tested without a bus; the provider is the thin adapter. Property
// changes of the manager, its devices and their wireless interfaces (and the
// service coming or going) raise the change signal, from the source's own
// thread (CSourceWorker) with a bus connection of its own, 50 ms after the
// first change of a burst. A bus that goes away is connected to again; a
// wait that fails ends the thread, and the source reports itself unreachable
// until its signal is cleared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wmi/provider.h"
#include "wmi/sourceworker.h"

inline constexpr const wchar_t* kSsidClass = L"MSNdis_80211_ServiceSetIdentifier";
inline constexpr const wchar_t* kConnectStatusClass = L"MSNdis_MediaConnectStatus";
inline constexpr const wchar_t* kBssiListClass = L"MSNdis_80211_BSSIList";
inline constexpr const wchar_t* kBssIdClass = L"MSNdis_80211_WLanBssId";

// NMDeviceType and NMDeviceState values that matter here.
inline constexpr uint32_t kNmDeviceTypeWifi = 2;
inline constexpr uint32_t kNmDeviceActivated = 100;

// What the adapter read of one Wi-Fi device. SSIDs are the raw bytes
// NetworkManager reports (any bytes, not necessarily UTF-8).
struct CNmWifiDevice {
  std::string interfaceName;
  uint32_t state = 0;
  bool hasActiveAccessPoint = false;
  std::string activeSsid;
  std::vector<std::string> ssidsInRange;  // read only for the BSSI list
};

// The 802.11 SSID structure: a 32-bit little-endian length and 32 name
// bytes, zero-padded. An 802.11 name has at most 32 bytes; more are cut.
CWmiBytes NdisSsidBytes(std::string_view ssid);

CWmiObject ServiceSetIdentifierOf(const CNmWifiDevice& device);
CWmiObject MediaConnectStatusOf(const CNmWifiDevice& device);
CWmiObject BssiListOf(const CNmWifiDevice& device);
// The instances of one of the three classes (any case); false for another
// class.
bool NdisInstancesOf(std::wstring_view className, const std::vector<CNmWifiDevice>& devices,
                     std::vector<CWmiObjectRef>& out);

class CNmProvider : public CWmiProvider {
 public:
  CNmProvider();
  ~CNmProvider() override;

  std::vector<CWmiClassInfo> Classes() const override;
  // False when NetworkManager cannot be reached.
  bool Enumerate(const std::wstring& className, std::vector<CWmiObjectRef>& out) override;
  // False once the watching thread's wait failed, until the signal is
  // cleared.
  bool Reachable(const std::wstring& className) override;
  void SetChangeSignal(std::function<void()> signal) override;
  // Tests: the watching thread's next wait fails as a broken bus's would.
  void BreakWatchForTests() { m_watch.BreakPollForTests(); }

  // The Wi-Fi devices as NetworkManager reports them now; access points in
  // range only when asked. False when NetworkManager cannot be reached.
  bool ReadDevices(bool withAccessPoints, std::vector<CNmWifiDevice>& out) const;

 private:
  struct CBus;
  // The connection is made on first use: a program without WLAN rules never
  // touches the system bus.
  CBus& Bus() const;
  // The watching thread's loop.
  void Watch(CSourceWorker& worker);

  mutable std::once_flag m_busOnce;
  mutable std::unique_ptr<CBus> m_pBus;
  CSourceWorker m_watch{"wmi-nm", [this](CSourceWorker& w) { Watch(w); }};
};

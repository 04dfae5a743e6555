// The NetworkManager translators without a bus: which name a device shows
// in each state (none until it is activated, so a roam shows the new name
// only once joined), the connection status, the list of networks in range,
// and the 802.11 layout of names of any bytes up to 32.
#include <gtest/gtest.h>

#include "wmi/providers/provider_nm.h"
#include "wmi/wmieventsink.h"

namespace {

std::string NameOf(const CWmiObject& o) {
  const CWmiValue* v = o.Get(L"Ndis80211SsId");
  std::wstring text = L"(none)";
  if (v && v->Bytes()) SsidFromBytes(*v->Bytes(), text);
  return std::string(text.begin(), text.end());
}

TEST(NmTranslators, NameStatusAndActivePerState) {
  struct {
    uint32_t state;
    bool hasAp;
    const char* name;  // shown in Ndis80211SsId
    int32_t status;
    int16_t active;
  } cases[] = {
      {kNmDeviceActivated, true, "Home", 0, -1},
      {40, true, "", 1, -1},  // PREPARE: the new access point is not joined yet
      {70, true, "", 1, -1},  // IP_CONFIG
      {110, true, "", 1, -1},  // DEACTIVATING
      {30, false, "", 1, 0},   // DISCONNECTED
      {kNmDeviceActivated, false, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    CNmWifiDevice d{"wlp2s0", c.state, c.hasAp, c.hasAp ? "Home" : "", {}};
    const CWmiObject ssid = ServiceSetIdentifierOf(d);
    EXPECT_EQ(ssid.ClassName(), L"MSNdis_80211_ServiceSetIdentifier");
    EXPECT_EQ(WmiStringText(*ssid.Get(L"instancename")), L"wlp2s0");
    EXPECT_EQ(ssid.Get(L"Active")->Bool()->value, c.active);
    EXPECT_EQ(NameOf(ssid), c.name);
    const CWmiObject status = MediaConnectStatusOf(d);
    EXPECT_EQ(*status.Get(L"NdisMediaConnectStatus")->Int32(), c.status);
  }
}

TEST(NmTranslators, SsidLayout) {
  struct {
    std::string name;
    size_t length;
  } cases[] = {{"", 0}, {"Home Net", 8}, {std::string("a\0b", 3), 3}, {std::string(32, '\xFF'), 32},
               {std::string(40, 'x'), 32}};
  for (const auto& c : cases) {
    const CWmiBytes b = NdisSsidBytes(c.name);
    ASSERT_EQ(b.size(), 36u);
    EXPECT_EQ(b[0], c.length);
    EXPECT_EQ(b[1] | b[2] | b[3], 0);
    EXPECT_EQ(std::string(b.begin() + 4, b.begin() + 4 + long(c.length)), c.name.substr(0, c.length));
    for (size_t i = 4 + c.length; i < b.size(); ++i) EXPECT_EQ(b[i], 0) << i;
  }
}

TEST(NmTranslators, InstancesPerClassAndNetworksInRange) {
  const std::vector<CNmWifiDevice> devices = {
      {"wlan0", kNmDeviceActivated, true, "Home", {"Home", "Cafe", "Home", ""}},
      {"wlan1", 30, false, "", {}},
  };
  std::vector<CWmiObjectRef> out;
  ASSERT_TRUE(NdisInstancesOf(L"msndis_80211_bssilist", devices, out));
  ASSERT_EQ(out.size(), 2u);
  const CWmiObjectArray* list = out[0]->Get(L"Ndis80211BSSIList")->ObjectArray();
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const CWmiObjectRef& bss : *list) names.push_back(NameOf(*bss));
  EXPECT_EQ(names, (std::vector<std::string>{"Home", "Cafe", "Home", ""}));  // duplicates stay
  EXPECT_TRUE(out[1]->Get(L"Ndis80211BSSIList")->ObjectArray()->empty());

  ASSERT_TRUE(NdisInstancesOf(L"MSNdis_MediaConnectStatus", devices, out));
  EXPECT_EQ(out.size(), 2u);
  ASSERT_TRUE(NdisInstancesOf(L"MSNdis_80211_ServiceSetIdentifier", {}, out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(NdisInstancesOf(L"Win32_Process", devices, out));
}

}  // namespace

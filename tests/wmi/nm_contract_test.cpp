// The source contract (source_contract.h) against the NetworkManager
// source: dbusmock's NetworkManager on a private bus (nmpeer.h), provoked by
// a Wi-Fi device whose state the test keeps changing.
#include <memory>

#include "nmpeer.h"
#include "source_contract.h"
#include "wmi/providers/provider_nm.h"

namespace {

class CNmAdapter {
 public:
  CNmAdapter() {
    if (m_nm.Start()) m_device = m_nm.AddWifiDevice("wlan0", "wlan0", CNmPeer::kDisconnected);
    EXPECT_FALSE(m_device.empty()) << "no NetworkManager mock";
  }
  ~CNmAdapter() { m_source.reset(); }
  CWmiProvider& Provider() { return *m_source; }
  std::wstring Class() const { return kSsidClass; }
  void Provoke() {
    m_bPrepare = !m_bPrepare;
    m_nm.SetState(m_device, m_bPrepare ? CNmPeer::kPrepare : CNmPeer::kDisconnected);
  }
  void BreakPoll() { m_source->BreakWatchForTests(); }

 private:
  CNmPeer m_nm;  // before the source: its bus outlives it
  std::string m_device;
  bool m_bPrepare = false;
  std::unique_ptr<CNmProvider> m_source = std::make_unique<CNmProvider>();
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(NmMock, SourceContract, CNmAdapter);

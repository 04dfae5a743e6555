// The source contract (source_contract.h) against the systemd source with
// both managers, each our systemd1 mock on a private bus of its own (the
// system's and the user's): the source is provoked by a service's state
// changing in one manager, then the other, and the threads of both watchers
// are ended by a poll error injected through their test seam.
#include <string>

#include "source_contract.h"
#include "systemdmock.h"
#include "wmi/providers/provider_systemd.h"

namespace {

class CSystemdAdapter {
 public:
  CSystemdAdapter() {
    m_bUp = m_mocks.Start() && m_mocks.system.AddService("orvsys.service", "System", "inactive", 0) &&
            m_mocks.user.AddService("orvuser.service", "User", "inactive", 0);
    EXPECT_TRUE(m_bUp) << "the managers' mocks did not start";
    m_pProvider = std::make_unique<CSystemdProvider>(L"alice");
  }
  CWmiProvider& Provider() { return *m_pProvider; }
  std::wstring Class() const { return L"Win32_Service"; }
  void Provoke() {
    if (!m_bUp) return;
    const bool active = (++m_nProvoked / 2) % 2 != 0;
    const uint32_t pid = active ? 1000 + uint32_t(m_nProvoked) : 0;
    if (m_nProvoked % 2) m_mocks.system.SetState("orvsys.service", active ? "active" : "inactive", pid);
    else m_mocks.user.SetState("orvuser.service", active ? "active" : "inactive", pid);
  }
  void BreakPoll() { m_pProvider->BreakPollForTests(); }

 private:
  CSystemdManagers m_mocks;
  bool m_bUp = false;
  int m_nProvoked = 0;
  std::unique_ptr<CSystemdProvider> m_pProvider;  // after the managers: it finds both there
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Systemd, SourceContract, CSystemdAdapter);

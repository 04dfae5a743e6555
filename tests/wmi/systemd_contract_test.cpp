// The source contract (source_contract.h) against the systemd source with
// both managers, each our systemd1 mock on a private bus of its own (the
// system's and the user's): the source is provoked by a service's state
// changing in one manager, then the other, and the threads of both watchers
// are ended by a poll error injected through their test seam; and both
// watchers clearing the signal from inside it at once wait for neither.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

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
  // Both managers' services change at once.
  void ProvokeBoth() {
    Provoke();
    Provoke();
  }

 private:
  CSystemdManagers m_mocks;
  bool m_bUp = false;
  int m_nProvoked = 0;
  std::unique_ptr<CSystemdProvider> m_pProvider;  // after the managers: it finds both there
};

// Both watchers inside the signal at once, each clearing it: neither waits
// for the other (which would wait for it in turn), and the source starts
// again.
TEST(SystemdContract, TwoWatchersClearingTheSignalFromInsideAtOnceWaitForNeither) {
  CSystemdAdapter adapter;
  for (int round = 0; round < source_contract::kRounds; ++round) {
    std::mutex lock;
    std::condition_variable cv;
    std::set<std::thread::id> inside;
    int returned = 0;
    adapter.Provider().SetChangeSignal([&] {
      std::unique_lock<std::mutex> lk(lock);
      if (!inside.insert(std::this_thread::get_id()).second) return;
      cv.notify_all();
      if (!cv.wait_for(lk, source_contract::kLimit, [&] { return inside.size() == 2; })) return;
      lk.unlock();
      adapter.Provider().SetChangeSignal({});
      lk.lock();
      ++returned;
      cv.notify_all();
    });
    const auto end = std::chrono::steady_clock::now() + source_contract::kLimit;
    std::unique_lock<std::mutex> lk(lock);
    while (inside.size() < 2 && std::chrono::steady_clock::now() < end) {
      lk.unlock();
      adapter.ProvokeBoth();
      lk.lock();
      cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return inside.size() == 2; });
    }
    ASSERT_EQ(inside.size(), 2u) << "both watchers never signalled at once, round " << round;
    ASSERT_TRUE(cv.wait_for(lk, source_contract::kLimit, [&] { return returned == 2; }))
        << "the watchers waited for each other, round " << round;
    lk.unlock();
    source_contract::CCalls again;
    adapter.Provider().SetChangeSignal([&again] { again.Hit(); });
    const auto until = std::chrono::steady_clock::now() + source_contract::kLimit;
    while (again.Count() == 0 && std::chrono::steady_clock::now() < until) {
      adapter.Provoke();
      again.WaitFor(1, std::chrono::milliseconds(20));
    }
    ASSERT_GE(again.Count(), 1) << "no signal after the restart, round " << round;
    adapter.Provider().SetChangeSignal({});
  }
}

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Systemd, SourceContract, CSystemdAdapter);

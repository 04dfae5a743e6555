// The source contract (tests/wmi/source_contract.h) against the process
// source as root: the kernel's process connector is the peer, and a short
// child process provokes the change signal (every start is wanted).
#include <spawn.h>
#include <sys/wait.h>

#include "source_contract.h"
#include "wmi/providers/provider_proc.h"

extern char** environ;

namespace {

class CProcAdapter {
 public:
  CWmiProvider& Provider() { return m_provider; }
  std::wstring Class() const { return L"Win32_Process"; }
  void Provoke() {
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, arg0, nullptr, nullptr, argv, environ) == 0) waitpid(child, nullptr, 0);
  }
  void BreakPoll() { m_provider.BreakListenerForTests(); }

 private:
  CProcProvider m_provider;
};

// Without root the kernel tells nothing and the provider only polls: there
// is no source to hold to the contract.
class CNeedsKernelEvents : public testing::Environment {
 public:
  void SetUp() override {
    if (!KernelProcessEventsAvailable()) GTEST_SKIP() << "no process events here (not root): the poll alone serves";
  }
};
const testing::Environment* const kNeedsKernelEvents = testing::AddGlobalTestEnvironment(new CNeedsKernelEvents);

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Proc, SourceContract, CProcAdapter);

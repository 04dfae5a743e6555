// The source contract (tests/wmi/source_contract.h) against the smallest
// source there is: a pipe the test writes to, read by a CSourceWorker loop
// that signals for every byte. It shows the worker's own rules apart from
// any peer; each real source runs the same suite against its peer.
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "source_contract.h"
#include "wmi/sourceworker.h"

namespace {

class CPipeSource : public CWmiProvider {
 public:
  CPipeSource() {
    if (pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0) m_fds[0] = m_fds[1] = -1;
  }
  ~CPipeSource() override {
    m_worker.Stop();
    for (int fd : m_fds)
      if (fd >= 0) close(fd);
  }
  std::vector<CWmiClassInfo> Classes() const override { return {{L"Pipe_Byte", {L"Value"}}}; }
  bool Enumerate(const std::wstring&, std::vector<CWmiObjectRef>& out) override {
    out.clear();
    return true;
  }
  bool Reachable(const std::wstring&) override { return m_fds[0] >= 0 && !m_worker.Ended(); }
  void SetChangeSignal(std::function<void()> signal) override { m_worker.SetChangeSignal(std::move(signal)); }

  void Write() {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(m_fds[1], &byte, 1);
  }
  void BreakPoll() { m_worker.BreakPollForTests(); }

 private:
  void Run(CSourceWorker& worker) {
    std::vector<char> ready;
    char buffer[64];
    while (!worker.Stopping()) {
      if (worker.Poll({{m_fds[0], POLLIN}}, -1, ready) < 0) continue;
      if (!ready[0]) continue;
      while (read(m_fds[0], buffer, sizeof buffer) > 0) {
      }
      worker.Raise();
    }
  }

  int m_fds[2] = {-1, -1};
  CSourceWorker m_worker{"test-pipe", [this](CSourceWorker& w) { Run(w); }};
};

class CPipeAdapter {
 public:
  CWmiProvider& Provider() { return m_source; }
  std::wstring Class() const { return L"Pipe_Byte"; }
  void Provoke() { m_source.Write(); }
  void BreakPoll() { m_source.BreakPoll(); }

 private:
  CPipeSource m_source;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Pipe, SourceContract, CPipeAdapter);

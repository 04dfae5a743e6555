// The source contract (source_contract.h) against the journal reader and a
// real journald (run under tests/support/run-journald): the reader is
// provoked by entries written to the journal for a stream it feeds, and its
// thread is ended by a poll error injected through its test seam. Under
// ASan, its Stop with a signal call held in flight frees what the call used
// at once.
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "source_contract.h"
#include "wmi/providers/provider_journal.h"

namespace {

class CJournalAdapter {
 public:
  CJournalAdapter() : m_stream(m_provider.OpenStream(kNtLogEventClass)) {}
  CWmiProvider& Provider() { return m_provider; }
  std::wstring Class() const { return kNtLogEventClass; }
  void Provoke() {
    std::vector<CWmiObjectRef> read;
    if (m_stream) m_stream->ReadNew(read);  // keeps the queue short
    sd_journal_send("MESSAGE=provoke %d", ++m_nSent, "SYSLOG_IDENTIFIER=%s", m_id.c_str(), nullptr);
  }
  void BreakPoll() { m_provider.BreakPollForTests(); }

 private:
  const std::string m_id = "orvcontract" + std::to_string(getpid());
  int m_nSent = 0;
  CJournalProvider m_provider{true};
  std::unique_ptr<CWmiStream> m_stream;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Journal, SourceContract, CJournalAdapter);

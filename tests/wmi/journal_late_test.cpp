// The journal reader started before journald (run under
// tests/support/run-journald with ORVANE_JOURNALD_LATER=1): while there is
// no journal yet, not even its directory, the reader has a handle that
// sees no file; once journald is started and writes, the reader reports
// the entries written from then on, each once and in order.
#include <gtest/gtest.h>

#include <systemd/sd-journal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/textconv.h"
#include "wmi/providers/provider_journal.h"

namespace {

using namespace std::chrono_literals;

std::string Field(const CWmiObjectRef& o, const wchar_t* name) {
  const CWmiValue* v = o->Get(name);
  return v && v->String() ? WideToUtf8(*v->String()) : std::string();
}

// sd-journal's handle watches the journal's directories with an inotify
// descriptor of its own: one more of them than before is the reader's.
int InotifyDescriptors() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(e.path(), ignored).string() == "anon_inode:inotify") ++n;
  }
  return n;
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return pred();
}

// Reads the stream until `n` entries of `id` have come, or `limit` passed.
std::vector<std::string> Messages(CWmiStream& stream, const std::string& id, size_t n,
                                  std::chrono::milliseconds limit) {
  std::vector<std::string> got;
  WaitFor(
      [&] {
        std::vector<CWmiObjectRef> now;
        stream.ReadNew(now);
        for (const auto& o : now)
          if (Field(o, L"SourceName") == id) got.push_back(Field(o, L"Message"));
        return got.size() >= n;
      },
      limit);
  return got;
}

TEST(JournalLate, AReaderStartedBeforeJournaldReportsWhatIsWrittenOnceItRuns) {
  const char* start = std::getenv("ORVANE_JOURNALD_START");
  ASSERT_TRUE(start) << "run under tests/support/run-journald with ORVANE_JOURNALD_LATER=1";
  ASSERT_FALSE(std::filesystem::exists("/run/log/journal")) << "a journal is there already";
  const std::string id = "orvlate" + std::to_string(getpid());
  const int before = InotifyDescriptors();
  CJournalProvider provider(true);
  std::unique_ptr<CWmiStream> stream = provider.OpenStream(kNtLogEventClass);
  ASSERT_TRUE(stream);
  provider.SetChangeSignal([] {});
  ASSERT_TRUE(WaitFor([&] { return InotifyDescriptors() > before; }, 20s)) << "the reader opened no journal";

  FILE* starter = popen(start, "r");
  ASSERT_TRUE(starter);
  char pid[32] = {};
  const bool printed = std::fgets(pid, sizeof pid, starter) != nullptr;
  ASSERT_EQ(pclose(starter), 0) << "journald did not start";
  ASSERT_TRUE(printed);

  for (int i = 0; i < 3; ++i) sd_journal_send("MESSAGE=late %d", i, "SYSLOG_IDENTIFIER=%s", id.c_str(), nullptr);
  const auto got = Messages(*stream, id, 3, 30s);
  ASSERT_EQ(got, (std::vector<std::string>{"late 0", "late 1", "late 2"})) << "the reader stayed blind";
  // And nothing of those again: one more comes alone.
  sd_journal_send("MESSAGE=after", "SYSLOG_IDENTIFIER=%s", id.c_str(), nullptr);
  EXPECT_EQ(Messages(*stream, id, 1, 30s), std::vector<std::string>{"after"});
  EXPECT_TRUE(provider.Reachable(kNtLogEventClass));
  provider.SetChangeSignal({});
}

}  // namespace

// The journal provider's streams without the object layer, against a real
// journald (run under tests/support/run-journald): a stream opened while
// entries are being written sees a gap-free suffix of what an older stream
// sees, in the same order; the change signal comes for what is handed out;
// closing a stream while the reader feeds it is safe; clearing the signal
// waits for a call of it under way, and a stream open across a stop and a
// start is handed nothing twice; a reader started after a rotation reads
// from its start, not from the oldest file of the boot; the reader's handle,
// replaced every few entries and at rotations while entries are being
// written, or at the tail as each entry comes, loses and repeats none.
#include <gtest/gtest.h>

#include <signal.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/textconv.h"
#include "wmi/providers/provider_journal.h"

namespace {

using namespace std::chrono_literals;

std::string Message(const CWmiObjectRef& o) {
  const CWmiValue* v = o->Get(L"Message");
  return v && v->String() ? WideToUtf8(*v->String()) : std::string();
}

std::string Source(const CWmiObjectRef& o) {
  const CWmiValue* v = o->Get(L"SourceName");
  return v && v->String() ? WideToUtf8(*v->String()) : std::string();
}

class CSignalled {
 public:
  void Raise() {
    std::lock_guard<std::mutex> g(m_lock);
    ++m_nRaised;
    m_cv.notify_all();
  }
  // Reads the stream at every signal until `n` entries of `id` are there.
  std::vector<CWmiObjectRef> Collect(CWmiStream& stream, const std::string& id, size_t n,
                                     std::chrono::milliseconds limit) {
    std::vector<CWmiObjectRef> got;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<CWmiObjectRef> now;
      stream.ReadNew(now);
      for (auto& o : now)
        if (Source(o) == id) got.push_back(o);
      if (got.size() >= n || std::chrono::steady_clock::now() > end) return got;
      std::unique_lock<std::mutex> lk(m_lock);
      m_cv.wait_for(lk, 100ms, [&] { return m_nRaised != m_nSeen; });
      m_nSeen = m_nRaised;
    }
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  uint64_t m_nRaised = 0, m_nSeen = 0;
};

TEST(JournalStream, ALaterStreamSeesAGapFreeSuffix) {
  const std::string id = "orvstream" + std::to_string(getpid());
  CJournalProvider provider(true);
  CSignalled signal;
  provider.SetChangeSignal([&] { signal.Raise(); });
  std::unique_ptr<CWmiStream> first = provider.OpenStream(L"win32_NTLogEvent");
  ASSERT_TRUE(first);
  EXPECT_FALSE(provider.OpenStream(L"win32_NTEventLogFile"));

  // 500 entries, the second stream opened once the reader has begun on
  // them (some may still be unread), then 200 more, which it must see.
  constexpr int kBefore = 500, kAfter = 200, kEntries = kBefore + kAfter;
  std::atomic<bool> opened{false};
  const uint64_t before = provider.EntriesRead();
  std::thread writer([&] {
    for (int i = 0; i < kBefore; ++i) sd_journal_send("MESSAGE=%d", i, "SYSLOG_IDENTIFIER=%s", id.c_str(), nullptr);
    while (!opened) std::this_thread::yield();
    for (int i = kBefore; i < kEntries; ++i)
      sd_journal_send("MESSAGE=%d", i, "SYSLOG_IDENTIFIER=%s", id.c_str(), nullptr);
  });
  for (int spin = 0; spin < 20000 && provider.EntriesRead() == before; ++spin) std::this_thread::sleep_for(1ms);
  std::unique_ptr<CWmiStream> second = provider.OpenStream(L"win32_NTLogEvent");
  // And one opened and closed at once, while the reader feeds the others.
  provider.OpenStream(L"win32_NTLogEvent").reset();
  opened = true;
  writer.join();

  const auto all = signal.Collect(*first, id, size_t(kEntries), 30s);
  ASSERT_EQ(all.size(), size_t(kEntries));
  for (int i = 0; i < kEntries; ++i) ASSERT_EQ(Message(all[size_t(i)]), std::to_string(i));
  std::vector<CWmiObjectRef> rest;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while ((rest.empty() || Message(rest.back()) != std::to_string(kEntries - 1)) &&
         std::chrono::steady_clock::now() < end) {
    for (auto& o : signal.Collect(*second, id, 1, 1s)) rest.push_back(o);
  }
  ASSERT_GE(rest.size(), size_t(kAfter));
  const int start = std::stoi(Message(rest.front()));
  ASSERT_EQ(rest.size(), size_t(kEntries - start));
  for (size_t k = 0; k < rest.size(); ++k) {
    EXPECT_EQ(Message(rest[k]), std::to_string(start + int(k)));
    EXPECT_EQ(rest[k], all[size_t(start) + k]);  // one instance, shared
  }
  EXPECT_GE(provider.EntriesRead(), uint64_t(kEntries));
}

TEST(JournalStream, AReplacedHandleLosesAndRepeatsNoEntry) {
  const char* journald = std::getenv("ORVANE_JOURNALD_PID");
  ASSERT_TRUE(journald) << "run under tests/support/run-journald";
  const std::string id = "orvreopen" + std::to_string(getpid());
  // A handle every 7 entries: the reader replaces it in the middle of what
  // is waiting to be read, as well as when it has caught up.
  CJournalProvider provider(true, 7);
  CSignalled signal;
  provider.SetChangeSignal([&] { signal.Raise(); });
  std::unique_ptr<CWmiStream> stream = provider.OpenStream(L"win32_NTLogEvent");
  ASSERT_TRUE(stream);

  constexpr int kEntries = 3000;
  std::thread writer([&] {
    for (int i = 0; i < kEntries; ++i) {
      if (i == 1000 || i == 2000) kill(std::atoi(journald), SIGUSR2);  // rotations, a fresh handle each
      sd_journal_send("MESSAGE=%d", i, "SYSLOG_IDENTIFIER=%s", id.c_str(), nullptr);
    }
    sd_journal_send("MESSAGE=end", "SYSLOG_IDENTIFIER=%s", id.c_str(), nullptr);
  });
  const auto got = signal.Collect(*stream, id, size_t(kEntries) + 1, 60s);
  writer.join();
  ASSERT_EQ(got.size(), size_t(kEntries) + 1);
  for (int i = 0; i < kEntries; ++i) ASSERT_EQ(Message(got[size_t(i)]), std::to_string(i));
  EXPECT_EQ(Message(got.back()), "end");
  EXPECT_GE(provider.Reopens(), uint64_t(kEntries / 7 / 2));
  // Nothing after the last: one more entry comes alone.
  sd_journal_send("MESSAGE=after", "SYSLOG_IDENTIFIER=%s", id.c_str(), nullptr);
  const auto after = signal.Collect(*stream, id, 1, 20s);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(Message(after.front()), "after");
}

TEST(JournalStream, AHandleReplacedAtTheTailLosesAndRepeatsNoEntry) {
  const std::string id = "orvtail" + std::to_string(getpid());
  // Entries one at a time, each read before the next is written: every
  // fresh handle (every 3 entries) finds its place from the tail back.
  CJournalProvider provider(true, 3);
  CSignalled signal;
  provider.SetChangeSignal([&] { signal.Raise(); });
  std::unique_ptr<CWmiStream> stream = provider.OpenStream(L"win32_NTLogEvent");
  ASSERT_TRUE(stream);
  // journald tells readers of a write within a quarter of a second.
  constexpr int kEntries = 12;
  for (int i = 0; i < kEntries; ++i) {
    sd_journal_send("MESSAGE=%d", i, "SYSLOG_IDENTIFIER=%s", id.c_str(), nullptr);
    const auto got = signal.Collect(*stream, id, 1, 20s);
    ASSERT_EQ(got.size(), 1u) << "entry " << i;
    ASSERT_EQ(Message(got.front()), std::to_string(i));
  }
  EXPECT_GE(provider.Reopens(), uint64_t(kEntries / 3 - 1));
  // Nothing after the last.
  sd_journal_send("MESSAGE=end", "SYSLOG_IDENTIFIER=%s", id.c_str(), nullptr);
  const auto end = signal.Collect(*stream, id, 1, 20s);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(Message(end.front()), "end");
}

TEST(JournalStream, AQuietReaderTakesAFreshHandle) {
  const std::string id = "orvquiet" + std::to_string(getpid());
  // Bounds it never reaches: only the quiet after the entry replaces the
  // handle.
  CJournalProvider provider(true, UINT64_MAX, UINT64_MAX);
  CSignalled signal;
  provider.SetChangeSignal([&] { signal.Raise(); });
  std::unique_ptr<CWmiStream> stream = provider.OpenStream(L"win32_NTLogEvent");
  ASSERT_TRUE(stream);
  sd_journal_send("MESSAGE=one", "SYSLOG_IDENTIFIER=%s", id.c_str(), nullptr);
  ASSERT_EQ(signal.Collect(*stream, id, 1, 20s).size(), 1u);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (provider.Reopens() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_GT(provider.Reopens(), 0u) << "no fresh handle after a quiet journal";
  // And it goes on after the entry read on the old one.
  sd_journal_send("MESSAGE=two", "SYSLOG_IDENTIFIER=%s", id.c_str(), nullptr);
  const auto got = signal.Collect(*stream, id, 1, 20s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Message(got.front()), "two");
}

// The last entry of the journal has this message (journald writes what it
// is sent on its own time).
bool WaitLastMessage(const std::string& message, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    sd_journal* j = nullptr;
    if (sd_journal_open(&j, SD_JOURNAL_LOCAL_ONLY) == 0) {
      const void* data = nullptr;
      size_t size = 0;
      const bool last = sd_journal_seek_tail(j) >= 0 && sd_journal_previous(j) > 0 &&
                        sd_journal_get_data(j, "MESSAGE", &data, &size) == 0 &&
                        std::string(static_cast<const char*>(data), size) == "MESSAGE=" + message;
      sd_journal_close(j);
      if (last) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(JournalStream, AReaderStartedAfterARotationReadsOnlyWhatFollowsItsStart) {
  const char* journald = std::getenv("ORVANE_JOURNALD_PID");
  ASSERT_TRUE(journald) << "run under tests/support/run-journald";
  const std::string id = "orvrotated" + std::to_string(getpid());
  // Two thousand entries in a file rotated out, two thousand in the next.
  constexpr int kOld = 2000;
  for (int i = 0; i < kOld; ++i) sd_journal_send("MESSAGE=old %d", i, "SYSLOG_IDENTIFIER=%s", id.c_str(), nullptr);
  ASSERT_TRUE(WaitLastMessage("old " + std::to_string(kOld - 1), 20s));
  kill(std::atoi(journald), SIGUSR2);
  for (int i = 0; i < kOld; ++i) sd_journal_send("MESSAGE=mid %d", i, "SYSLOG_IDENTIFIER=%s", id.c_str(), nullptr);
  ASSERT_TRUE(WaitLastMessage("mid " + std::to_string(kOld - 1), 20s));

  CJournalProvider provider(true);
  std::unique_ptr<CWmiStream> stream = provider.OpenStream(L"win32_NTLogEvent");
  CSignalled signal;
  provider.SetChangeSignal([&] { signal.Raise(); });
  sd_journal_send("MESSAGE=new", "SYSLOG_IDENTIFIER=%s", id.c_str(), nullptr);
  const auto got = signal.Collect(*stream, id, 1, 20s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Message(got.front()), "new");
  // Read from its start on: not the boot's journal from its oldest file.
  EXPECT_LT(provider.EntriesRead(), uint64_t(kOld));
}

// What a signal call touches, freed by the test once the signal is cleared.
struct CHeldCall {
  std::mutex lock;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  std::atomic<bool> finished{false};
};

TEST(JournalStream, ClearingTheSignalWaitsForACallUnderWay) {
  const std::string id = "orvheld" + std::to_string(getpid());
  CJournalProvider provider(true);
  auto held = std::make_unique<CHeldCall>();
  provider.SetChangeSignal([h = held.get()] {
    std::unique_lock<std::mutex> lk(h->lock);
    h->entered = true;
    h->cv.notify_all();
    h->cv.wait_for(lk, 10s, [&] { return h->released; });
    h->finished = true;
  });
  std::unique_ptr<CWmiStream> stream = provider.OpenStream(L"win32_NTLogEvent");
  ASSERT_TRUE(stream);
  sd_journal_send("MESSAGE=held", "SYSLOG_IDENTIFIER=%s", id.c_str(), nullptr);
  {
    std::unique_lock<std::mutex> lk(held->lock);
    ASSERT_TRUE(held->cv.wait_for(lk, 20s, [&] { return held->entered; })) << "no signal for a new entry";
  }
  // Cleared while the reader is inside the call: that must not return
  // before the call has.
  std::atomic<bool> returned{false};
  bool finishedFirst = false;
  std::thread clearer([&] {
    provider.SetChangeSignal({});
    finishedFirst = held->finished;
    returned = true;
  });
  // A wrong clear returns at once; this gives it its chance to show.
  for (int i = 0; i < 300 && !returned; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(returned);
  {
    std::lock_guard<std::mutex> g(held->lock);
    held->released = true;
  }
  held->cv.notify_all();
  clearer.join();
  EXPECT_TRUE(finishedFirst);
  // Freed at once, as a receiver told to go is: under ASan a late call
  // would be a use after free.
  held.reset();
  // Started again, the reader goes on after the last entry it handed out.
  provider.SetChangeSignal([] {});
  sd_journal_send("MESSAGE=after", "SYSLOG_IDENTIFIER=%s", id.c_str(), nullptr);
  // Only this test's entries: journald's own (the vacuum after the last
  // test's rotation) may come after "after".
  std::vector<CWmiObjectRef> got;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    std::vector<CWmiObjectRef> now;
    stream->ReadNew(now);
    for (auto& o : now)
      if (Source(o) == id) got.push_back(o);
    if (!got.empty() && Message(got.back()) == "after") break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(Message(got.back()), "after");
  // The entry handed out before the stop, once: not again after the start.
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const CWmiObjectRef& o) { return Message(o) == "held"; }), 1);
}

}  // namespace

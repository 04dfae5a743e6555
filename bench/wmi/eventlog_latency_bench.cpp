// Journal write to command start through the real program: an entry sent
// to a real journald (its own, tests/support/run-journald; the benchmark
// starts itself under it) until the rule's command (argv_recorder, which
// notes CLOCK_MONOTONIC as its main begins) runs; median and p99. journald
// tells readers of new entries through a timer of its own (a change signal
// at most every 250 ms, which its event loop may put off further), so a
// reader of our own beside the program, waiting on the journal's
// descriptor as Orvane does, notes when each entry was signalled: what
// follows that is Orvane's own share.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <systemd/sd-journal.h>
#include <time.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ownjournald.h"
#include "recorder.h"
#include "tests/support/orvaneprocess.h"

namespace {

long long NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// When the journal's descriptor first showed each entry of the benchmark.
class CSignalWatch {
 public:
  CSignalWatch() : m_thread([this] { Run(); }) {}
  ~CSignalWatch() {
    m_bStop = true;
    m_thread.join();
  }
  bool Seen(const std::string& message, long long& ns) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_seen.find(message);
        if (it != m_seen.end()) return ns = it->second, true;
      }
      usleep(1000);
    }
    return false;
  }

 private:
  void Run() {
    sd_journal* j = nullptr;
    if (sd_journal_open(&j, SD_JOURNAL_LOCAL_ONLY) < 0) return;
    const int fd = sd_journal_get_fd(j);
    sd_journal_seek_tail(j);
    sd_journal_previous(j);
    while (!m_bStop) {
      struct pollfd p = {fd, short(sd_journal_get_events(j)), 0};
      poll(&p, 1, 1000);
      const long long woke = NowNs();
      sd_journal_process(j);
      while (sd_journal_next(j) > 0) {
        const void* d = nullptr;
        size_t n = 0;
        if (sd_journal_get_data(j, "MESSAGE", &d, &n) < 0) continue;
        std::lock_guard<std::mutex> g(m_lock);
        m_seen.emplace(std::string(static_cast<const char*>(d) + 8, n - 8), woke);
      }
    }
    sd_journal_close(j);
  }
  std::atomic<bool> m_bStop{false};
  std::mutex m_lock;
  std::map<std::string, long long> m_seen;
  std::thread m_thread;
};

void BM_JournalWriteToCommandStart(benchmark::State& state) {
  COrvaneTree tree;
  std::filesystem::create_directories(tree.UserDir());
  {
    std::ofstream ini(tree.UserDir() + "/Settings.ini", std::ios::binary);
    ini << "[GENERAL]\r\nShowTrayIcon=0\r\n[EVENTLOG]\r\nLogFile1=Application\r\nEventSource1=orvlatency\r\n"
        << "Command1=" << ARGV_RECORDER_PATH << " " << tree.Root() << "/%MESSAGE%\r\nOption1=32768\r\n";
    // Rules that do not match, as a loaded machine would have.
    for (int i = 2; i <= 100; ++i)
      ini << "EventSource" << i << "=other" << i << "\r\nDescription" << i << "=^x" << i << "$\r\nCommand" << i
          << "=/bin/true\r\nOption" << i << "=32768\r\n";
  }
  if (tree.RunToEnd({"-sign"}) != 0) {
    state.SkipWithError("signing failed");
    return;
  }
  const pid_t pid = tree.Start();
  if (!tree.WaitForLog("Initiation done. Waiting for events.", std::chrono::seconds(10), 1, pid)) {
    state.SkipWithError("no start-up");
    return;
  }
  std::vector<double> samples, signalled, share;
  CSignalWatch watch;
  int n = 0;
  for (auto _ : state) {
    const std::string name = "lat" + std::to_string(n++);
    const long long t0 = NowNs();
    sd_journal_send("MESSAGE=%s", name.c_str(), "SYSLOG_IDENTIFIER=orvlatency", nullptr);
    const auto rec = WaitForRecordedStart(tree.Root() + "/" + name);
    if (!rec) {
      state.SkipWithError("the command did not start");
      break;
    }
    const double us = double(rec->startNs - t0) / 1000.0;
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
    long long seen = 0;
    if (watch.Seen(name, seen)) {
      signalled.push_back(double(seen - t0) / 1000.0);
      share.push_back(double(rec->startNs - seen) / 1000.0);
    }
  }
  kill(pid, SIGTERM);
  tree.WaitExit(pid, std::chrono::seconds(5));
  if (samples.empty()) return;
  auto median = [](std::vector<double>& v) { return std::sort(v.begin(), v.end()), v.empty() ? 0.0 : v[v.size() / 2]; };
  auto p99 = [](std::vector<double>& v) {
    return std::sort(v.begin(), v.end()), v.empty() ? 0.0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
  };
  state.counters["median_us"] = median(samples);
  state.counters["p99_us"] = p99(samples);
  state.counters["signalled_median_us"] = median(signalled);
  state.counters["own_median_us"] = median(share);
  state.counters["own_p99_us"] = p99(share);
}
BENCHMARK(BM_JournalWriteToCommandStart)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!RunBesideOwnJournald(argc, argv)) return 127;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

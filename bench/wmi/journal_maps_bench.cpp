// The journal reader's mappings over a long run: a CJournalProvider follows
// a real journald (its own, tests/support/run-journald; the benchmark starts
// itself under it) while 150,000 entries of about 300 bytes are written,
// each read once through a stream; after every 10,000 the resident size of
// this process's mappings of the journal files (/proc/self/smaps, paths
// ending in .journal) and the process's RSS are printed. Twice: with the
// handle never replaced (only at rotations, as before the reader reopened
// at its cursor), and with the reader's defaults (a fresh handle at the
// last entry read every CJournalProvider::kReopenEntries entries or
// kReopenBytes, found from the tail back when it is among the last few).
// Usage: journal_maps_bench [entries]
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/textconv.h"
#include "ownjournald.h"
#include "wmi/providers/provider_journal.h"

namespace {

struct CMaps {
  uint64_t journalRssKb = 0;
  uint64_t journalSizeKb = 0;
  int journalMaps = 0;
  uint64_t processRssKb = 0;
};

CMaps ReadMaps() {
  CMaps m;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool journal = false;
  while (std::getline(smaps, line)) {
    // A mapping's header ("start-end perms offset dev inode path") starts
    // with its range; its fields ("Rss:   12 kB") with a name and a colon.
    const std::string first = line.substr(0, line.find(' '));
    if (first.find('-') != std::string::npos && first.back() != ':') {
      journal = line.find(".journal") != std::string::npos;
      if (journal) ++m.journalMaps;
      continue;
    }
    if (!journal) continue;
    unsigned long long kb = 0;
    if (std::sscanf(line.c_str(), "Rss: %llu kB", &kb) == 1) m.journalRssKb += kb;
    else if (std::sscanf(line.c_str(), "Size: %llu kB", &kb) == 1) m.journalSizeKb += kb;
  }
  std::ifstream status("/proc/self/status");
  while (std::getline(status, line)) {
    unsigned long long kb = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %llu kB", &kb) == 1) m.processRssKb = kb;
  }
  return m;
}

struct CSignal {
  std::mutex lock;
  std::condition_variable cv;
  uint64_t raised = 0;
  void Raise() {
    std::lock_guard<std::mutex> g(lock);
    ++raised;
    cv.notify_all();
  }
};

// Reads the stream until `want` entries of `id` have come; false on a stall.
bool Collect(CWmiStream& stream, CSignal& signal, const std::string& id, uint64_t want, uint64_t& got) {
  const std::wstring wid = Utf8ToWide(id);
  auto last = std::chrono::steady_clock::now();
  while (got < want) {
    std::vector<CWmiObjectRef> now;
    stream.ReadNew(now);
    for (const auto& o : now) {
      const CWmiValue* v = o->Get(L"SourceName");
      if (v && v->String() && *v->String() == wid) ++got;
    }
    if (!now.empty()) last = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - last > std::chrono::seconds(30)) return false;
    std::unique_lock<std::mutex> lk(signal.lock);
    signal.cv.wait_for(lk, std::chrono::milliseconds(50));
  }
  return true;
}

bool Run(const char* name, uint64_t reopenEntries, uint64_t reopenBytes, uint64_t entries) {
  const std::string id = std::string("orvmaps") + name + std::to_string(getpid());
  CJournalProvider provider(true, reopenEntries, reopenBytes);
  std::unique_ptr<CWmiStream> stream = provider.OpenStream(kNtLogEventClass);
  CSignal signal;
  provider.SetChangeSignal([&] { signal.Raise(); });
  const std::string pad(240, 'x');
  std::printf("%-8s %9s %14s %13s %6s %14s %8s\n", name, "entries", "journal RSS kB", "mapped kB", "maps",
              "process RSS kB", "reopens");
  uint64_t got = 0;
  for (uint64_t sent = 0; sent < entries;) {
    const uint64_t batch = std::min<uint64_t>(10000, entries - sent);
    for (uint64_t i = 0; i < batch; ++i, ++sent)
      sd_journal_send("MESSAGE=entry %llu %s", static_cast<unsigned long long>(sent), pad.c_str(),
                      "SYSLOG_IDENTIFIER=%s", id.c_str(), nullptr);
    if (!Collect(*stream, signal, id, sent, got)) {
      std::fprintf(stderr, "%s: only %llu of %llu entries came\n", name, static_cast<unsigned long long>(got),
                   static_cast<unsigned long long>(sent));
      return false;
    }
    const CMaps m = ReadMaps();
    std::printf("%-8s %9llu %14llu %13llu %6d %14llu %8llu\n", "", static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(m.journalRssKb), static_cast<unsigned long long>(m.journalSizeKb),
                m.journalMaps, static_cast<unsigned long long>(m.processRssKb),
                static_cast<unsigned long long>(provider.Reopens()));
    std::fflush(stdout);
  }
  provider.SetChangeSignal({});
  return got == entries;
}

}  // namespace

int main(int argc, char** argv) {
  if (!RunBesideOwnJournald(argc, argv)) return 127;
  const uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 150000;
  const bool before = Run("never", UINT64_MAX, UINT64_MAX, entries);
  const bool after = Run("default", CJournalProvider::kReopenEntries, CJournalProvider::kReopenBytes, entries);
  return before && after ? 0 : 1;
}

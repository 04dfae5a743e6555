// CFileWrites with made-up record sequences and times: when each file's
// writes are reported, and what a report holds.
#include "folders/filewrites.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// kWait calls nothing on the tracker. It only lets the replayed clock run on to its time, so that
// reports still pending get a chance to come out; without it, a case would end before a late
// report could be seen.
enum Op { kCreate, kWrite, kClose, kMeta, kRemove, kMove, kWait };
// Steps must be in ascending order of time, because Replay only walks forward from one step's time
// to the next.
struct CStep {
  uint64_t at;  // ms since the start
  Op op;
  const char* name = "f";
  const char* to = "";
};
struct CReport {
  uint64_t at;
  std::string name;
  unsigned changes;
  bool operator==(const CReport&) const = default;
};

// Goes through the time between steps one millisecond at a time, so a report taken through TakeDue
// carries the exact millisecond it fell due. Due reports are collected before the step at the same
// time is applied, so a write at 1000 cannot delay a report that was due at 1000.
std::vector<CReport> Replay(const std::vector<CStep>& steps) {
  constexpr uint64_t t0 = 100000;
  CFileWrites w;
  std::vector<CReport> out;
  uint64_t last = 0;
  for (const CStep& s : steps) {
    // The worker wakes whenever NextDueMs says something is due.
    for (uint64_t t = last; t <= s.at; ++t)
      if (w.NextDueMs(t0 + t) == 0)
        w.TakeDue(t0 + t, [&](int, const std::string& n, unsigned c) { out.push_back({t, n, c}); });
    // The next walk starts at this same millisecond again, so anything this step made due at once
    // is still found under its own time.
    last = s.at;
    const uint64_t now = t0 + s.at;
    unsigned c = 0;
    switch (s.op) {
      case kCreate: w.Created(1, s.name, now); break;
      case kWrite: w.Written(1, s.name, now); break;
      case kClose: c = w.Closed(1, s.name, now); break;
      case kMeta: c = w.Metadata(1, s.name, now); break;
      case kRemove: w.Removed(1, s.name); break;
      case kMove: w.Moved(1, s.name, 1, s.to); break;
      case kWait: break;
    }
    // Closed and Metadata return what can be reported now. A result of 0 means there is nothing to
    // report yet, and a change held back comes out later through TakeDue.
    if (c) out.push_back({s.at, s.op == kMove ? s.to : s.name, c});
  }
  return out;
}

constexpr unsigned W = CFileWrites::kWritten, M = CFileWrites::kMetadata;

struct CCase {
  const char* what;
  std::vector<CStep> steps;
  std::vector<CReport> reports;
};

// A report opens a window of 1000 ms for its file. In the case closed again within the window, the
// close at 1 is reported at once, those at 201 and 301 fall inside the window, and both come out
// as one report at 1001.
TEST(FileWrites, EachWritersChangeIsReportedOnceItIsDone) {
  const CCase cases[] = {
      {"a new file's writes: at the close",
       {{0, kCreate}, {1, kWrite}, {5, kWrite}, {9, kWrite}, {10, kClose}, {3000, kWait}},
       {{10, "f", W}}},
      {"a new file made empty: nothing",
       {{0, kCreate}, {2, kMeta}, {3, kClose}, {3000, kWait}},
       {}},
      {"an existing file rewritten: at the close",
       {{0, kWrite}, {400, kWrite}, {800, kClose}, {3000, kWait}},
       {{800, "f", W}}},
      {"a log kept open: when its writes pause",
       {{0, kWrite}, {100, kWrite}, {200, kWrite}, {3000, kWait}},
       {{1200, "f", W}}},
      {"a log written without a pause: at least every few seconds, and its last state",
       [] {
         std::vector<CStep> s;
         // Writes 100 ms apart leave no pause of a second, so the report at 5000 comes from the
         // upper limit on waiting. The last write, at 6000, is then reported after a quiet second,
         // at 7000.
         for (uint64_t t = 0; t <= 6000; t += 100) s.push_back({t, kWrite});
         s.push_back({9000, kWait});
         return s;
       }(),
       {{5000, "f", W}, {7000, "f", W}}},
      {"closed again within the window: held to its trailing edge",
       {{0, kWrite}, {1, kClose}, {200, kWrite}, {201, kClose}, {300, kWrite}, {301, kClose}, {3000, kWait}},
       {{1, "f", W}, {1001, "f", W}}},
      {"a second save after the window: at its close",
       {{0, kWrite}, {1, kClose}, {1500, kWrite}, {1501, kClose}, {4000, kWait}},
       {{1, "f", W}, {1501, "f", W}}},
      {"metadata of an existing file: at once, then held",
       {{0, kMeta}, {10, kMeta}, {3000, kWait}},
       {{0, "f", M}, {1000, "f", M}}},
      {"metadata while the first write runs: in the close's report",
       {{0, kCreate}, {1, kWrite}, {2, kMeta}, {3, kClose}, {3000, kWait}},
       {{3, "f", W | M}}},
      {"deleted while written: nothing",
       {{0, kWrite}, {5, kRemove}, {3000, kWait}},
       {}},
      {"renamed while written: reported under the new name",
       {{0, kCreate}, {1, kWrite}, {2, kMove, "f", "g"}, {3, kClose, "g"}, {3000, kWait}},
       {{3, "g", W}}},
  };
  for (const CCase& c : cases) EXPECT_EQ(Replay(c.steps), c.reports) << c.what;
}

// Entries must not pile up for files that are finished, or a long run over many names would keep
// growing.
TEST(FileWrites, ForgetsAFileOnceItsWindowHasPassed) {
  CFileWrites w;
  const uint64_t t0 = 50000;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "f" + std::to_string(i);
    w.Created(1, name, t0);
    w.Written(1, name, t0);
    EXPECT_EQ(w.Closed(1, name, t0 + 1), W);
  }
  EXPECT_EQ(w.Size(), 1000u);
  // The closes at t0 + 1 were reported directly, so at t0 + 2000 their windows are over with
  // nothing held back. TakeDue drops the entries without calling back.
  w.TakeDue(t0 + 2000, [](int, const std::string&, unsigned) { ADD_FAILURE() << "nothing was due"; });
  EXPECT_EQ(w.Size(), 0u);
  EXPECT_EQ(w.NextDueMs(t0 + 2000), -1);
  // The write is still waiting for its close or a pause when its directory goes, and its entry
  // goes with it.
  w.Written(2, "x", t0 + 3000);
  w.DirectoryGone(2);
  EXPECT_EQ(w.Size(), 0u);
}

}  // namespace

// The engine's cost per event: one event through MatchAndFire over 10,000
// rules (plain match strings; half of them regular expressions), and the
// time from MatchAndFire to the started command's first instruction
// (argv_recorder notes CLOCK_MONOTONIC as main begins), median and p99,
// beside the time until MatchAndFire returns with the exec done.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/orvanecore.h"
#include "engine/triggermgr.h"
#include "recorder.h"

namespace {

const wchar_t* const kPlaceholders[] = {L"%NAME%"};

class CBenchMgr : public CTriggerMgr {
 public:
  using CTriggerMgr::CTriggerMgr;
  bool StartListening() override { return true; }
  bool ChangeHandler(int, CEventPayload*) override { return false; }
};

struct CBenchCore {
  COrvaneCore core;
  CBenchCore() { core.m_managers[KIND_PROCESS] = std::make_unique<CBenchMgr>(&core); }
  CTriggerRule& Add(std::string name, int option, std::string command = {}) {
    auto rule = std::make_unique<CTriggerRule>();
    rule->m_nKind = KIND_PROCESS;
    rule->m_strField[0] = std::move(name);
    rule->m_nOption = option;
    rule->m_strCommand = std::move(command);
    core.m_rules.push_back(std::move(rule));
    return *core.m_rules.back();
  }
};

std::string Numbered(const char* format, int i) {
  char buf[64];
  snprintf(buf, sizeof buf, format, i);
  return buf;
}

// One event against 10,000 rules; it matches one of them, whose command is
// empty (counted and reported, nothing started).
void RunMatch(benchmark::State& state, bool halfRegex) {
  CBenchCore b;
  for (int i = 0; i < 10000; ++i) {
    if (halfRegex && i % 2)
      b.Add(Numbered("^proc%05d\\.exe$", i), OPT_REGEX_BASE);
    else
      b.Add(Numbered("proc%05d.exe", i), 0);
  }
  const CEventValues values = {L"proc05000.exe"};
  CTriggerMgr* mgr = b.core.Manager(KIND_PROCESS);
  for (auto _ : state) benchmark::DoNotOptimize(mgr->MatchAndFire(0, KIND_PROCESS, kPlaceholders, values, 1));
}

void BM_MatchAndFire10000Plain(benchmark::State& state) { RunMatch(state, false); }
void BM_MatchAndFire10000HalfRegex(benchmark::State& state) { RunMatch(state, true); }
BENCHMARK(BM_MatchAndFire10000Plain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatchAndFire10000HalfRegex)->Unit(benchmark::kMicrosecond);

long long NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void BM_FireToFirstInstruction(benchmark::State& state) {
  char dir[] = "/tmp/orvane-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string out = std::string(dir) + "/record";
  setenv("ARGV_RECORDER_OUT", out.c_str(), 1);
  CBenchCore b;
  b.Add("x", 0, std::string(ARGV_RECORDER_PATH) + " %NAME%");
  CTriggerMgr* mgr = b.core.Manager(KIND_PROCESS);
  std::vector<double> samples, returned;
  for (auto _ : state) {
    unlink(out.c_str());
    const long long t0 = NowNs();
    mgr->MatchAndFire(0, KIND_PROCESS, kPlaceholders, {L"x"}, 1);
    // MatchAndFire returns once exec has succeeded; the rest is the
    // program's own loading (its dynamic libraries) up to main.
    returned.push_back(double(NowNs() - t0) / 1000.0);
    const auto rec = WaitForRecordedStart(out);
    if (!rec) {
      state.SkipWithError("the command did not start");
      break;
    }
    const double us = double(rec->startNs - t0) / 1000.0;
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  unlink(out.c_str());
  rmdir(dir);
  unsetenv("ARGV_RECORDER_OUT");
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  std::sort(returned.begin(), returned.end());
  state.counters["exec_done_median_us"] = returned[returned.size() / 2];
  state.counters["median_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}
BENCHMARK(BM_FireToFirstInstruction)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Start-up time of the real program, headless and without rules: from
// spawning it until its log holds "Initiation done. Waiting for events.".
#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "tests/support/orvaneprocess.h"

static void BM_StartupToInitiationDone(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    COrvaneTree tree;
    state.ResumeTiming();
    const pid_t pid = tree.Start();
    if (!tree.WaitForLogFast("Initiation done. Waiting for events.", std::chrono::seconds(10))) {
      state.SkipWithError("no start-up");
      break;
    }
    state.PauseTiming();
    kill(pid, SIGTERM);
    tree.WaitExit(pid, std::chrono::seconds(5));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartupToInitiationDone)->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(5)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();

// Start-up time of the real program, headless: from spawning it until its
// log holds "Initiation done. Waiting for events.", without rules, and with
// one signed folder rule (its signature checked by the signer helper).
#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/support/orvaneprocess.h"

static void StartUntilInitiationDone(benchmark::State& state, bool withRule) {
  for (auto _ : state) {
    state.PauseTiming();
    COrvaneTree tree;
    if (withRule) {
      const std::string watched = tree.Root() + "/watched";
      std::filesystem::create_directories(watched);
      std::filesystem::create_directories(tree.UserDir());
      std::ofstream(tree.UserDir() + "/Settings.ini")
          << "[GENERAL]\nFileVersion=2\nShowTrayIcon=0\n[FOLDER]\nFolderName1=\"" << watched
          << "\"\nFilter1=*\nModCommand1=/bin/true\nunused1=0\nOption1=1\nTriggerCount1=1\n";
      if (tree.RunToEnd({"-sign"}) != 0) {
        state.SkipWithError("could not sign");
        break;
      }
    }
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
static void BM_StartupToInitiationDone(benchmark::State& state) { StartUntilInitiationDone(state, false); }
static void BM_StartupWithASignedFolderRule(benchmark::State& state) { StartUntilInitiationDone(state, true); }
BENCHMARK(BM_StartupWithASignedFolderRule)->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_StartupToInitiationDone)->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(5)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();

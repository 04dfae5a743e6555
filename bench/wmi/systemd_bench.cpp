// The systemd provider's costs against our systemd1 mock on a private bus
// with 500 services (one in five running): a Win32_Service snapshot cold
// (every unit's details read), warm (nothing changed: one ListUnits call, every
// instance reused) and with one unit changed by a signal. The mock is a
// Python process, so the cold figure is mostly its time; the warm one is
// what a subscription pays at every poll of an idle machine.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "systemdmock.h"
#include "wmi/providers/provider_systemd.h"

namespace {

constexpr uint32_t kServices = 500;

// Ends (with the bus) when the program exits.
CSystemdMock& Mock() {
  static CSystemdMock mock;
  static const bool ready = mock.Start() && mock.Call("AddServices", "sui", "bench", kServices, int32_t{5});
  if (!ready) abort();
  return mock;
}

void Snapshot(CSystemdProvider& p, benchmark::State& state) {
  std::vector<CWmiObjectRef> out;
  if (!p.Enumerate(L"Win32_Service", out) || out.size() != kServices) state.SkipWithError("snapshot failed");
}

void BM_ServiceSnapshotCold(benchmark::State& state) {
  Mock();
  for (auto _ : state) {
    CSystemdProvider p;
    Snapshot(p, state);
  }
  state.counters["services"] = kServices;
}
BENCHMARK(BM_ServiceSnapshotCold)->Unit(benchmark::kMillisecond);

void BM_ServiceSnapshotWarm(benchmark::State& state) {
  Mock();
  CSystemdProvider p;
  p.SetChangeSignal([] {});  // as under a subscription: unit files listed once
  Snapshot(p, state);
  Snapshot(p, state);
  const int calls = p.CallCount();
  for (auto _ : state) Snapshot(p, state);
  state.counters["calls_per_snapshot"] =
      benchmark::Counter(double(p.CallCount() - calls), benchmark::Counter::kAvgIterations);
  p.SetChangeSignal({});
}
BENCHMARK(BM_ServiceSnapshotWarm)->Unit(benchmark::kMillisecond);

void BM_ServiceSnapshotOneChanged(benchmark::State& state) {
  Mock();
  CSystemdProvider p;
  std::atomic<int> signalled{0};
  const int subscribed = Mock().Calls("Subscribe");
  p.SetChangeSignal([&] { ++signalled; });
  while (Mock().Calls("Subscribe") == subscribed) std::this_thread::yield();
  Snapshot(p, state);
  uint32_t pid = 50000;
  for (auto _ : state) {
    state.PauseTiming();
    const int before = signalled;
    Mock().SetState("bench0000.service", "active", ++pid);
    while (signalled == before) std::this_thread::yield();  // the watcher has marked the unit
    state.ResumeTiming();
    Snapshot(p, state);
  }
  p.SetChangeSignal({});
}
BENCHMARK(BM_ServiceSnapshotOneChanged)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

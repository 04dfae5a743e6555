// The object layer's costs over a /proc with 1,000 extra processes (copies
// of sleep under ten names, started before the benchmarks): a full
// Win32_Process snapshot, cold (every file read), warm (every instance
// reused) and with every stat read again, a key lookup, and one
// process-monitor pass with 10 rules.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/orvanecore.h"
#include "wmi/processmonitor.h"
#include "wmi/providers/provider_proc.h"

namespace {

constexpr int kExtra = 1000;
constexpr int kNames = 10;

struct CExtraProcesses {
  std::string dir;
  std::vector<pid_t> pids;
  std::vector<std::string> names;
  CExtraProcesses() {
    dir = "/tmp/wmi_bench_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    for (int n = 0; n < kNames; ++n) {
      names.push_back("orvbench" + std::to_string(n));
      std::filesystem::copy_file("/bin/sleep", dir + "/" + names.back());
    }
    for (int i = 0; i < kExtra; ++i) {
      std::string exe = dir + "/" + names[size_t(i % kNames)];
      std::string arg = "600";
      char* argv[] = {exe.data(), arg.data(), nullptr};
      pid_t pid = -1;
      if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, nullptr) == 0) pids.push_back(pid);
    }
    usleep(300000);  // past their exec
  }
  ~CExtraProcesses() {
    for (pid_t p : pids) kill(p, SIGKILL);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
    std::filesystem::remove_all(dir);
  }
};

CExtraProcesses& Extra() {
  static CExtraProcesses extra;
  return extra;
}

void BM_ProcSnapshotCold(benchmark::State& state) {
  Extra();
  size_t n = 0;
  for (auto _ : state) {
    CProcProvider provider;
    std::vector<CWmiObjectRef> out;
    provider.Enumerate(L"Win32_Process", out);
    n = out.size();
  }
  state.counters["processes"] = double(n);
}
BENCHMARK(BM_ProcSnapshotCold)->Unit(benchmark::kMillisecond);

void BM_ProcSnapshotWarm(benchmark::State& state) {
  Extra();
  CProcProvider provider;
  std::vector<CWmiObjectRef> out;
  provider.Enumerate(L"Win32_Process", out);
  for (auto _ : state) provider.Enumerate(L"Win32_Process", out);
  state.counters["processes"] = double(out.size());
}
BENCHMARK(BM_ProcSnapshotWarm)->Unit(benchmark::kMillisecond);

// Every stat read again: the poll in which all processes fall due at once
// (the provider spreads them over 5 seconds, so a steady poll costs about
// warm + (this - warm) / 5).
void BM_ProcSnapshotReverifyAll(benchmark::State& state) {
  Extra();
  CProcProvider provider("/proc", 0);
  std::vector<CWmiObjectRef> out;
  provider.Enumerate(L"Win32_Process", out);
  for (auto _ : state) provider.Enumerate(L"Win32_Process", out);
  state.counters["processes"] = double(out.size());
}
BENCHMARK(BM_ProcSnapshotReverifyAll)->Unit(benchmark::kMillisecond);

void BM_ProcLookupByHandle(benchmark::State& state) {
  CExtraProcesses& extra = Extra();
  CProcProvider provider;
  const std::wstring key = std::to_wstring(extra.pids.back());
  CWmiObject o;
  for (auto _ : state) benchmark::DoNotOptimize(provider.Lookup(L"Win32_Process", key, o));
}
BENCHMARK(BM_ProcLookupByHandle)->Unit(benchmark::kMicrosecond);

void BM_MonitorPassTenRules(benchmark::State& state) {
  CExtraProcesses& extra = Extra();
  COrvaneCore core;  // no main window: the reports are dropped
  std::vector<CMonitorRule> rules;
  for (const std::string& name : extra.names) rules.push_back(CMonitorRule{name, 0, 3});
  CProcessMonitor monitor(&core, rules);
  monitor.RunPass();  // the samplers exist from here on
  for (auto _ : state) monitor.RunPass();
  state.counters["sampled"] = double(monitor.SamplerCount());
}
BENCHMARK(BM_MonitorPassTenRules)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// LogInfo throughput: every line is a separate open, lock, append and close.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "log/activitylog.h"
#include "platform/textconv.h"

static void BM_LogInfo(benchmark::State& state) {
  char tmpl[] = "/tmp/orvane-logbench-XXXXXX";
  // mkdtemp fills in the X's in place, so the template must be a writable array.
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/Orvane.log";
  CActivityLog log;
  log.SetPath(Utf8ToWide(path));
  for (auto _ : state) LogInfo(L"Process gedit (4242) was started: /usr/bin/logger \"gedit started\"");
  state.SetItemsProcessed(state.iterations());
  // The log file goes first, because rmdir removes only an empty directory.
  unlink(path.c_str());
  rmdir(dir.c_str());
}
BENCHMARK(BM_LogInfo)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

// What the folder watcher remembers per watched file so that a rescan after
// a queue overflow can tell what changed: bytes per name for typical and
// long file names, and the cost of comparing a directory with a rescan.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "folders/knownnames.h"

namespace {

std::vector<CDirStamp> Listing(int files, size_t nameLength) {
  std::vector<CDirStamp> names;
  for (int i = 0; i < files; ++i) {
    std::string name = "report-" + std::to_string(i);
    name.resize(std::max(nameLength, name.size()), 'x');
    names.push_back({name + ".txt", false, static_cast<uint64_t>(i) * 7919 + 1});
  }
  return names;
}

void BM_KnownNamesMemory(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const std::vector<CDirStamp> listing = Listing(files, static_cast<size_t>(state.range(1)));
  size_t bytes = 0;
  for (auto _ : state) {
    CKnownNames known;
    for (const CDirStamp& n : listing) known.Set(n.name, n.stamp, n.isDir, false);
    bytes = known.MemoryBytes();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes_per_file"] = static_cast<double>(bytes) / files;
}
BENCHMARK(BM_KnownNamesMemory)->Args({10000, 8})->Args({10000, 40})->Unit(benchmark::kMillisecond);

void BM_KnownNamesRescan(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  std::vector<CDirStamp> listing = Listing(files, 8);
  CKnownNames known;
  for (const CDirStamp& n : listing) known.Set(n.name, n.stamp, n.isDir, true);
  // A tenth of the files changed, a tenth gone, as many new.
  for (int i = 0; i < files / 10; ++i) listing[static_cast<size_t>(i)].stamp += 1;
  listing.resize(listing.size() - static_cast<size_t>(files / 10));
  for (int i = 0; i < files / 10; ++i) listing.push_back({"fresh-" + std::to_string(i), false, 5});
  for (auto _ : state) {
    CKnownNames copy = known;
    benchmark::DoNotOptimize(copy.Resync(listing));
  }
  state.SetItemsProcessed(state.iterations() * files);
}
BENCHMARK(BM_KnownNamesRescan)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();

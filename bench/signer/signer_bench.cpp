// Signing and verifying a settings file of 10,000 rules (about 1.6 MB): the
// cost of every save and of every start-up check.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "settings/settingssigner.h"

namespace {

constexpr int kRules = 10000;

// A temporary tree with a key container and one generated settings file, shared by both
// benchmarks.
struct CBenchTree {
  CBenchTree() {
    char tmpl[] = "/tmp/signer_bench.XXXXXX";
    root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/all/Orvane");
    std::filesystem::create_directories(root + "/user/Orvane");
    CSignerLocation where{root + "/user/Orvane", root + "/all/Orvane", true};
    // The container is made through a signer of its own; the member was default-constructed before
    // the directories existed, so it is pointed at them afterwards with Reopen.
    CSettingsSigner creator(where);
    creator.CreateContainer();
    signer.Reopen(where);
    ini = root + "/user/Orvane/Settings.ini";
    std::ofstream out(ini, std::ios::binary);
    out << "[GENERAL]\r\nFileVersion=2\r\n[PROCESS]\r\n";
    // Ample: the longest entry, for rule 10000, takes 170 characters.
    char line[512];
    for (int n = 1; n <= kRules; ++n) {
      // The format uses n eight times, so a key added here needs another argument. A doubled %%
      // comes out as one sign, which leaves %NAME% and %PID% in the file.
      std::snprintf(line, sizeof line,
                    "Name%d=\"worker-%05d.bin\"\r\nEnterCommand%d=/usr/local/bin/notify-admin --rule %d \"%%NAME%%\" "
                    "\"%%PID%%\"\r\nunused%d=\r\nOption%d=1\r\nType%d=1\r\nTriggerCount%d=1\r\n",
                    n, n, n, n, n, n, n, n);
      out << line;
    }
    // Closing flushes the stream; measured earlier, the size could miss the buffered tail.
    out.close();
    size = std::filesystem::file_size(ini);
  }
  ~CBenchTree() { std::filesystem::remove_all(root); }

  std::string root, ini;
  size_t size = 0;
  CSettingsSigner signer;
};

CBenchTree& Tree() {
  // Built when a benchmark first asks for it and destroyed at program exit, which removes the
  // directory.
  static CBenchTree tree;
  return tree;
}

void BM_SignSettingsFile(benchmark::State& state) {
  CBenchTree& t = Tree();
  for (auto _ : state)
    if (t.signer.SignFile(t.ini, t.ini + ".sig") != SIGN_OK) state.SkipWithError("sign failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size));
  state.counters["file_bytes"] = double(t.size);
}

void BM_VerifySettingsFile(benchmark::State& state) {
  CBenchTree& t = Tree();
  // Signs once before timing starts, so verification also works when the signing benchmark is
  // filtered out.
  if (t.signer.SignFile(t.ini, t.ini + ".sig") != SIGN_OK) state.SkipWithError("sign failed");
  for (auto _ : state)
    if (t.signer.VerifyFile(t.ini, t.ini + ".sig") != SIGN_OK) state.SkipWithError("verify failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size));
}

BENCHMARK(BM_SignSettingsFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifySettingsFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

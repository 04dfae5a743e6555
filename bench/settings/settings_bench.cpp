// Loading and saving 10,000 rules of all kinds from and to both settings
// files, through the real files (the save includes its fsync and rename, and
// the signatures of both files).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "engine/orvanecore.h"
#include "platform/textconv.h"
#include "settings/inifile.h"

namespace {

constexpr int kRules = 10000;

// Sets up a complete settings tree under /tmp and saves the rules once, so both files exist before
// a benchmark starts its loop. It is built outside the timed loops.
class CBenchCore : public COrvaneCore {
 public:
  CBenchCore() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/orvane-bench-XXXXXX";
    m_root = mkdtemp(tmpl);
    mkdir((m_root + "/user").c_str(), 0700);
    mkdir((m_root + "/all").c_str(), 0755);
    SetSettingsDirs(Utf8ToWide(m_root + "/user"), Utf8ToWide(m_root + "/all"));
    m_bIsAdmin = true;
    // An administrator's first start: the machine key container, then both signers.
    OpenSigner();
    // The result of the first OpenSigner is dropped; what counts is that the container was created
    // and the signer then opened.
    m_bSignerOpen = m_signer.CreateContainer() == SIGN_OK && OpenSigner();
    // Half of the rules in each file, spread over the six kinds.
    for (int i = 0; i < kRules; ++i) {
      auto r = std::make_unique<CTriggerRule>();
      r->m_nKind = i % kKindCount;
      // Changes after each round of kinds. With six kinds, rules 0 to 5 go to the user's file, 6
      // to 11 to the shared one; rule 7 has kind 1 and is shared. The 10,000 rules split into 5002
      // and 4998.
      r->m_bAllUsers = (i / kKindCount) % 2;
      const std::string n = std::to_string(i);
      r->m_strField[0] = r->m_nKind == KIND_FOLDER ? "/srv/share/incoming/" + n : "object-name-" + n;
      if (r->m_nKind == KIND_FOLDER) r->m_strField[1] = "*.txt;*.log";
      if (r->m_nKind == KIND_EVENTLOG) {
        r->m_strField[1] = "sshd";
        r->m_strField[3] = "Failed password for .*";
      }
      r->m_strCommand = "/usr/local/bin/handle-event --rule " + n + " %NAME% %PID%";
      r->m_nOption = 0x1000;
      r->m_nTriggerCount = 1;
      m_rules.push_back(std::move(r));
    }
    // A constructor can't return a failure, so the result is kept for Ready.
    m_bSaved = ApplySettings(true);
  }
  bool Ready() const { return m_bSignerOpen && m_bSaved; }
  bool SignerOpen() const { return m_bSignerOpen; }
  ~CBenchCore() override { std::system(("rm -rf '" + m_root + "'").c_str()); }

 private:
  std::string m_root;
  bool m_bSignerOpen = false, m_bSaved = false;
};

void BM_LoadSettings(benchmark::State& state) {
  CBenchCore core;
  for (auto _ : state) {
    core.LoadSettings();
    benchmark::DoNotOptimize(core.m_rules.size());
  }
  // Checked after the last pass, so a load that lost rules or piled them onto the earlier ones
  // would show. The expected total is 10002.
  if (core.m_rules.size() != kRules + 2) state.SkipWithError("not every rule was loaded");
  state.counters["rules"] = double(core.m_rules.size());
}
BENCHMARK(BM_LoadSettings)->Unit(benchmark::kMillisecond);

void BM_SaveSettings(benchmark::State& state) {
  CBenchCore core;
  if (!core.Ready()) {
    state.SkipWithError(core.SignerOpen() ? "the first save failed" : "no signer");
    return;
  }
  core.LoadSettings();
  bool saved = true;
  // The call stands left of && so that a save is made in each pass, even after one has failed.
  for (auto _ : state) saved = core.ApplySettings(true) && saved;
  if (!saved) state.SkipWithError("a save or its signature failed");
  state.counters["rules"] = double(core.m_rules.size());
}
BENCHMARK(BM_SaveSettings)->Unit(benchmark::kMillisecond);

// Reads the user's file alone, about half of the rules, and without turning them into rule
// objects.
void BM_ParseSettingsFile(benchmark::State& state) {
  CBenchCore core;
  const std::string path = WideToUtf8(core.m_userIni);
  for (auto _ : state) {
    CIniFile ini(path);
    benchmark::DoNotOptimize(ini.GetInt("FileVersion", 1, "GENERAL"));
  }
}
BENCHMARK(BM_ParseSettingsFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The event-log kind's cost per journal entry: the entry's fields turned
// into a `win32_NTLogEvent` instance, its 15 values and MatchAndFire over
// 100 event-log rules (sources, types and message expressions as the page
// saves them); a few entries in a hundred match a rule, whose command is
// empty (counted and reported, nothing started). Argument 0: a quarter of
// the rules hold only a message expression, so every entry meets 25
// expressions; 1: those rules name a source too, which is compared first.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/orvanecore.h"
#include "wmi/eventlogmgr.h"
#include "wmi/providers/provider_journal_translate.h"

namespace {

std::string Numbered(const char* format, int i) {
  char buf[96];
  snprintf(buf, sizeof buf, format, i);
  return buf;
}

void BM_JournalEntryToInstanceMatched100Rules(benchmark::State& state) {
  COrvaneCore core;
  core.m_managers[KIND_EVENTLOG] = std::make_unique<CEventLogMgr>(&core, nullptr);
  for (int i = 0; i < 100; ++i) {
    auto rule = std::make_unique<CTriggerRule>();
    rule->m_nKind = KIND_EVENTLOG;
    rule->m_nOption = 0x8000;
    switch (i % 4) {
      case 0: rule->m_strField[1] = Numbered("svc%d", i); break;
      case 1: rule->m_strField[1] = Numbered("svc%d", i), rule->m_strField[2] = "error"; break;
      case 2:
        if (state.range(0)) rule->m_strField[1] = Numbered("svc%d", i);
        rule->m_strField[3] = Numbered("^disk [0-9]+ full on svc%d$", i);
        break;
      case 3: rule->m_strField[0] = "Security", rule->m_strField[3] = Numbered("user%d", i); break;
    }
    core.m_rules.push_back(std::move(rule));
  }
  core.m_nRuleCount[KIND_EVENTLOG] = 100;
  std::vector<CJournalEntry> entries;
  for (int i = 0; i < 1000; ++i) {
    CJournalEntry e;
    e.realtimeUsec = 1797613868749981ull + uint64_t(i);
    e.AddDatum(Numbered("MESSAGE=disk %d full on svc", i) + std::to_string(i % 1000));
    e.AddDatum(Numbered("PRIORITY=%d", i % 8));
    e.AddDatum(Numbered("SYSLOG_FACILITY=%d", i % 5 == 0 ? 10 : 1));
    e.AddDatum(Numbered("SYSLOG_IDENTIFIER=svc%d", i % 1000));
    e.AddDatum("_HOSTNAME=vm");
    e.AddDatum("_UID=0");
    e.AddDatum("_PID=4242");
    e.AddDatum("_COMM=svc");
    e.AddDatum("_TRANSPORT=journal");
    entries.push_back(std::move(e));
  }
  CTriggerMgr* mgr = core.Manager(KIND_EVENTLOG);
  const CUserNameLookup user = [](uint32_t) { return std::wstring(L"root"); };
  size_t i = 0, fired = 0;
  int32_t record = 0;
  for (auto _ : state) {
    CWmiObject instance = NtLogEventFromEntry(entries[i], ++record, user);
    fired += mgr->ChangeHandler(0, &instance);
    i = (i + 1) % entries.size();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["fired_share"] = double(fired) / double(state.iterations());
}
BENCHMARK(BM_JournalEntryToInstanceMatched100Rules)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

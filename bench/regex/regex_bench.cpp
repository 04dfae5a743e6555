// Match-string throughput beside std::regex (ECMAScript | icase) on one
// corpus of 200-byte log lines, and the time a pathological pattern takes
// to reach the step budget. Prints a table of lines per second and the
// ratio at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "engine/matchpattern.h"

namespace {

struct SPattern {
  const char* dialect;
  const char* ecma;
};

const SPattern kPatterns[] = {
    {"^note", "^note"},
    {"\\d+", "\\d+"},
    {"error.*disk", "error.*disk"},
    {"(ab)|(cd)", "(ab)|(cd)"},
    {"[A-C]x", "[A-C]x"},
    {"\\q", "\"[^\"]*\""},
    {"pad$", "pad$"},
    {"{\\w}=\\0", "([a-z]+)=\\1"},
};

// 2000 lines of exactly 200 bytes, the same on every run.
const std::vector<std::string>& Corpus() {
  static const std::vector<std::string> lines = [] {
    const char* const heads[] = {"note: ",          "Note: service started ", "kernel: ",
                                 "error writing ",  "sshd[812]: accepted ",   "cron: job ",
                                 "systemd: unit ",  "usb 1-2: new device "};
    const char* const words[] = {"disk",  "sda1",  "notepad", "value=value", "\"report.txt\"", "0x1f",
                                 "ab",    "cd",    "Bx",      "retry",       "'single'",      "user=alice",
                                 "12345", "queue", "timeout", "pad",         "link",          "up"};
    std::vector<std::string> out;
    uint32_t seed = 12345;
    auto next = [&] {
      seed = seed * 1103515245u + 12345u;
      return seed >> 16;
    };
    for (int i = 0; i < 2000; ++i) {
      std::string line = heads[next() % 8];
      while (line.size() < 200) {
        line += words[next() % 18];
        line += ' ';
      }
      line.resize(200);
      if (i % 7 == 0) line.replace(197, 3, "pad");
      out.push_back(std::move(line));
    }
    return out;
  }();
  return lines;
}

void OrvaneMatch(benchmark::State& state, const SPattern& pat) {
  CMatchPattern p;
  p.Parse(pat.dialect, false);
  CMatchContext ctx(256);
  int64_t hits = 0;
  for (auto _ : state)
    for (const std::string& line : Corpus()) hits += p.Match(line, ctx);
  state.SetItemsProcessed(state.iterations() * int64_t(Corpus().size()));
  state.counters["hits/pass"] = double(hits) / double(state.iterations());
}

void OrvaneParseAndMatch(benchmark::State& state, const SPattern& pat) {
  int64_t hits = 0;
  for (auto _ : state)
    for (const std::string& line : Corpus()) {
      // As the callers do: one pattern and one context per comparison.
      CMatchPattern p;
      p.Parse(pat.dialect, false);
      CMatchContext ctx(256);
      hits += p.Match(line, ctx);
    }
  state.SetItemsProcessed(state.iterations() * int64_t(Corpus().size()));
  state.counters["hits/pass"] = double(hits) / double(state.iterations());
}

void StdMatch(benchmark::State& state, const SPattern& pat) {
  const std::regex re(pat.ecma, std::regex::ECMAScript | std::regex::icase);
  int64_t hits = 0;
  for (auto _ : state)
    for (const std::string& line : Corpus()) hits += std::regex_search(line, re);
  state.SetItemsProcessed(state.iterations() * int64_t(Corpus().size()));
  state.counters["hits/pass"] = double(hits) / double(state.iterations());
}

// Exponential and polynomial backtracking; both end at the step budget.
struct SPathological {
  const char* name;
  const char* pattern;
  std::string text;
};
const SPathological kPathological[] = {
    {"(a+)+b x40", "(a+)+b", std::string(40, 'a')},
    {"a*a*a*a*a*a*c x200", "a*a*a*a*a*a*c", std::string(200, 'a')},
};

void Pathological(benchmark::State& state, const SPathological& c) {
  CMatchPattern p;
  p.Parse(c.pattern, false);
  CMatchContext ctx(256);
  bool hit = false;
  for (auto _ : state) hit = p.Match(c.text, ctx);
  state.counters["matched"] = hit;
  state.counters["budget_spent"] = ctx.BudgetExhausted();
}

// std::regex on the exponential case, at sizes it can still finish.
void StdPathological(benchmark::State& state) {
  const std::regex re("(a+)+b", std::regex::ECMAScript | std::regex::icase);
  const std::string text(size_t(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(std::regex_search(text, re));
}

class CRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) m_rate[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    std::printf("\n%-14s %16s %16s %8s %18s\n", "pattern", "orvane lines/s", "std::regex /s", "ratio",
                "orvane parse+match");
    for (const SPattern& p : kPatterns) {
      const double mine = Rate(std::string("orvane/match/") + p.dialect);
      const double theirs = Rate(std::string("std/match/") + p.dialect);
      const double both = Rate(std::string("orvane/parse+match/") + p.dialect);
      std::printf("%-14s %16.0f %16.0f %7.2fx %18.0f\n", p.dialect, mine, theirs, theirs > 0 ? mine / theirs : 0,
                  both);
    }
  }

 private:
  double Rate(const std::string& name) const {
    auto it = m_rate.find(name);
    return it == m_rate.end() ? 0 : it->second;
  }
  std::map<std::string, double> m_rate;
};

}  // namespace

int main(int argc, char** argv) {
  for (const SPattern& p : kPatterns) {
    benchmark::RegisterBenchmark((std::string("orvane/match/") + p.dialect).c_str(), OrvaneMatch, p)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("std/match/") + p.dialect).c_str(), StdMatch, p)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("orvane/parse+match/") + p.dialect).c_str(), OrvaneParseAndMatch, p)
        ->Unit(benchmark::kMicrosecond);
  }
  for (const SPathological& c : kPathological)
    benchmark::RegisterBenchmark((std::string("orvane/pathological/") + c.name).c_str(), Pathological, c)
        ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("std/pathological/(a+)+b", StdPathological)
      ->Arg(16)
      ->Arg(20)
      ->Arg(22)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  CRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

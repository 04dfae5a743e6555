// Match-string throughput beside std::regex (ECMAScript | icase) and, when
// built with it, PCRE2 (caseless; its interpreter and its JIT) on one
// corpus of 200-byte log lines, and the time a pathological pattern takes
// to reach the step budget. Prints a table of lines per second and the
// ratios at the end; every engine must count the same hits per pass.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/matchpattern.h"

#if ORVANE_HAVE_PCRE2
// Must come before the include: it makes the unsuffixed pcre2_ names stand for the 8-bit library,
// which fits the bytes of std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif

namespace {

// One search written twice. The dialect text also ends the benchmark's name and serves as the key
// when the ratios are printed, so it has to differ from row to row; ecma goes to both std::regex
// and PCRE2.
struct SPattern {
  const char* dialect;
  const char* ecma;
};

// A row is comparable only if both spellings hit the same lines. Group references differ: \0 on
// the left is the first group, which ECMAScript calls \1.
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
  // Built on the first call and kept, so the engines all read the very same strings.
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
      // Unsigned arithmetic wraps modulo 2^32, which keeps the sequence equal on every machine.
      // The upper half is used because the low bits of such a generator repeat quickly. From 12345
      // the first step gives 3554416254, shifted 54236, and 54236 % 8 = 4 picks the sshd head.
      seed = seed * 1103515245u + 12345u;
      return seed >> 16;
    };
    for (int i = 0; i < 2000; ++i) {
      std::string line = heads[next() % 8];
      // The loop may overshoot by part of a word; the resize below cuts the line back to exactly
      // 200, possibly in the middle of a word.
      while (line.size() < 200) {
        line += words[next() % 18];
        line += ' ';
      }
      line.resize(200);
      // Done after the resize, so the three letters are the very end of the line. It guarantees
      // `pad$` at least 286 hits (i = 0, 7, ... 1995); other lines may end that way by chance.
      if (i % 7 == 0) line.replace(197, 3, "pad");
      out.push_back(std::move(line));
    }
    return out;
  }();
  return lines;
}

// Pattern and context are set up once, outside the timed loop, so this measures matching alone.
void OrvaneMatch(benchmark::State& state, const SPattern& pat) {
  CMatchPattern p;
  p.Parse(pat.dialect, false);
  CMatchContext ctx(256);
  int64_t hits = 0;
  for (auto _ : state)
    for (const std::string& line : Corpus()) hits += p.Match(line, ctx);
  state.SetItemsProcessed(state.iterations() * int64_t(Corpus().size()));
  // The corpus is the same in each pass, so the quotient is the hit count of one pass whatever the
  // number of iterations, and can be compared between engines.
  state.counters["hits/pass"] = double(hits) / double(state.iterations());
}

// Has the same loop as OrvaneMatch but pays for parsing and a new context on every line; the gap
// between the two rates is the set-up cost.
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
  // Compiled outside the loop. icase is needed for equal hit counts: `^note` has to find the lines
  // that begin with "Note:" too.
  const std::regex re(pat.ecma, std::regex::ECMAScript | std::regex::icase);
  int64_t hits = 0;
  for (auto _ : state)
    for (const std::string& line : Corpus()) hits += std::regex_search(line, re);
  state.SetItemsProcessed(state.iterations() * int64_t(Corpus().size()));
  state.counters["hits/pass"] = double(hits) / double(state.iterations());
}

#if ORVANE_HAVE_PCRE2
// One loop serves both PCRE2 variants: pcre2_match runs the JIT code by itself once
// pcre2_jit_compile has succeeded, and interprets the pattern otherwise.
void PcreMatch(benchmark::State& state, const SPattern& pat, bool jit) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> re(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pat.ecma), PCRE2_ZERO_TERMINATED, PCRE2_CASELESS, &error,
                    &offset, nullptr),
      &pcre2_code_free);
  // The null test comes first, so the JIT step never sees a pattern that failed to compile.
  if (!re || (jit && pcre2_jit_compile(re.get(), PCRE2_JIT_COMPLETE) != 0)) {
    state.SkipWithError("pcre2 could not compile the pattern");
    return;
  }
  // Sized from the pattern, so there is room for each of its groups. Declared after re, it is
  // freed before it.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(re.get(), nullptr), &pcre2_match_data_free);
  int64_t hits = 0;
  // pcre2_match returns a negative number for no match or an error, so the comparison adds 1 for a
  // hit and 0 otherwise.
  for (auto _ : state)
    for (const std::string& line : Corpus())
      hits += pcre2_match(re.get(), reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0, data.get(),
                          nullptr) >= 0;
  state.SetItemsProcessed(state.iterations() * int64_t(Corpus().size()));
  state.counters["hits/pass"] = double(hits) / double(state.iterations());
}
#endif

// Exponential and polynomial backtracking; both end at the step budget.
struct SPathological {
  const char* name;
  const char* pattern;
  std::string text;
};
// The texts lack the closing b or c, so no match exists and a backtracking matcher tries every
// split. Forty letters can be divided among the rounds of (a+)+ in 2^39 ways from the first
// position alone; six a* in a row grow with about the sixth power of the length.
const SPathological kPathological[] = {
    {"(a+)+b x40", "(a+)+b", std::string(40, 'a')},
    {"a*a*a*a*a*a*c x200", "a*a*a*a*a*a*c", std::string(200, 'a')},
};

void Pathological(benchmark::State& state, const SPathological& c) {
  CMatchPattern p;
  p.Parse(c.pattern, false);
  CMatchContext ctx(256);
  bool hit = false;
  // Each pass repeats the same comparison in the same context, and the two counters below describe
  // the last one.
  for (auto _ : state) hit = p.Match(c.text, ctx);
  state.counters["matched"] = hit;
  state.counters["budget_spent"] = ctx.BudgetExhausted();
}

// std::regex on the exponential case, at sizes it can still finish.
void StdPathological(benchmark::State& state) {
  // Each further letter roughly doubles the work, so the step from 16 to 22 letters costs about 64
  // times as much.
  const std::regex re("(a+)+b", std::regex::ECMAScript | std::regex::icase);
  const std::string text(size_t(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(std::regex_search(text, re));
}

// Keeps the usual console output and notes the rates as they pass through, for the table printed
// after the run.
class CRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // The library derives this counter from SetItemsProcessed. The pathological benchmarks don't
      // call that, so they leave no entry here.
      auto it = r.counters.find("items_per_second");
      // The key equals the registered name only while the registration adds nothing to it: Arg,
      // Iterations or Repetitions would append a suffix, and Rate would no longer find the entry.
      if (it != r.counters.end()) m_rate[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    std::printf("\n%-12s %14s %14s %8s %14s %14s %8s %14s\n", "pattern", "orvane /s", "std::regex /s",
                "vs std", "pcre2 /s", "pcre2-jit /s", "vs jit", "parse+match /s");
    // A missing rate is 0, and the ratio is then shown as 0.00x instead of dividing by it. Rates
    // of 300000 and 100000 give 3.00x.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    for (const SPattern& p : kPatterns) {
      // These prefixes must stay equal to the ones main registers.
      const double mine = Rate(std::string("orvane/match/") + p.dialect);
      // The variable may be called std: a name in front of :: is looked up among namespaces and
      // types, so std::string below still works.
      const double std = Rate(std::string("std/match/") + p.dialect);
      const double pcre = Rate(std::string("pcre2/match/") + p.dialect);
      const double jit = Rate(std::string("pcre2-jit/match/") + p.dialect);
      const double both = Rate(std::string("orvane/parse+match/") + p.dialect);
      std::printf("%-12s %14.0f %14.0f %7.2fx %14.0f %14.0f %7.2fx %14.0f\n", p.dialect, mine, std,
                  ratio(mine, std), pcre, jit, ratio(mine, jit), both);
    }
  }

 private:
  double Rate(const std::string& name) const {
    auto it = m_rate.find(name);
    // Covers benchmarks that a filter left out and the PCRE2 columns in a build without it.
    return it == m_rate.end() ? 0 : it->second;
  }
  std::map<std::string, double> m_rate;
};

}  // namespace

int main(int argc, char** argv) {
  for (const SPattern& p : kPatterns) {
    // The extra argument is copied into the registered benchmark and handed to the function on
    // each call.
    benchmark::RegisterBenchmark((std::string("orvane/match/") + p.dialect).c_str(), OrvaneMatch, p)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("std/match/") + p.dialect).c_str(), StdMatch, p)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("orvane/parse+match/") + p.dialect).c_str(), OrvaneParseAndMatch, p)
        ->Unit(benchmark::kMicrosecond);
#if ORVANE_HAVE_PCRE2
    benchmark::RegisterBenchmark((std::string("pcre2/match/") + p.dialect).c_str(), PcreMatch, p, false)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("pcre2-jit/match/") + p.dialect).c_str(), PcreMatch, p, true)
        ->Unit(benchmark::kMicrosecond);
#endif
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
  // The reporter is filled during this call, so the ratios can only be printed after it.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

// The plugin toolkit's hot paths next to bare baselines from the C library:
//   number text          FormatNumber            vs snprintf("%.17g")
//   threshold text       NewThreshold            vs strtod of the same numbers
//   performance data     PrintPerformanceData    vs joining the same entry texts
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "verdict/PerformanceData.h"
#include "verdict/Threshold.h"

namespace {

// Feeds the toolkit and its baselines matching inputs, prepared before the timed loops. The number
// and threshold cases cycle through small tables, one item per iteration, while the performance
// data cases handle all 100,000 entries in every iteration, so their times are per full output.
// Those entries are registered once and stay in the state that PrintPerformanceData reads without
// arguments.
std::vector<double> sampleValues() {
  // The fixed seed gives both number cases the same values.
  std::mt19937_64 rng(1);
  std::vector<double> v;
  std::uniform_real_distribution<double> small(0, 1000);
  // Spreads over many magnitudes: three deviations either way reach from e^-60 to e^60, about
  // 1e-26 to 1e26.
  std::lognormal_distribution<double> wide(0, 20);
  for (int i = 0; i < 4096; ++i) v.push_back(i % 2 ? small(rng) : wide(rng));
  return v;
}

void BM_FormatNumber(benchmark::State& state) {
  const auto values = sampleValues();
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index, 4096 becoming 0, and works only while the table size is a power of
    // two and equals the mask plus one.
    benchmark::DoNotOptimize(verdict::FormatNumber(values[i++ & 4095]));
  }
}
BENCHMARK(BM_FormatNumber);

void BM_FormatNumber_Baseline_snprintf(benchmark::State& state) {
  const auto values = sampleValues();
  size_t i = 0;
  char buf[64];
  for (auto _ : state) {
    int n = std::snprintf(buf, sizeof buf, "%.17g", values[i++ & 4095]);
    benchmark::DoNotOptimize(std::string(buf, static_cast<size_t>(n)));
  }
}
BENCHMARK(BM_FormatNumber_Baseline_snprintf);

const std::vector<std::string> kThresholds = {"10", "10:", "~:10", "@10:20", "-5.5:5.25", "0.9:"};
// Runs parallel to kThresholds: entry 3 holds "10" and "20" for "@10:20". A change to one table
// needs the same change in the other.
const std::vector<std::vector<std::string>> kNumbers = {{"10"},       {"10"},           {"10"},
                                                        {"10", "20"}, {"-5.5", "5.25"}, {"0.9"}};

void BM_NewThreshold(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(verdict::NewThreshold(kThresholds[i++ % kThresholds.size()]));
  }
}
BENCHMARK(BM_NewThreshold);

void BM_NewThreshold_Baseline_strtod(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    for (const std::string& n : kNumbers[i++ % kNumbers.size()]) {
      benchmark::DoNotOptimize(std::strtod(n.c_str(), nullptr));
    }
  }
}
BENCHMARK(BM_NewThreshold_Baseline_strtod);

constexpr int kEntries = 100000;

void BM_PrintPerformanceData(benchmark::State& state) {
  // The framework may call this function several times to settle the iteration count; the static
  // keeps the entries from being registered again.
  static bool registered = [] {
    auto warn = verdict::NewThreshold("10").first;
    for (int i = 0; i < kEntries; ++i) {
      verdict::NewPerformanceData("{instance=\"host" + std::to_string(i) + ":9100\"}", i * 0.25)
          .Warn(warn);
    }
    return true;
  }();
  benchmark::DoNotOptimize(registered);
  for (auto _ : state) benchmark::DoNotOptimize(verdict::PrintPerformanceData());
}
BENCHMARK(BM_PrintPerformanceData)->Unit(benchmark::kMillisecond);

void BM_PrintPerformanceData_Baseline_join(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int i = 0; i < kEntries; ++i) {
    char buf[128];
    // For i = 3 this gives '{instance="host3:9100"}'=0.75;10;;; and the timed loop then only
    // copies finished text.
    int n = std::snprintf(buf, sizeof buf, "'{instance=\"host%d:9100\"}'=%.17g;10;;;", i, i * 0.25);
    texts.emplace_back(buf, static_cast<size_t>(n));
  }
  for (auto _ : state) {
    std::string out;
    for (const std::string& t : texts) {
      out += t;
      out += ' ';
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PrintPerformanceData_Baseline_join)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// What the plugin's largest answers cost before any judging: the 100,000-sample vector answer
// of run-skyprobe.sh decoded from memory by the plugin's plain-vector reader, next to the
// general decoder (simdjson on-demand) reaching the same values; and the kernel's cost of
// fresh memory of the size of the performance data that the plugin prints for that answer,
// next to writing the same bytes into memory already in use.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstring>
#include <string>

#include "skyprobe/helper/model.h"
#include "skyprobe/helper/plainVector.h"
#include "skyprobe/helper/response.h"
#include "vector_answer.h"

namespace {

using skyprobe::helper::LabelSet;
using skyprobe::helper::SamplePair;

constexpr long kSamples = 100000;
// The performance data printed for that answer, in bytes.
constexpr size_t kOutputBytes = 17418008;

struct counter : skyprobe::helper::ResultVisitor {
  size_t samples = 0, labelBytes = 0;
  double sum = 0;
  void Restart() override { *this = counter{}; }
  void Scalar(const SamplePair&) override {}
  void VectorSample(LabelSet metric, const SamplePair& point) override {
    ++samples;
    for (const auto& l : metric) labelBytes += l.first.size() + l.second.size();
    sum += point.value;
  }
  void MatrixSeries(LabelSet, std::span<const SamplePair>) override {}
};

const std::string& body() {
  static const std::string b = [] {
    std::string s = VectorAnswerBody(kSamples, "1797367042.665");
    s.reserve(s.size() + skyprobe::helper::kBodyPadding);
    return s;
  }();
  return b;
}

// Every sample reached the visitor (an answer decoded in part would measure nothing).
void finish(benchmark::State& state, const counter& c) {
  if (c.samples != static_cast<size_t>(kSamples)) state.SkipWithError("samples missing");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}

void BM_DecodeVector(benchmark::State& state) {
  counter c;
  for (auto _ : state) {
    c = counter{};
    if (!skyprobe::helper::DecodePlainVector(body(), c)) state.SkipWithError("not taken");
    benchmark::DoNotOptimize(c.sum);
  }
  finish(state, c);
}
BENCHMARK(BM_DecodeVector)->Unit(benchmark::kMillisecond);

void BM_DecodeVector_Baseline_Simdjson(benchmark::State& state) {
  counter c;
  for (auto _ : state) {
    c = counter{};
    skyprobe::helper::ValueType type;
    if (skyprobe::helper::DecodeQueryAnswerInFull(200, body(), &type, c)) {
      state.SkipWithError("decoding failed");
    }
    benchmark::DoNotOptimize(c.sum);
  }
  finish(state, c);
}
BENCHMARK(BM_DecodeVector_Baseline_Simdjson)->Unit(benchmark::kMillisecond);

// Fresh anonymous memory, written once: every page is zeroed by the kernel on first touch.
void BM_FreshOutputMemory(benchmark::State& state) {
  for (auto _ : state) {
    void* p =
        ::mmap(nullptr, kOutputBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      break;
    }
    std::memset(p, 'x', kOutputBytes);
    benchmark::ClobberMemory();
    ::munmap(p, kOutputBytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(BM_FreshOutputMemory)->Unit(benchmark::kMillisecond);

void BM_FreshOutputMemory_Baseline_Reused(benchmark::State& state) {
  std::string room(kOutputBytes, '\0');
  for (auto _ : state) {
    std::memset(room.data(), 'x', kOutputBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOutputBytes));
}
BENCHMARK(BM_FreshOutputMemory_Baseline_Reused)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Blocks per second of every 8x8 transform.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

#include "corvane/dct.h"

namespace {

using Block = std::array<short, 64>;
constexpr int kBlocks = 512;

// Residual-like samples for the forward transforms.
const std::vector<Block>& samples() {
  static const std::vector<Block> blocks = [] {
    std::mt19937 g(1);
    std::uniform_int_distribution<int> d(-128, 127);
    std::vector<Block> v(kBlocks);
    for (Block& b : v)
      for (short& s : b) s = static_cast<short>(d(g));
    return v;
  }();
  return blocks;
}

// Coefficients as a decoder sees them: a DC term and a few low AC terms.
const std::vector<Block>& coefficients() {
  static const std::vector<Block> blocks = [] {
    std::mt19937 g(2);
    std::uniform_int_distribution<int> d(-200, 200), pos(0, 20), n(1, 8);
    std::vector<Block> v(kBlocks);
    for (Block& b : v) {
      b.fill(0);
      b[0] = static_cast<short>(8 * (d(g) / 2 + 100));
      for (int k = n(g); k > 0; --k) b[pos(g)] = static_cast<short>(d(g));
    }
    return v;
  }();
  return blocks;
}

template <void (*Fn)(short*, short*)>
void forward(benchmark::State& state) {
  std::vector<Block> in = samples();
  Block out;
  for (auto _ : state) {
    for (Block& b : in) {
      Fn(b.data(), out.data());
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
}

void forwardInPlace(benchmark::State& state) {
  const std::vector<Block>& in = samples();
  Block work;
  for (auto _ : state) {
    for (const Block& b : in) {
      work = b;
      Dct_MMX(work.data(), work.data());
      benchmark::DoNotOptimize(work);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
}

template <void (*Fn)(short*, short*, int)>
void inverse(benchmark::State& state) {
  std::vector<Block> in = coefficients();
  Block out;
  for (auto _ : state) {
    for (Block& b : in) {
      Fn(b.data(), out.data(), 0);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
}

void inverseSimd(benchmark::State& state) {
  std::vector<Block> in = coefficients();
  Block out;
  for (auto _ : state) {
    for (Block& b : in) {
      IDct_SIMD(b.data(), out.data());
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
}

void inversePlain(benchmark::State& state) {
  const std::vector<Block>& in = coefficients();
  int out[64];
  for (auto _ : state) {
    for (const Block& b : in) {
      corvane::inverseDctPlain(b.data(), out);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
}

void forwardPlain(benchmark::State& state) {
  const std::vector<Block>& in = samples();
  int out[64];
  for (auto _ : state) {
    for (const Block& b : in) {
      corvane::forwardDctPlain(b.data(), out);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
}

}  // namespace

BENCHMARK(forward<DctM4>)->Name("DctM4");
BENCHMARK(forward<Dct>)->Name("Dct");
BENCHMARK(forward<Dct_MMX>)->Name("Dct_MMX");
BENCHMARK(forwardInPlace)->Name("Dct_MMX/in-place");
BENCHMARK(forward<Dct_SIMD>)->Name("Dct_SIMD");
BENCHMARK(forwardPlain)->Name("forward/plain");
BENCHMARK(inverse<IDctM4>)->Name("IDctM4");
BENCHMARK(inverse<IDct>)->Name("IDct");
BENCHMARK(inverse<IDct_MMX>)->Name("IDct_MMX");
BENCHMARK(inverseSimd)->Name("IDct_SIMD");
BENCHMARK(inversePlain)->Name("inverse/plain");

BENCHMARK_MAIN();

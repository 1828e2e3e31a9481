// YUV 4:2:0 to 32-bit RGB: our YUV420toRGB beside libswscale's yuv420p to
// BGRA conversion (same size in and out) on the same picture, then our speed
// over swscale's for each size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "corvane/yuv_convert.h"

namespace {

struct Picture {
  int width, height;
  std::vector<uint8_t> y, u, v;
};

// Smooth gradients with some noise, like a camera picture.
Picture makePicture(int width, int height) {
  Picture p{width, height, {}, {}, {}};
  std::mt19937 g(static_cast<unsigned>(width * height));
  std::uniform_int_distribution<int> noise(-12, 12);
  auto clip = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
  p.y.resize(static_cast<size_t>(width) * height);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c)
      p.y[r * width + c] = clip(16 + (c * 219) / width + noise(g) - (r * 40) / height + 20);
  const int cw = width / 2, ch = height / 2;
  p.u.resize(static_cast<size_t>(cw) * ch);
  p.v.resize(p.u.size());
  for (int r = 0; r < ch; ++r)
    for (int c = 0; c < cw; ++c) {
      p.u[r * cw + c] = clip(128 + (r * 100) / ch - 50 + noise(g));
      p.v[r * cw + c] = clip(128 - (c * 100) / cw + 50 + noise(g));
    }
  return p;
}

void ours(benchmark::State& state) {
  Picture p = makePicture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<uint8_t> out(static_cast<size_t>(p.width) * p.height * 4);
  for (auto _ : state) {
    YUV420toRGB(p.y.data(), p.u.data(), p.v.data(), out.data(), p.width, p.height, 32);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * p.width * p.height);
}

void swscale(benchmark::State& state) {
  Picture p = makePicture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<uint8_t> out(static_cast<size_t>(p.width) * p.height * 4);
  SwsContext* ctx = sws_getContext(p.width, p.height, AV_PIX_FMT_YUV420P, p.width, p.height, AV_PIX_FMT_BGRA,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!ctx) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  const uint8_t* src[4] = {p.y.data(), p.u.data(), p.v.data(), nullptr};
  const int srcStride[4] = {p.width, p.width / 2, p.width / 2, 0};
  uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dstStride[4] = {p.width * 4, 0, 0, 0};
  for (auto _ : state) {
    sws_scale(ctx, src, srcStride, 0, p.height, dst, dstStride);
    benchmark::ClobberMemory();
  }
  sws_freeContext(ctx);
  state.SetItemsProcessed(state.iterations() * p.width * p.height);
}

// Console output as usual, and the best time per picture of each benchmark
// kept (over its repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        if (!times.count(r.run_name.str()) || r.GetAdjustedRealTime() < times[r.run_name.str()])
          times[r.run_name.str()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

BENCHMARK(ours)->Name("ours/YUV420toRGB32")->Args({176, 144})->Args({640, 480});
BENCHMARK(swscale)->Name("swscale/yuv420p-bgra")->Args({176, 144})->Args({640, 480});

int main(int argc, char** argv) {
  // On a busy machine one run of each side can meet very different loads:
  // unless told otherwise, run each five times, interleaved, and compare the
  // best times.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5", mix = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  for (int i = 1; i < argc; ++i) given = given || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  if (!given) {
    args.push_back(reps.data());
    args.push_back(mix.data());
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* size : {"176/144", "640/480"}) {
    auto a = reporter.times.find(std::string("ours/YUV420toRGB32/") + size);
    auto b = reporter.times.find(std::string("swscale/yuv420p-bgra/") + size);
    if (a == reporter.times.end() || b == reporter.times.end() || a->second <= 0) continue;
    std::printf("YUV420 -> RGB32 %s: our speed / swscale's = %.2f\n", size, b->second / a->second);
  }
  benchmark::Shutdown();
  return 0;
}

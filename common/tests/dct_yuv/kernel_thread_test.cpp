// Conversions and transforms on two threads at once: each call keeps its own
// work values, so results match single-threaded ones.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "corvane/dct.h"
#include "corvane/yuv_convert.h"
#include "yuv_reference.h"

namespace {

TEST(KernelThreads, TwoThreadsConvertPicturesAtOnce) {
  std::mt19937 g(21);
  // Different sizes and depths, so a shared work area would mix them up.
  struct Job {
    yuvtest::Picture pic;
    int bpp;
    std::vector<std::uint8_t> expect;
  };
  Job jobs[2] = {{yuvtest::randomPicture(g, 176, 144, true), 32, {}},
                 {yuvtest::randomPicture(g, 97, 61, true), 24, {}}};
  for (Job& j : jobs) j.expect = yuvtest::referenceRgb(j.pic, j.bpp, true);
  std::atomic<int> mismatches{0};
  auto work = [&](Job& j) {
    std::vector<std::uint8_t> out(j.expect.size());
    for (int i = 0; i < 150; ++i) {
      YUV420toRGB(j.pic.y.data(), j.pic.u.data(), j.pic.v.data(), out.data(), j.pic.width, j.pic.height, j.bpp);
      if (out != j.expect) ++mismatches;
    }
  };
  std::thread a(work, std::ref(jobs[0])), b(work, std::ref(jobs[1]));
  a.join();
  b.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(KernelThreads, TwoThreadsTransformAtOnce) {
  using Block = std::array<short, 64>;
  std::mt19937 g(22);
  std::uniform_int_distribution<int> d(-255, 255);
  std::vector<Block> in(2000), fwd(2000), inv(2000);
  for (size_t i = 0; i < in.size(); ++i) {
    for (short& v : in[i]) v = static_cast<short>(d(g));
    DctM4(in[i].data(), fwd[i].data());
    IDctM4(fwd[i].data(), inv[i].data(), 0);
  }
  std::atomic<int> mismatches{0};
  auto work = [&](size_t first) {
    for (int pass = 0; pass < 5; ++pass)
      for (size_t i = first; i < in.size(); i += 2) {
        Block a = in[i], b;
        Dct_MMX(a.data(), a.data());
        IDctM4(a.data(), b.data(), 0);
        if (a != fwd[i] || b != inv[i]) ++mismatches;
      }
  };
  std::thread t0(work, 0), t1(work, 1);
  t0.join();
  t1.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace

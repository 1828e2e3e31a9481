/*
 * Checks the 8x8 forward and inverse DCT routines in two ways: against floating-point reference
 * transforms within an error bound, and against plain integer or float versions for exact
 * equality. Blocks come from seeded generators, so a failing iteration can be repeated. The table
 * of inverse forms gives each routine one call shape and its output range, and the tests clamp the
 * reference to that range before comparing. Tests that run inside forEachCpuLevel repeat the
 * comparison at each processor level. The last tests pin down edge cases: flat blocks, saturation,
 * in-place use, rounding of ties and the CPU feature bits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "corvane/dct.h"
#include "platform/cpu.h"
#include "transform_reference.h"

namespace {

using Block = std::array<short, 64>;

// ---------------------------------------------------------------------------
// IEEE 1180-1990 accuracy procedure.

// The standard's pseudo-random generator: uniform integers in [-lo, hi].
class IeeeRandom {
public:
  explicit IeeeRandom(std::uint32_t seed) : x_(seed) {}
  int next(int lo, int hi) {
    // Unsigned arithmetic lets the product wrap modulo 2^32, which the generator relies on; a
    // signed type would overflow.
    x_ = x_ * 1103515245u + 12345u;
    // Clearing the top bit keeps i non-negative, and clearing the lowest bit keeps it below
    // 0x7fffffff, so the quotient v stays under 1 and the result can't pass hi.
    std::int32_t i = static_cast<std::int32_t>(x_ & 0x7ffffffeu);
    double v = static_cast<double>(i) / static_cast<double>(0x7fffffff);
    v *= lo + hi + 1;
    // The cast truncates before lo is subtracted. With lo 256 and hi 255, v lies in [0, 512),
    // truncates to 0..511 and ends as -256..255.
    return static_cast<int>(v) - lo;
  }

private:
  std::uint32_t x_;
};

// lo is a magnitude, not a signed bound: {256, 255, 1} means pixels -256..255. A sign of -1
// negates each pixel after it is drawn, giving -255..256.
struct Ieee1180Case {
  int lo, hi, sign;
};

// Test coefficients (the rounded, clipped forward transform of random
// pixels) and the exact inverse of each block.
struct Ieee1180Data {
  std::vector<Block> coef;
  std::vector<std::array<double, 64>> exact;
};

// Builds the 10000 blocks of a case on first request and keeps them, so the inverse forms share
// one set instead of repeating the slow reference transforms. The returned reference points into a
// vector that may reallocate when another case is added, so use it only until the next call.
const Ieee1180Data& ieeeData(const Ieee1180Case& c) {
  static std::vector<std::pair<std::string, Ieee1180Data>> cache;
  std::string key = std::to_string(c.lo) + "/" + std::to_string(c.hi) + "/" + std::to_string(c.sign);
  for (auto& e : cache)
    if (e.first == key) return e.second;
  Ieee1180Data d;
  // The seed is the same for each case, so the runs with sign 1 and -1 see the same pixels
  // negated.
  IeeeRandom rnd(1);
  for (int b = 0; b < 10000; ++b) {
    int pix[64];
    for (int i = 0; i < 64; ++i) pix[i] = rnd.next(c.lo, c.hi) * c.sign;
    double f[64];
    dcttest::forwardReference(pix, f);
    Block coef;
    // Adding 0.5 and taking the floor rounds to nearest, with halves going up: -2.5 becomes -2.
    // The clamp keeps coefficients to 12 signed bits.
    for (int i = 0; i < 64; ++i) coef[i] = static_cast<short>(std::clamp(std::floor(f[i] + 0.5), -2048.0, 2047.0));
    std::array<double, 64> ref;
    // The exact inverse starts from the rounded coefficients, not from the pixels, so rounding in
    // the forward step doesn't count as an error of the form under test.
    dcttest::inverseReference(coef.data(), ref.data());
    d.coef.push_back(coef);
    d.exact.push_back(ref);
  }
  cache.emplace_back(key, std::move(d));
  return cache.back().second;
}

// Gives the inverse routines one signature, though their argument lists differ. outMin and outMax
// are the limits the routine clamps its samples to, and the tests apply the same limits to their
// references.
struct InverseForm {
  const char* name;
  void (*run)(short* coef, short* out);
  int outMin, outMax;
};

// The lambdas capture nothing, which is what lets them convert to plain function pointers.
const InverseForm kInverseForms[] = {
    {"IDctM4", [](short* c, short* o) { IDctM4(c, o, 0); }, -256, 255},
    {"IDct_SIMD", [](short* c, short* o) { IDct_SIMD(c, o); }, -256, 255},
    {"IDct", [](short* c, short* o) { IDct(c, o, 0); }, 0, 255},
    {"IDct_MMX", [](short* c, short* o) { IDct_MMX(c, o, 0); }, 0, 255},
};

// The limits of the standard.  The reference is rounded and clamped to the
// output range of the form under test (-256..255 in the standard itself).
TEST(Ieee1180, EveryInverseFormPassesAllSixRuns) {
  const Ieee1180Case cases[] = {{256, 255, 1}, {256, 255, -1}, {5, 5, 1}, {5, 5, -1}, {300, 300, 1}, {300, 300, -1}};
  for (const InverseForm& form : kInverseForms) {
    for (const Ieee1180Case& c : cases) {
      SCOPED_TRACE(std::string(form.name) + " range -" + std::to_string(c.lo) + ".." + std::to_string(c.hi) + " sign " +
                   std::to_string(c.sign));
      const Ieee1180Data& d = ieeeData(c);
      const int n = static_cast<int>(d.coef.size());
      long long sumErr[64] = {}, sumSq[64] = {};
      int peak = 0;
      for (int b = 0; b < n; ++b) {
        // run takes a non-const pointer, so it gets a copy and the cached coefficients stay intact
        // for the next form.
        Block in = d.coef[b];
        Block out;
        form.run(in.data(), out.data());
        for (int i = 0; i < 64; ++i) {
          // The rounded reference is clamped to the form's own range. An exact sample of -3.2
          // becomes -3 for IDctM4 but 0 for IDct, so clamping isn't counted as error.
          int ref =
              static_cast<int>(std::clamp(std::floor(d.exact[b][i] + 0.5), double(form.outMin), double(form.outMax)));
          int e = out[i] - ref;
          peak = std::max(peak, std::abs(e));
          sumErr[i] += e;
          sumSq[i] += e * e;
        }
      }
      double worstMse = 0, worstMean = 0, totalErr = 0, totalSq = 0;
      // Errors are kept per sample position so that a bias at one position isn't averaged away.
      // With 10000 blocks, a mean limit of 0.015 allows a net error of 150 at a position, and a
      // squared limit of 0.06 allows 600 there.
      for (int i = 0; i < 64; ++i) {
        worstMse = std::max(worstMse, double(sumSq[i]) / n);
        worstMean = std::max(worstMean, std::fabs(double(sumErr[i]) / n));
        totalErr += double(sumErr[i]);
        totalSq += double(sumSq[i]);
      }
      EXPECT_LE(peak, 1);
      EXPECT_LE(worstMse, 0.06);
      EXPECT_LE(totalSq / (64.0 * n), 0.02);
      EXPECT_LE(worstMean, 0.015);
      EXPECT_LE(std::fabs(totalErr) / (64.0 * n), 0.0015);
      // HasFailure covers the whole test so far, so after one failure no later run prints its
      // figures. The forms clamped to 0..255 print none.
      if (!::testing::Test::HasFailure() && form.outMin == -256)
        std::printf(
            "%-9s -%d..%d sign %+d: peak %d, worst pixel mse %.4f, mse %.5f, worst pixel mean %.4f, mean %.5f\n",
            form.name, c.lo, c.hi, c.sign, peak, worstMse, totalSq / (64.0 * n), worstMean,
            std::fabs(totalErr) / (64.0 * n));
    }
    Block zero{}, out;
    // The fill value makes samples that a form leaves unwritten show up as a mismatch with zero.
    out.fill(77);
    form.run(zero.data(), out.data());
    EXPECT_EQ(out, Block{}) << form.name << ": zero in must give zero out";
  }
}

// ---------------------------------------------------------------------------
// Fast forms against the plain arithmetic.

Block randomBlock(std::mt19937& g, int lo, int hi) {
  std::uniform_int_distribution<int> d(lo, hi);
  Block b;
  for (short& v : b) v = static_cast<short>(d(g));
  return b;
}

// Sparse coefficient blocks, as a decoder sees them.
Block sparseBlock(std::mt19937& g, int lo, int hi) {
  Block b{};
  std::uniform_int_distribution<int> d(lo, hi), pos(0, 63), count(1, 8);
  // Positions may repeat and values may be 0, so count is an upper limit on the nonzero terms.
  for (int k = count(g); k > 0; --k) b[pos(g)] = static_cast<short>(d(g));
  return b;
}

// Blocks whose terms lie in the first 1, 2, 4 or 8 rows and columns (the
// last of each set), which the inverse forms take shorter ways through.
Block shapedBlock(std::mt19937& g, int lo, int hi, int shape) {
  static const int kSides[4] = {1, 2, 4, 8};
  // The low two bits of shape pick the rows and the next two the columns. Shape 6 has row index 2
  // and column index 1, so 4 rows by 2 columns.
  const int rows = kSides[shape & 3], cols = kSides[(shape >> 2) & 3];
  std::uniform_int_distribution<int> d(lo, hi), coin(0, 1);
  Block b{};
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      if (coin(g)) b[8 * r + c] = static_cast<short>(d(g));
  // Setting the lowest bit makes the corner term nonzero, so the block really reaches its full
  // shape; for 4 by 2 that is index 25. With an even hi the value can be hi + 1, as 300 becomes
  // 301.
  b[8 * (rows - 1) + cols - 1] = static_cast<short>(d(g) | 1);
  return b;
}

// At every processor level: the vector forms and the plain ones.
TEST(DctForms, InverseFormsEqualThePlainArithmetic) {
  // The generator is seeded inside the lambda, so each call tests the same blocks. A failed ASSERT
  // returns from the lambda only, not from the test body.
  vy::forEachCpuLevel([](vy::CpuLevel level) {
    SCOPED_TRACE(vy::cpuLevelName(level));
    std::mt19937 g(11);
    const int ranges[][2] = {{-2048, 2047}, {-300, 300}, {-32768, 32767}, {-20, 20}};
    for (int iter = 0; iter < 20000; ++iter) {
      const int* r = ranges[iter % 4];
      // The low two bits of iter pick the range, bit 2 picks sparse blocks, bit 3 shaped ones, and
      // the higher bits the shape. Iteration 104 thus uses the first range and shape 6. Because
      // the fields don't overlap, each shape meets all four ranges.
      Block in = (iter & 4)   ? sparseBlock(g, r[0], r[1])
                 : (iter & 8) ? shapedBlock(g, r[0], r[1], iter >> 4)
                              : randomBlock(g, r[0], r[1]);
      int plain[64];
      corvane::inverseDctPlain(in.data(), plain);
      for (const InverseForm& form : kInverseForms) {
        Block copy = in, out;
        form.run(copy.data(), out.data());
        ASSERT_EQ(copy, in) << form.name << " changed its input";
        // plain holds unclamped integers, so one result serves forms with different output ranges.
        for (int i = 0; i < 64; ++i)
          ASSERT_EQ(out[i], std::clamp(plain[i], form.outMin, form.outMax))
              << form.name << " iter " << iter << " at " << i;
      }
    }
  });
}

// The decoder's reconstruction: IDctM4's samples added to a picture (or in
// its place) with the sum clamped to 0..255, inside a wider picture whose
// other samples stay as they were, and the coefficients cleared.
TEST(DctForms, ReconstructionEqualsIDctM4AddedAndClamped) {
  vy::forEachCpuLevel([](vy::CpuLevel level) {
    SCOPED_TRACE(vy::cpuLevelName(level));
    std::mt19937 g(15);
    std::uniform_int_distribution<int> pixel(0, 255);
    const int ranges[][2] = {{-2048, 2047}, {-300, 300}, {-32768, 32767}, {-20, 20}};
    // The picture is 24 samples wide and 10 rows high, with the block at row 1, column 3. That
    // leaves a border on all four sides, where a stray write would show up.
    constexpr int kStride = 24;
    for (int iter = 0; iter < 8000; ++iter) {
      const int* r = ranges[iter % 4];
      const Block in = (iter & 4)   ? sparseBlock(g, r[0], r[1])
                       : (iter & 8) ? shapedBlock(g, r[0], r[1], iter >> 4)
                                    : randomBlock(g, r[0], r[1]);
      std::array<std::uint8_t, kStride * 10> picture;
      for (auto& p : picture) p = static_cast<std::uint8_t>(pixel(g));
      Block residual, copy = in;
      IDctM4(copy.data(), residual.data(), 0);
      // The expected pictures start as full copies, so comparing whole arrays also checks that the
      // border is unchanged.
      auto expected = picture, expectedPut = picture, added = picture, put = picture;
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) {
          // Runs from 27 for the first sample to 202 for the last, within the 240 of the picture.
          const int at = (j + 1) * kStride + 3 + i;
          expected[at] = static_cast<std::uint8_t>(std::clamp(picture[at] + residual[8 * j + i], 0, 255));
          expectedPut[at] = static_cast<std::uint8_t>(std::clamp<int>(residual[8 * j + i], 0, 255));
        }
      corvane::inverseDctAdd(copy.data(), added.data() + kStride + 3, kStride);
      ASSERT_EQ(copy, Block{}) << "iter " << iter;
      ASSERT_EQ(added, expected) << "iter " << iter;
      // inverseDctAdd has cleared the coefficients, so they must be restored before inverseDctPut.
      copy = in;
      corvane::inverseDctPut(copy.data(), put.data() + kStride + 3, kStride);
      ASSERT_EQ(copy, Block{}) << "iter " << iter;
      ASSERT_EQ(put, expectedPut) << "iter " << iter;
    }
  });
}

// Blocks with only a DC term, over the whole coefficient range and beyond.
TEST(DctForms, DcOnlyInverseEqualsThePlainArithmetic) {
  vy::forEachCpuLevel([](vy::CpuLevel level) {
    SCOPED_TRACE(vy::cpuLevelName(level));
    for (int dc = -2600; dc <= 2600; ++dc) {
      Block in{};
      in[0] = static_cast<short>(dc);
      int plain[64];
      corvane::inverseDctPlain(in.data(), plain);
      for (const InverseForm& form : kInverseForms) {
        Block out;
        form.run(in.data(), out.data());
        for (int i = 0; i < 64; ++i)
          ASSERT_EQ(out[i], std::clamp(plain[i], form.outMin, form.outMax)) << form.name << " dc " << dc;
      }
    }
  });
}

TEST(DctForms, ForwardFormsEqualThePlainArithmetic) {
  vy::forEachCpuLevel([](vy::CpuLevel level) {
    SCOPED_TRACE(vy::cpuLevelName(level));
    std::mt19937 g(12);
    // The first two ranges take the fixed-point path, the others the wide one.
    const int ranges[][2] = {{-512, 511}, {0, 255}, {-513, 512}, {-32768, 32767}};
    for (int iter = 0; iter < 20000; ++iter) {
      const int* r = ranges[iter % 4];
      Block in = randomBlock(g, r[0], r[1]);
      int plain[64];
      corvane::forwardDctPlain(in.data(), plain);
      // outMmxInPlace starts as the input because Dct_MMX later reads from it and writes back to
      // it.
      Block outDct, outM4, outMmx, outMmxInPlace = in, outSimd, floatPlain;
      Block copy = in;
      Dct(copy.data(), outDct.data());
      DctM4(copy.data(), outM4.data());
      Dct_MMX(copy.data(), outMmx.data());
      ASSERT_EQ(copy, in);
      Dct_MMX(outMmxInPlace.data(), outMmxInPlace.data());
      Dct_SIMD(copy.data(), outSimd.data());
      corvane::forwardDctFloatPlain(in.data(), floatPlain.data());
      for (int i = 0; i < 64; ++i) {
        // The forms differ in how they narrow a wide result: Dct keeps the low 16 bits, while
        // DctM4 and Dct_MMX saturate. Dct_SIMD is compared with the plain float version instead.
        ASSERT_EQ(outDct[i], static_cast<short>(static_cast<std::uint16_t>(plain[i] & 0xFFFF))) << iter;
        ASSERT_EQ(outM4[i], std::clamp(plain[i], -32768, 32767)) << iter;
      }
      ASSERT_EQ(outMmx, outM4) << iter;
      ASSERT_EQ(outMmxInPlace, outM4) << iter;
      ASSERT_EQ(outSimd, floatPlain) << iter;
    }
  });
}

// Runs of blocks, taken two at a time where the processor can: every
// length (an odd one leaves a last block alone), pairs whose one block is
// past the fixed-point range at its very edge, apart and in place, equal
// DctM4 block by block, as does the one-block-a-time form.
TEST(DctForms, BlockRunsEqualDctM4) {
  std::mt19937 g(14);
  const int ranges[][2] = {{-512, 511}, {0, 255}, {-513, 511}, {-512, 512}, {-32768, 32767}};
  for (int iter = 0; iter < 3000; ++iter) {
    const int count = 1 + iter % 7;
    std::vector<short> in(static_cast<size_t>(64 * count));
    for (int k = 0; k < count; ++k) {
      // When iter % 3 is 0, all blocks of a run share a range; otherwise neighbours differ.
      // Iteration 8 has two blocks, from ranges 1 and 3, so one may pass the fixed-point limit
      // while the other stays inside it.
      const int* r = ranges[(iter / 7 + k * (iter % 3)) % 5];
      const Block b = randomBlock(g, r[0], r[1]);
      std::copy(b.begin(), b.end(), in.begin() + 64 * k);
    }
    std::vector<short> expected(in.size());
    for (int k = 0; k < count; ++k) DctM4(in.data() + 64 * k, expected.data() + 64 * k);
    std::vector<short> copy = in, out(in.size()), plain(in.size()), inPlace = in;
    DctM4Blocks(copy.data(), out.data(), count);
    ASSERT_EQ(copy, in) << "input changed, iter " << iter;
    corvane::forwardDctBlocksPlain(copy.data(), plain.data(), count);
    DctM4Blocks(inPlace.data(), inPlace.data(), count);
    ASSERT_EQ(out, expected) << "iter " << iter << (corvane::forwardDctBlocksWide() ? " (wide)" : "");
    ASSERT_EQ(plain, expected) << "iter " << iter;
    ASSERT_EQ(inPlace, expected) << "iter " << iter;
  }
}

// Every forward form stays within one of the exact transform, rounded.
TEST(DctForms, ForwardFormsWithinOneOfTheExactTransform) {
  std::mt19937 g(13);
  // The widest range still fits a short: the lowest DC is 8 x -4096 = -32768, so neither
  // saturation nor wrapping disturbs the comparison.
  const int ranges[][2] = {{-256, 255}, {0, 255}, {-512, 511}, {-2048, 2047}, {-4096, 4095}};
  for (auto& r : ranges) {
    int worst = 0;
    for (int iter = 0; iter < 4000; ++iter) {
      Block in = randomBlock(g, r[0], r[1]);
      double exact[64];
      dcttest::forwardReference(in.data(), exact);
      Block outs[3];
      DctM4(in.data(), outs[0].data());
      Dct(in.data(), outs[1].data());
      Dct_SIMD(in.data(), outs[2].data());
      // The difference is rounded up, so 0.5 counts as 1 and 1.2 as 2, which fails. Taking off
      // 1e-9 first keeps floating-point noise from turning a difference of 1 into 2.
      for (const Block& o : outs)
        for (int i = 0; i < 64; ++i)
          worst = std::max(worst, static_cast<int>(std::ceil(std::fabs(o[i] - exact[i]) - 1e-9)));
    }
    EXPECT_LE(worst, 1) << "samples " << r[0] << ".." << r[1];
  }
}

// Results beyond int16: DctM4 saturates, Dct keeps the low 16 bits.
TEST(DctForms, WideResultsSaturateOrWrap) {
  Block in;
  in.fill(32767);  // DC 8 x 32767 = 262136 = 0x3FFF8
  Block m4, plain, simd;
  DctM4(in.data(), m4.data());
  Dct(in.data(), plain.data());
  Dct_SIMD(in.data(), simd.data());
  EXPECT_EQ(m4[0], 32767);
  // Dropping the upper bits of 0x3FFF8 leaves 0xFFF8, which is -8 as a short.
  EXPECT_EQ(plain[0], static_cast<short>(0xFFF8));
  EXPECT_EQ(simd[0], 32767);
  for (int i = 1; i < 64; ++i) EXPECT_EQ(m4[i], 0) << i;
}

// ---------------------------------------------------------------------------
// Edge cases.

TEST(DctEdges, ConstantBlockGivesOnlyDc) {
  for (int v : {-256, -255, -1, 0, 1, 16, 128, 255, 511}) {
    Block in;
    in.fill(static_cast<short>(v));
    for (auto fn : {&Dct, &DctM4, &Dct_MMX, &Dct_SIMD}) {
      Block src = in, out;
      fn(src.data(), out.data());
      // The DC term is the sum over 8, and 64 equal samples give 64v / 8 = 8v, with no rounding.
      EXPECT_EQ(out[0], 8 * v) << "v " << v;
      for (int i = 1; i < 64; ++i) ASSERT_EQ(out[i], 0) << "v " << v << " at " << i;
    }
  }
}

TEST(DctEdges, DcOnlyInverseGivesFlatBlock) {
  for (int v = -256; v <= 255; ++v) {
    Block in{}, out, expect;
    // A lone DC term spreads as DC / 8, so 8v gives v in each sample. Here it runs from -2048 to
    // 2040, within the coefficient limits.
    in[0] = static_cast<short>(8 * v);
    IDctM4(in.data(), out.data(), 0);
    expect.fill(static_cast<short>(v));
    ASSERT_EQ(out, expect) << "v " << v;
    IDct(in.data(), out.data(), 0);
    expect.fill(static_cast<short>(std::max(v, 0)));
    ASSERT_EQ(out, expect) << "v " << v;
  }
}

// Samples beyond the output range give its limit; IDctM4 keeps negative
// samples (residual blocks), IDct and IDct_MMX never give any.
TEST(DctEdges, OutputClampsAndInputSaturation) {
  // The pairs are a DC term and the term next to it. {0, -900} gives samples from about -156 to
  // 156, so one block has both signs, while {-2048, -600} passes the lower limit in part of the
  // block.
  const short cases[][2] = {{-2048, -600}, {-2048, 0}, {2047, 0}, {2047, 500}, {-800, 0}, {-800, 300}, {0, -900}};
  for (const auto& c : cases) {
    Block in{};
    in[0] = c[0];
    in[1] = c[1];
    double exact[64];
    dcttest::inverseReference(in.data(), exact);
    Block m4, p, mmx;
    IDctM4(in.data(), m4.data(), 0);
    IDct(in.data(), p.data(), 0);
    IDct_MMX(in.data(), mmx.data(), 0);
    EXPECT_EQ(mmx, p);
    for (int i = 0; i < 64; ++i) {
      SCOPED_TRACE(std::to_string(c[0]) + "," + std::to_string(c[1]) + " at " + std::to_string(i));
      double r = std::floor(exact[i] + 0.5);
      // Past a limit the result must be exactly that limit; inside the range a difference of one
      // from the rounded reference is allowed.
      if (r < -256)
        EXPECT_EQ(m4[i], -256);
      else if (r > 255)
        EXPECT_EQ(m4[i], 255);
      else
        EXPECT_LE(std::abs(m4[i] - r), 1);
      // When r is 0, m4 may be -1, and the clamped form must then give 0; taking the maximum
      // covers that case.
      if (r < 0)
        EXPECT_EQ(p[i], 0);
      else
        EXPECT_EQ(p[i], std::max<short>(m4[i], 0));
    }
  }
  Block residual{};
  residual[0] = -800;
  Block out;
  IDctM4(residual.data(), out.data(), 0);
  EXPECT_EQ(out[0], -100);
  // A coefficient beyond [-2048, 2047] transforms like the limit itself.
  Block big{}, lim{}, a, b;
  big[9] = -32768;
  lim[9] = -2048;
  big[0] = lim[0] = 100;
  big[63] = 30000;
  lim[63] = 2047;
  IDctM4(big.data(), a.data(), 0);
  IDctM4(lim.data(), b.data(), 0);
  EXPECT_EQ(a, b);
}

TEST(DctEdges, InverseInPlace) {
  std::mt19937 g(5);
  for (int iter = 0; iter < 100; ++iter) {
    Block in = sparseBlock(g, -500, 500), out, same = in;
    IDctM4(in.data(), out.data(), 0);
    // Source and destination are the same array, so this fails if a sample is stored over a
    // coefficient that is still needed.
    IDctM4(same.data(), same.data(), 0);
    ASSERT_EQ(same, out);
  }
}

// Dct_SIMD rounds to nearest with ties towards minus infinity, also far
// below -2048.5.  The DC term of a block is exactly sum / 8, so sums of
// 8k + 4 give exact ties.
TEST(DctEdges, SimdForwardRoundsHalfDown) {
  struct Case {
    int sum;
    short dc;
  } cases[] = {
      {20, 2},          // 2.5
      {-4, -1},         // -0.5
      {4, 0},           // 0.5
      {-16388, -2049},  // -2048.5
      {-16396, -2050},  // -2049.5
      {-24004, -3001},  // -3000.5
      {-24006, -3001},  // -3000.75
      {-24002, -3000},  // -3000.25
      {-200004, -25001},
      {16390, 2049},  // 2048.75
  };
  for (const Case& c : cases) {
    Block in;
    // Spreads the sum evenly and puts the remainder in the first sample. For -24006, base is -375,
    // the remainder is -6 and the first sample becomes -381, giving a DC of -3000.75 before
    // rounding.
    int base = c.sum / 64;
    in.fill(static_cast<short>(base));
    in[0] = static_cast<short>(in[0] + (c.sum - base * 64));
    Block out;
    Dct_SIMD(in.data(), out.data());
    EXPECT_EQ(out[0], c.dc) << "sum " << c.sum;
  }
}

TEST(CpuFeatures, MapsIdentificationBits) {
  // Bits 23 and 25 of EDX from CPUID leaf 1 report MMX and SSE, which map to 1 and 2 in the
  // result. A highest leaf of 0 means leaf 1 can't be asked for, so the bits must be ignored, and
  // unrelated bits such as 0x1 must not change the result.
  const unsigned mmx = 1u << 23, sse = 1u << 25;
  struct Case {
    unsigned maxLeaf, edx;
    int expect;
  } cases[] = {{0, mmx | sse, 0}, {1, 0, 0}, {1, mmx, 1}, {1, sse, 2}, {2, mmx | sse | 0x1, 3}};
  for (const Case& c : cases) EXPECT_EQ(corvane::cpuFeaturesFromId(c.maxLeaf, c.edx), c.expect);
#if defined(__x86_64__)
  EXPECT_EQ(GetCpuID(), 3);  // every x86-64 processor has both
  EXPECT_EQ(IsValidMMX(), 1);
  EXPECT_EQ(IsValidSIMD(), 1);
#endif
}

}  // namespace

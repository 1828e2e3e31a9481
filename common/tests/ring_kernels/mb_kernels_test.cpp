/*
 * Checks the kernels that copy macroblocks between a padded 4:2:0 picture and an array of 384
 * shorts, and those that build half-sample motion predictions, against plain scalar code. The
 * array holds four 8 x 8 luma blocks, then U from index 256 and V from index 320. A TVideoFrame
 * only points into the planes of a PaddedFrame, so a write through the frame shows up at once in
 * the vectors that the tests compare. The larger tests repeat for each CPU level with the same
 * random seed, so every level sees the same pictures and vectors.
 */
#include "corvane/mb_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/cpu.h"

namespace {

// A padded 4:2:0 picture.  Each plane is its own exactly sized allocation,
// so a kernel that reads past the area it is allowed to read shows up under
// the address sanitizer.
struct PaddedFrame {
  // The picture is 3 x 2 macroblocks. With 16 samples of padding on each side a luma row is 80
  // samples and there are 64 rows; the chroma planes are 40 x 32 with padding of 8.
  static constexpr int kW = 48, kH = 32, kPad = 16;
  static constexpr int kStride = kW + 2 * kPad, kRows = kH + 2 * kPad;
  static constexpr int kCStride = kStride / 2, kCRows = kRows / 2, kCPad = kPad / 2;
  std::vector<uint8_t> y = std::vector<uint8_t>(kStride * kRows);
  std::vector<uint8_t> u = std::vector<uint8_t>(kCStride * kCRows);
  std::vector<uint8_t> v = std::vector<uint8_t>(kCStride * kCRows);

  // The pointers address the first picture sample, not the start of the allocation: offset 16 * 80
  // + 16 = 1296 in luma and 8 * 40 + 8 = 328 in chroma. Negative offsets from them reach the
  // padding. They hold only while this PaddedFrame lives.
  TVideoFrame frame() {
    return {y.data() + kPad * kStride + kPad, u.data() + kCPad * kCStride + kCPad, v.data() + kCPad * kCStride + kCPad};
  }
  void randomize(std::mt19937& rng) {
    for (auto* p : {&y, &u, &v}) {
      for (auto& b : *p) {
        // About one sample in 16 is forced to 0 and one in 16 to 255, so the extremes, where sums
        // could overflow a byte, come up often.
        const unsigned r = rng() % 16;
        b = r == 0 ? 0 : r == 1 ? 255 : static_cast<uint8_t>(rng());
      }
    }
  }
};

// Division that rounds down. C++ division rounds toward zero and would turn -3 into -1; here -3
// gives -(4 / 2) = -2, which leaves a remainder of 1 for the half-sample flag.
int floorDiv2(int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

// The chroma component as MPEG-4 writes it for one vector per macroblock:
// the luma vector in luma samples halved, its magnitude split into whole
// chroma samples and a quarter-sample residue 0..3 that rounds to 0 or to
// the half position; the sign is applied last.
int standardChroma(int v) {
  static const int kQuarterToHalf[4] = {0, 1, 1, 1};
  // For v = -7 the magnitude 7 is one whole chroma sample and a residue of 3, so c = 2 * 1 + 1 = 3
  // and the result is -3.
  const int m = std::abs(v);
  const int c = 2 * (m / 4) + kQuarterToHalf[m % 4];
  return v < 0 ? -c : c;
}

// Plain half-sample prediction of an n x n area whose top-left sample is at
// (x, y) of the plane, for a vector (vx, vy) in half samples.
std::vector<int> plainPredict(const uint8_t* origin, int stride, int x, int y, int vx, int vy, int n) {
  // The half flags are 0 or 1 for negative vectors as well: vx = -3 gives ix = -2 and hx = 1, the
  // point midway between the columns two and one to the left.
  const int ix = floorDiv2(vx), hx = vx - 2 * ix;
  const int iy = floorDiv2(vy), hy = vy - 2 * iy;
  std::vector<int> out(n * n);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      const uint8_t* p = origin + (y + iy + r) * stride + (x + ix + c);
      // Only the samples the vector needs are read.
      int s;
      if (!hx && !hy)
        s = p[0];
      else if (hx && !hy)
        s = (p[0] + p[1] + 1) >> 1;
      else if (!hx && hy)
        s = (p[0] + p[stride] + 1) >> 1;
      else
        s = (p[0] + p[1] + p[stride] + p[stride + 1] + 2) >> 2;
      out[r * n + c] = s;
    }
  }
  return out;
}

// Where luma sample (r, c) of a macroblock sits in the six-block array.
int lumaIndex(int r, int c) { return ((r >> 3) * 2 + (c >> 3)) * 64 + (r & 7) * 8 + (c & 7); }

// Whether the area an n x n prediction reads lies inside the padded plane.
bool areaInside(int x, int y, int vx, int vy, int n, int w, int h, int pad) {
  // A half-sample vector reads one more column or row, which the low bit adds. For x = 32 and n =
  // 16, vx = 32 ends at column 63 and fits a width of 48 with padding 16, while vx = 33 ends at
  // column 64 and does not.
  const int x0 = x + floorDiv2(vx), y0 = y + floorDiv2(vy);
  const int x1 = x0 + n - 1 + (vx & 1), y1 = y0 + n - 1 + (vy & 1);
  return x0 >= -pad && y0 >= -pad && x1 < w + pad && y1 < h + pad;
}

TEST(MbKernels, ChromaVectorFollowsMpeg4Rounding) {
  const struct {
    int luma, chroma;
  } table[] = {{0, 0},   {1, 1},   {2, 1},   {3, 1},   {4, 2},     {5, 3},    {6, 3},   {7, 3},
               {8, 4},   {9, 5},   {-1, -1}, {-2, -1}, {-3, -1},   {-4, -2},  {-5, -3}, {-6, -3},
               {-7, -3}, {-8, -4}, {-9, -5}, {63, 31}, {-63, -31}, {-64, -32}};
  for (const auto& t : table) EXPECT_EQ(chromaVectorFromLuma(t.luma), t.chroma) << t.luma;
  // The table pins down values worked out by hand. This sweep then shows that the kernel's rule
  // and the reference used by the later tests agree over a wide range.
  for (int v = -256; v <= 256; ++v) ASSERT_EQ(chromaVectorFromLuma(v), standardChroma(v)) << v;
}

TEST(MbKernels, ReadAndWriteMatchPlainFormOnRandomFrames) {
  vy::forEachCpuLevel([&](vy::CpuLevel level) {
    SCOPED_TRACE(vy::cpuLevelName(level));
    std::mt19937 rng(2024);
    for (int round = 0; round < 4; ++round) {
      PaddedFrame pf;
      pf.randomize(rng);
      TVideoFrame f = pf.frame();
      for (int mby = 0; mby < PaddedFrame::kH / 16; ++mby) {
        for (int mbx = 0; mbx < PaddedFrame::kW / 16; ++mbx) {
          SCOPED_TRACE(testing::Message() << "mb " << mbx << "," << mby);
          short mb[384];
          // A sample widened from a byte cannot be -1, so an entry the kernels fail to write is
          // caught.
          std::fill(mb, mb + 384, short(-1));
          getMB_Y_MMX(&f, mb, mbx, mby, PaddedFrame::kStride);
          getMB_C_MMX(&f, mb, mbx, mby, PaddedFrame::kStride);
          // The luma array goes block by block, not row by row: sample (9, 10) lies in block 3 at
          // row 1, column 2, so its index is 3 * 64 + 8 + 2 = 202.
          for (int r = 0; r < 16; ++r)
            for (int c = 0; c < 16; ++c)
              ASSERT_EQ(mb[lumaIndex(r, c)], f.y[(16 * mby + r) * PaddedFrame::kStride + 16 * mbx + c]);
          for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) {
              // The kernels are given the luma stride only and must use half of it for chroma, as
              // this index does.
              const int at = (8 * mby + r) * PaddedFrame::kCStride + 8 * mbx + c;
              ASSERT_EQ(mb[256 + r * 8 + c], f.u[at]);
              ASSERT_EQ(mb[320 + r * 8 + c], f.v[at]);
            }

          // Writing back what was read changes nothing.
          const auto y0 = pf.y, u0 = pf.u, v0 = pf.v;
          putMB_Y_MMX(&f, mb, mbx, mby, PaddedFrame::kStride);
          putMB_C_MMX(&f, mb, mbx, mby, PaddedFrame::kStride);
          // Whole planes are compared, padding included, so a stray write outside the macroblock
          // fails too.
          ASSERT_EQ(pf.y, y0);
          ASSERT_EQ(pf.u, u0);
          ASSERT_EQ(pf.v, v0);

          // Random values saturate, and only the macroblock is written.
          for (short& s : mb) s = static_cast<short>(static_cast<int>(rng() % 1400) - 700);
          // The expected planes are copied before the write, and only this macroblock's samples
          // are then changed in the copies.
          auto ye = pf.y, ue = pf.u, ve = pf.v;
          auto sat = [](int s) { return static_cast<uint8_t>(std::clamp(s, 0, 255)); };
          for (int r = 0; r < 16; ++r)
            for (int c = 0; c < 16; ++c)
              ye[(PaddedFrame::kPad + 16 * mby + r) * PaddedFrame::kStride + PaddedFrame::kPad + 16 * mbx + c] =
                  sat(mb[lumaIndex(r, c)]);
          for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) {
              // This index counts from the start of the allocation, so the padding is added. The
              // reads through f.u above start at the picture's first sample and need no such
              // offset.
              const int at =
                  (PaddedFrame::kCPad + 8 * mby + r) * PaddedFrame::kCStride + PaddedFrame::kCPad + 8 * mbx + c;
              ue[at] = sat(mb[256 + r * 8 + c]);
              ve[at] = sat(mb[320 + r * 8 + c]);
            }
          putMB_Y_MMX(&f, mb, mbx, mby, PaddedFrame::kStride);
          putMB_C_MMX(&f, mb, mbx, mby, PaddedFrame::kStride);
          ASSERT_EQ(pf.y, ye);
          ASSERT_EQ(pf.u, ue);
          ASSERT_EQ(pf.v, ve);
        }
      }
    }
  });
}

TEST(MbKernels, PutSaturatesAndGetZeroExtends) {
  vy::forEachCpuLevel([&](vy::CpuLevel level) {
    SCOPED_TRACE(vy::cpuLevelName(level));
    PaddedFrame pf;
    TVideoFrame f = pf.frame();
    short mb[384];
    // Even entries lie below the byte range and odd ones above it. Writing and then reading uses
    // the same layout both ways, so entry i comes back as 0 or 255 wherever its sample sits in the
    // picture.
    for (int i = 0; i < 384; ++i) mb[i] = (i & 1) ? 300 : -5;
    putMB_Y_MMX(&f, mb, 1, 1, PaddedFrame::kStride);
    putMB_C_MMX(&f, mb, 1, 1, PaddedFrame::kStride);
    // The filler has a nonzero high byte, so a read that stores only the low byte of each short
    // cannot pass.
    std::fill(mb, mb + 384, short(0x7777));
    getMB_Y_MMX(&f, mb, 1, 1, PaddedFrame::kStride);
    getMB_C_MMX(&f, mb, 1, 1, PaddedFrame::kStride);
    for (int i = 0; i < 384; ++i) ASSERT_EQ(mb[i], (i & 1) ? 255 : 0) << i;
  });
}

TEST(MbKernels, PredictionsMatchPlainFormForEveryVectorInsideThePadding) {
  vy::forEachCpuLevel([&](vy::CpuLevel level) {
    SCOPED_TRACE(vy::cpuLevelName(level));
    std::mt19937 rng(77);
    for (int round = 0; round < 2; ++round) {
      PaddedFrame pf;
      pf.randomize(rng);
      TVideoFrame f = pf.frame();
      const int lumaOff = PaddedFrame::kPad * PaddedFrame::kStride + PaddedFrame::kPad;
      // These counts make sure that the area checks do not skip most of the work. The vector
      // ranges allow 227 * 146 = 33142 cases per round for luma, well above the limit of 21600
      // asserted below.
      int lumaTried = 0, chromaTried = 0;
      for (int mby = 0; mby < PaddedFrame::kH / 16; ++mby) {
        for (int mbx = 0; mbx < PaddedFrame::kW / 16; ++mbx) {
          // Vectors are in half samples, so 40 means 20 whole samples. That is more than the 16 of
          // padding, and the edge macroblocks meet both allowed and excluded positions.
          for (int mvy = -40; mvy <= 40; ++mvy) {
            for (int mvx = -40; mvx <= 40; ++mvx) {
              short mb[384];
              if (areaInside(16 * mbx, 16 * mby, mvx, mvy, 16, PaddedFrame::kW, PaddedFrame::kH, PaddedFrame::kPad)) {
                ++lumaTried;
                getMBMC_Y_MMX(&f, mb, mbx, mby, mvx, mvy, PaddedFrame::kStride);
                const auto want =
                    plainPredict(pf.y.data() + lumaOff, PaddedFrame::kStride, 16 * mbx, 16 * mby, mvx, mvy, 16);
                for (int r = 0; r < 16; ++r)
                  for (int c = 0; c < 16; ++c)
                    ASSERT_EQ(mb[lumaIndex(r, c)], want[r * 16 + c])
                        << "luma mb " << mbx << "," << mby << " mv " << mvx << "," << mvy;
              }
              // The chroma kernel takes the luma vector and derives its own; the reference needs
              // the derived one, both for the bounds check and for the prediction.
              const int cx = standardChroma(mvx), cy = standardChroma(mvy);
              if (areaInside(8 * mbx, 8 * mby, cx, cy, 8, PaddedFrame::kW / 2, PaddedFrame::kH / 2,
                             PaddedFrame::kCPad)) {
                ++chromaTried;
                getMBMC_C_MMX(&f, mb, mbx, mby, mvx, mvy, PaddedFrame::kStride);
                const int cOff = PaddedFrame::kCPad * PaddedFrame::kCStride + PaddedFrame::kCPad;
                const auto wantU = plainPredict(pf.u.data() + cOff, PaddedFrame::kCStride, 8 * mbx, 8 * mby, cx, cy, 8);
                const auto wantV = plainPredict(pf.v.data() + cOff, PaddedFrame::kCStride, 8 * mbx, 8 * mby, cx, cy, 8);
                for (int i = 0; i < 64; ++i) {
                  ASSERT_EQ(mb[256 + i], wantU[i]) << "U mb " << mbx << "," << mby << " mv " << mvx << "," << mvy;
                  ASSERT_EQ(mb[320 + i], wantV[i]) << "V mb " << mbx << "," << mby << " mv " << mvx << "," << mvy;
                }
              }
            }
          }
        }
      }
      // Every macroblock saw vectors reaching the padding's far edges.
      EXPECT_GT(lumaTried, 6 * 60 * 60);
      EXPECT_GT(chromaTried, 6 * 60 * 60);
    }
  });
}

TEST(MbKernels, LumaVectorsLeftOfTheMacroblock) {
  PaddedFrame pf;
  TVideoFrame f = pf.frame();
  // A sloped picture makes a shift by one column visible. The values run from 8 to 217, so none
  // wraps in a byte.
  for (int r = 0; r < 17; ++r)
    for (int c = -4; c < 40; ++c) f.y[r * PaddedFrame::kStride + c] = static_cast<uint8_t>(3 * c + 5 * r + 20);
  // Macroblock 1 starts at column 16. A vector of -1 averages columns 15 and 16, and -3 averages
  // 14 and 15; rounding -3 toward zero would start one column too far right.
  const struct { int mvx, firstColumn; } cases[] = {{-1, 15}, {-3, 14}};
  for (const auto& t : cases) {
    short mb[384];
    getMBMC_Y_MMX(&f, mb, 1, 0, t.mvx, 0, PaddedFrame::kStride);
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) {
        const uint8_t* p = f.y + r * PaddedFrame::kStride + t.firstColumn + c;
        ASSERT_EQ(mb[lumaIndex(r, c)], (p[0] + p[1] + 1) >> 1) << "mvx " << t.mvx << " at " << r << "," << c;
      }
  }
}

TEST(MbKernels, HalfSampleRoundingControlZero) {
  const struct {
    int mvx, mvy;
    // The four samples are a at the top left, b to its right, d below a and e below b.
    uint8_t a, b, d, e;
    int want;
  } cases[] = {
      {1, 0, 10, 11, 0, 0, 11},    // (10 + 11 + 1) >> 1
      {0, 1, 10, 0, 11, 0, 11},    // vertical
      {1, 1, 10, 11, 11, 11, 11},  // sum 43: (43 + 2) >> 2
      {1, 1, 10, 11, 10, 11, 11},  // sum 42: (42 + 2) >> 2
      {1, 1, 10, 10, 10, 11, 10},  // sum 41
      {1, 1, 255, 255, 255, 255, 255}, {0, 0, 77, 1, 2, 3, 77},
  };
  for (const auto& t : cases) {
    PaddedFrame pf;
    TVideoFrame f = pf.frame();
    f.y[0] = t.a;
    f.y[1] = t.b;
    f.y[PaddedFrame::kStride] = t.d;
    f.y[PaddedFrame::kStride + 1] = t.e;
    short mb[384];
    getMBMC_Y_MMX(&f, mb, 0, 0, t.mvx, t.mvy, PaddedFrame::kStride);
    // Only the first output sample is compared, since the rest of the picture stays zero.
    EXPECT_EQ(mb[0], t.want) << t.mvx << "," << t.mvy << " " << int(t.a) << " " << int(t.b);
  }
}

// With U rising by 4 per column and V by 4 per row, the first predicted
// sample tells the chroma position the kernel used, in chroma half samples:
// U = 2 * x_half, V = 2 * y_half.
TEST(MbKernels, ChromaPredictionUsesTheMpeg4ChromaVector) {
  PaddedFrame pf;
  for (int r = 0; r < PaddedFrame::kCRows; ++r)
    for (int c = 0; c < PaddedFrame::kCStride; ++c) {
      // Steps of 4 keep averages exact: halfway between 4c and 4c + 4 is 4c + 2, and the rounding
      // term does not change it. The largest value is 4 * 39 = 156, so nothing wraps.
      pf.u[r * PaddedFrame::kCStride + c] = static_cast<uint8_t>(4 * c);
      pf.v[r * PaddedFrame::kCStride + c] = static_cast<uint8_t>(4 * r);
    }
  TVideoFrame f = pf.frame();
  const int mbx = 1, mby = 1;
  for (int mvy = -12; mvy <= 12; ++mvy) {
    for (int mvx = -12; mvx <= 12; ++mvx) {
      short mb[384];
      getMBMC_C_MMX(&f, mb, mbx, mby, mvx, mvy, PaddedFrame::kStride);
      // Positions are counted in half samples from the start of the plane, so macroblock 1 begins
      // at 2 * (8 + 8) = 32 before the vector is added.
      const int halfX = 2 * (PaddedFrame::kCPad + 8 * mbx) + standardChroma(mvx);
      const int halfY = 2 * (PaddedFrame::kCPad + 8 * mby) + standardChroma(mvy);
      ASSERT_EQ(mb[256], 2 * halfX) << "mv " << mvx << "," << mvy;
      ASSERT_EQ(mb[320], 2 * halfY) << "mv " << mvx << "," << mvy;
    }
  }
  // The luma vector (-2, 2) is the chroma vector (-1, 1): one chroma sample
  // left, both half flags set.
  short mb[384];
  getMBMC_C_MMX(&f, mb, mbx, mby, -2, 2, PaddedFrame::kStride);
  // Horizontally -1 becomes one whole sample left plus a half, position 2 * 15 + 1 = 31, so U is
  // 62. Vertically it is 2 * 16 + 1 = 33, so V is 66.
  EXPECT_EQ(mb[256], 2 * (2 * (PaddedFrame::kCPad + 8 - 1) + 1));
  EXPECT_EQ(mb[320], 2 * (2 * (PaddedFrame::kCPad + 8) + 1));
}

}  // namespace

// The RGB24 scaler: fitted rectangle and bands, exact box means, flipping,
// and closeness to ffmpeg's area scaler on a real picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <platform/tempfile.h>
#include <vytest/media.h>

#include "kobalt/rgb_scaler.h"
#include "rgb_rows.h"

namespace {

// RGB24 image whose rows follow the DIB stride, so a row may be longer than w * 3: 33 pixels are
// 99 bytes, stored as 100. The buffer starts at zero, and the black bands around a scaled picture
// are compared against that same value.
struct Picture {
  int w = 0, h = 0;
  std::vector<BYTE> px;  // DIB stride
  Picture(int w_, int h_) : w(w_), h(h_), px(size_t(Rgb24Stride(w_)) * size_t(h_), 0) {}
  // Goes through the stride, so callers can use pixel positions without knowing about padding.
  // There is no bounds check.
  BYTE* at(int x, int y) { return px.data() + size_t(y) * Rgb24Stride(w) + size_t(x) * 3; }
};

// Part of the destination that holds picture; the rest is black band. The right and bottom edges
// are exclusive: left + cols and top + rows.
struct Rect {
  int left, top, cols, rows;
};

// Where the picture lands: its shape fitted into the destination and centred.
Rect fitted(int sw, int sh, int dw, int dh) {
  // Compares the two width-to-height ratios. A source wider in shape than the destination fills
  // the full width, a narrower one the full height.
  double s = double(sw) / sh, d = double(dw) / dh;
  if (s > d) {
    // Rounded to the nearest row, and at least one so that an extremely flat source still shows.
    // 33x17 into 176x144 gives 176 / 1.941 = 90.67, so 91 rows; the 53 spare rows split into 26
    // above and 27 below.
    int r = std::max(1, int(dw / s + 0.5));
    return {0, (dh - r) / 2, dw, r};
  }
  if (s < d) {
    // 17x33 into 176x144 gives 0.515 * 144 = 74.18, so 74 columns starting at column (176 - 74) /
    // 2 = 51.
    int c = std::max(1, int(s * dh + 0.5));
    return {(dw - c) / 2, 0, c, dh};
  }
  // Exact comparison is enough here: 352 / 288 and 176 / 144 are the same fraction, so both
  // divisions round to the same double.
  return {0, 0, dw, dh};
}

// The mean of equal values is that value, whatever the box size, so a different byte means weights
// that do not add up to one, a swapped channel, or an edge that is not where fitted() puts it.
TEST(Scaler, ConstantPictureStaysConstantInsideTheFittedRectangle) {
  // Three different values, none of them 0, so exchanged channels and picture mistaken for black
  // band both count as errors.
  const BYTE colour[3] = {10, 128, 250};
  const int sizes[][2] = {{33, 17},   {17, 33},     {101, 77},  {320, 240},  {352, 288},
                          {640, 480}, {1920, 1080}, {720, 576}, {4000, 100}, {100, 3000},
                          {1, 1},     {3, 2},       {64, 48},   {176, 144},  {95, 79}};
  const int dests[][2] = {{176, 144}, {128, 96}, {96, 80}};
  for (auto& sz : sizes) {
    Picture src(sz[0], sz[1]);
    for (int y = 0; y < src.h; ++y)
      for (int x = 0; x < src.w; ++x)
        for (int k = 0; k < 3; ++k) src.at(x, y)[k] = colour[k];
    for (auto& ds : dests) {
      SCOPED_TRACE(std::to_string(sz[0]) + "x" + std::to_string(sz[1]) + " -> " +
                   std::to_string(ds[0]) + "x" + std::to_string(ds[1]));
      Picture dst(ds[0], ds[1]);
      ScaleRgb24Frame(dst.px.data(), src.px.data(), src.w, src.h, dst.w, dst.h, 0);
      Rect r = fitted(src.w, src.h, dst.w, dst.h);
      // Mismatches are counted and checked once, which gives one failure per size pair instead of
      // one per byte.
      int wrong = 0;
      for (int y = 0; y < dst.h; ++y)
        for (int x = 0; x < dst.w; ++x) {
          bool inside = x >= r.left && x < r.left + r.cols && y >= r.top && y < r.top + r.rows;
          for (int k = 0; k < 3; ++k) wrong += dst.at(x, y)[k] != (inside ? colour[k] : 0);
        }
      EXPECT_EQ(wrong, 0);
    }
  }
}

// Both sizes have the same shape, so there are no bands and each output pixel covers exactly one
// 2x2 block. The division drops the remainder: 1, 2, 2 and 2 add up to 7 and give 1, where
// rounding would give 2.
TEST(Scaler, HalvingGivesTheTruncatedMeanOfEachBlock) {
  // A fixed seed, and mt19937 has a sequence set by the standard, so each run sees the same
  // picture.
  std::mt19937 rng(7);
  Picture src(352, 288);
  for (BYTE& b : src.px) b = BYTE(rng());
  Picture dst(176, 144);
  ScaleRgb24Frame(dst.px.data(), src.px.data(), 352, 288, 176, 144, 0);
  int wrong = 0;
  for (int y = 0; y < 144; ++y)
    for (int x = 0; x < 176; ++x)
      for (int k = 0; k < 3; ++k) {
        int sum = src.at(2 * x, 2 * y)[k] + src.at(2 * x + 1, 2 * y)[k] +
                  src.at(2 * x, 2 * y + 1)[k] + src.at(2 * x + 1, 2 * y + 1)[k];
        wrong += dst.at(x, y)[k] != sum / 4;
      }
  EXPECT_EQ(wrong, 0);
}

// Each output pixel lies wholly inside one source pixel, so no mixing is allowed and the bytes
// must match exactly.
TEST(Scaler, DoublingMakesEachPixelABlockAndFlipReversesRows) {
  std::mt19937 rng(3);
  Picture src(64, 48);
  for (BYTE& b : src.px) b = BYTE(rng());
  for (int flip : {0, 1}) {
    Picture dst(128, 96);
    ScaleRgb24Frame(dst.px.data(), src.px.data(), 64, 48, 128, 96, flip);
    int wrong = 0;
    for (int y = 0; y < 96; ++y)
      for (int x = 0; x < 128; ++x) {
        // Flipped, output rows 0 and 1 come from source row 47, and rows 94 and 95 from source row
        // 0.
        int sy = flip ? 47 - y / 2 : y / 2;
        for (int k = 0; k < 3; ++k) wrong += dst.at(x, y)[k] != src.at(x / 2, sy)[k];
      }
    EXPECT_EQ(wrong, 0) << "flip " << flip;
  }
}

// 320x240 fitted to 176 columns needs 176 * 240 / 320 = 132 rows, leaving (144 - 132) / 2 = 6
// above and below. Picture rows are therefore 6 to 137.
TEST(Scaler, FourByThreeIntoQcifLeavesSixBlackRowsEachSide) {
  Picture src(320, 240);
  // Values run from 1 to 200 and never reach 0, so a truncated mean inside the picture is at least
  // 1 and counts as lit.
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x)
      for (int k = 0; k < 3; ++k) src.at(x, y)[k] = BYTE(1 + (x + y + k) % 200);
  Picture dst(176, 144);
  ScaleRgb24Frame(dst.px.data(), src.px.data(), 320, 240, 176, 144, 0);
  for (int y = 0; y < 144; ++y) {
    int lit = 0;
    for (int x = 0; x < 176; ++x) lit += dst.at(x, y)[0] != 0;
    EXPECT_EQ(lit, (y >= 6 && y < 138) ? 176 : 0) << "row " << y;
  }
}

TEST(Scaler, RowCopyKeepsOrFlipsRows) {
  std::vector<BYTE> src = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::vector<BYTE> dst(12);
  // The third argument is the row length in bytes, not pixels: 12 bytes are three rows of 4.
  // Flipping reverses the order of the rows but leaves the bytes inside each one alone.
  CopyRgb24Rows(dst.data(), src.data(), 4, 3, 0);
  EXPECT_EQ(dst, src);
  CopyRgb24Rows(dst.data(), src.data(), 4, 3, 1);
  EXPECT_EQ(dst, (std::vector<BYTE>{9, 10, 11, 12, 5, 6, 7, 8, 1, 2, 3, 4}));
}

// ---- against ffmpeg's area scaler -------------------------------------

std::vector<BYTE> readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, so callers check the size before using the
  // data.
  return std::vector<BYTE>(std::istreambuf_iterator<char>(f), {});
}

// Goes through the shell, which is why callers quote their paths. A command that fails or is not
// found gives false.
bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// One frame is written as raw BGR, and that same file feeds both scalers. Differences in decoding
// or in the first resize therefore cannot enter the comparison; only the final reduction is
// measured.
TEST(Scaler, CloseToFfmpegAreaScaling) {
  std::string dir = vy::makeTempFolder("scaler");
  ASSERT_FALSE(dir.empty());
  // Without the shared clip, a blurred test picture stands in for it.
  std::string clip = vytest::Media("foreman_cif_h264.mp4");
  std::string input = std::ifstream(clip).good()
                          ? "-i \"" + clip + "\""
                          : std::string("-f lavfi -i testsrc2=size=352x288,gblur=sigma=1.5");
  // At 16:9 into 176 columns the 12-bit steps, rounded up so the last row and
  // column are complete, run a quarter pixel ahead by the far edge: about 39 dB.
  struct Case {
    int sw, sh, dw, dh;
    double minPsnr;
  } cases[] = {{352, 288, 176, 144, 40}, {640, 480, 176, 144, 40},  {320, 240, 128, 96, 40},
               {352, 288, 96, 80, 40},   {720, 576, 176, 144, 40},  {720, 480, 128, 96, 40},
               {1920, 1080, 96, 80, 40}, {1280, 720, 176, 144, 38}, {1920, 1080, 176, 144, 38}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " + std::to_string(c.dw) +
                 "x" + std::to_string(c.dh));
    // The reference is scaled to the fitted rectangle alone, without bands, so the comparison
    // below shifts by r.left and r.top on the output side.
    Rect r = fitted(c.sw, c.sh, c.dw, c.dh);
    std::string srcFile = dir + "/src.rgb", refFile = dir + "/ref.rgb";
    // All widths here give rows that need no padding, so raw frames are DIB rows.
    ASSERT_TRUE(run("ffmpeg -nostdin -v error -y " + input +
                    " -frames:v 1 -vf scale=" + std::to_string(c.sw) + ":" + std::to_string(c.sh) +
                    ":flags=bicubic -pix_fmt bgr24 -f rawvideo \"" + srcFile + "\""));
    // Planar RGB (gbrp) before the scale keeps the reference in RGB, so no chroma subsampling
    // blurs it.
    ASSERT_TRUE(run("ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt bgr24 -s " +
                    std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -i \"" + srcFile +
                    "\" -vf format=gbrp,scale=" + std::to_string(r.cols) + ":" +
                    std::to_string(r.rows) + ":flags=area,format=bgr24 -f rawvideo \"" + refFile +
                    "\""));
    std::vector<BYTE> src = readAll(srcFile), ref = readAll(refFile);
    // Must stop the test on a short frame, because the scaler gets only a pointer and the sizes
    // and would read past the end.
    ASSERT_EQ(src.size(), size_t(c.sw) * c.sh * 3);
    ASSERT_EQ(ref.size(), size_t(r.cols) * r.rows * 3);
    Picture dst(c.dw, c.dh);
    ScaleRgb24Frame(dst.px.data(), src.data(), c.sw, c.sh, c.dw, c.dh, 0);
    double se = 0;
    for (int y = 0; y < r.rows; ++y)
      for (int x = 0; x < r.cols; ++x)
        for (int k = 0; k < 3; ++k) {
          // The output is addressed through its stride, the reference as tightly packed rows of
          // r.cols * 3 bytes.
          double e = double(dst.at(r.left + x, r.top + y)[k]) -
                     double(ref[(size_t(y) * r.cols + x) * 3 + k]);
          se += e * e;
        }
    double mse = se / (double(r.rows) * r.cols * 3);
    // Identical pictures would divide by zero, hence the fixed 99. A limit of 40 dB allows a mean
    // squared error of about 6.5, and 38 dB about 10.3.
    double psnr = mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
    std::printf("  %dx%d -> %dx%d: PSNR %.2f dB\n", c.sw, c.sh, c.dw, c.dh, psnr);
    EXPECT_GE(psnr, c.minPsnr);
  }
  vy::removeTree(dir);
}

// YUV pictures into RGB24: ffmpeg's exact BT.601 conversion (nearest chroma,
// accurate rounding) is the reference, on a picture whose rows
// need padding; and every grey level comes back from the encoder's own
// RGB-to-luma rule (16 + 219 x / 255, rounded) as itself.
TEST(YuvToRgb24, MatchesFfmpegAndKeepsGreyLevels) {
  std::string dir = vy::makeTempFolder("yuvrgb");
  ASSERT_FALSE(dir.empty());
  // 34 pixels are 102 bytes, padded to 104 in the output, while the reference stays packed at 102.
  // The chroma planes are 17x9.
  const int w = 34, h = 18, cw = w / 2, ch = h / 2;
  const std::string yuv = dir + "/p.yuv", bgr = dir + "/p.bgr";
  ASSERT_TRUE(
      run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=34x18 -frames:v 1 "
          "-pix_fmt yuv420p -f rawvideo \"" +
          yuv + "\""));
  ASSERT_TRUE(
      run("ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt yuv420p -s 34x18 -i \"" + yuv +
          "\" -sws_flags neighbor+accurate_rnd+full_chroma_int -vf format=yuv444p,format=bgr24 "
          "-f rawvideo \"" +
          bgr + "\""));
  const std::vector<BYTE> in = readAll(yuv), ref = readAll(bgr);
  // 612 luma bytes and two chroma planes of 153 make 918. The planes follow each other as Y, U, V,
  // so U starts at 612 and V at 765.
  ASSERT_EQ(in.size(), size_t(w * h + 2 * cw * ch));
  ASSERT_EQ(ref.size(), size_t(w * h * 3));
  Picture out(w, h);
  I420ToRgb24(out.px.data(), Rgb24Stride(w), in.data(), w, in.data() + w * h, cw,
              in.data() + w * h + cw * ch, cw, w, h);
  int worst = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < 3; ++k)
        worst = std::max(worst, std::abs(out.at(x, y)[k] - ref[(size_t(y) * w + x) * 3 + k]));
  // One level of difference is allowed for rounding; the largest single error counts, not the
  // average.
  EXPECT_LE(worst, 1);
  vy::removeTree(dir);

  for (int level = 16; level <= 235; ++level) {
    // Chroma 128 is neutral, so the three channels must come out equal.
    const BYTE yv = BYTE(level), c = 128;
    // One pixel takes 3 bytes, and the stride of 4 matches this array.
    BYTE px[4] = {};
    I420ToRgb24(px, 4, &yv, 1, &c, 1, &c, 1, 1, 1);
    EXPECT_EQ(px[0], px[1]);
    EXPECT_EQ(px[1], px[2]);
    // Adding 127 before the division rounds to the nearest. Level 126 gives grey 128, and (219 *
    // 128 + 127) / 255 = 110 leads back to 126.
    EXPECT_EQ(16 + (219 * px[0] + 127) / 255, level);
  }
}

// The vector row kernels give the bytes of their plain forms, for every
// length of tail and the extreme levels and weights.
TEST(RowKernels, MatchTheirPlainForms) {
  std::mt19937 rng(7);
  // About one byte in eight is forced to 0 and another to 255, so that the ends of the range,
  // where clamping matters, turn up in each longer row.
  auto fill = [&](std::vector<BYTE>& v) {
    for (BYTE& b : v) {
      const int r = int(rng() % 8);
      b = r == 0 ? 0 : r == 1 ? 255 : BYTE(rng());
    }
  };
  // Short widths and ones just beside multiples of 8 leave tails of different lengths after the
  // vector part.
  for (int w : {1, 2, 7, 8, 9, 10, 11, 17, 18, 33, 64, 175, 176, 481, 1920, 1921}) {
    SCOPED_TRACE(w);
    // Chroma rounds up: a row of 7 pixels needs 4 samples, the last one serving a single pixel.
    std::vector<BYTE> y(static_cast<size_t>(w)), u(size_t(w + 1) / 2), v(size_t(w + 1) / 2);
    fill(y), fill(u), fill(v);
    // Eight marker bytes follow the row, and both buffers start out identical, so a write beyond
    // the row in only one of them breaks equality.
    std::vector<BYTE> got(size_t(w) * 3 + 8, 0xAA), want(got);
    kobalt_rows::I420Row(got.data(), y.data(), u.data(), v.data(), w);
    kobalt_rows::I420RowPlain(want.data(), y.data(), u.data(), v.data(), w);
    EXPECT_EQ(got, want);  // the bytes behind the row stay untouched too

    // The weighted kernels work on single channel bytes, so a row has three values per pixel.
    const int n = w * 3;
    std::vector<BYTE> p(static_cast<size_t>(n));
    fill(p);
    for (std::uint32_t weight : {0u, 1u, 2047u, 4095u, 4096u}) {
      // The four extra sums behind the row are compared as well, which exposes a vector store that
      // runs over.
      std::vector<std::uint32_t> a(size_t(n) + 4), b;
      // Starting sums stay below 255 * 4096 = 1044480, the largest byte times the largest weight
      // used here.
      for (auto& x : a) x = rng() % (255u * 4096u);
      b = a;
      kobalt_rows::AddWeighted(a.data(), p.data(), n, weight);
      kobalt_rows::AddWeightedPlain(b.data(), p.data(), n, weight);
      EXPECT_EQ(a, b) << "add " << weight;
      kobalt_rows::SetWeighted(a.data(), p.data(), n, weight);
      kobalt_rows::SetWeightedPlain(b.data(), p.data(), n, weight);
      EXPECT_EQ(a, b) << "set " << weight;
    }
  }
}

// Scaling 4:2:0 row by row gives the pixels of converting the whole picture
// first and scaling that, upright and flipped, shrinking and enlarging, with
// odd sizes and padded planes.
TEST(Scaler, YuvRowByRowEqualsConvertingTheWholePictureFirst) {
  struct Case {
    int sw, sh, dw, dh;
  } cases[] = {{1920, 1080, 176, 144}, {480, 270, 128, 96},  {352, 288, 176, 144}, {35, 19, 96, 80},
               {64, 48, 128, 96},      {176, 144, 176, 144}, {97, 211, 96, 80},    {1, 1, 96, 80}};
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    // Strides are wider than the rows, and the padding holds random bytes. For 35x19 the luma
    // stride is 40, the chroma stride 21 and the chroma height 10, with odd sizes rounded up.
    const int ys = c.sw + 5, cs = (c.sw + 1) / 2 + 3, ch = (c.sh + 1) / 2;
    std::vector<BYTE> y(size_t(ys) * c.sh), u(size_t(cs) * ch), v(u.size());
    for (auto* plane : {&y, &u, &v})
      for (BYTE& b : *plane) b = BYTE(rng());
    // Converted once, upright; flipping is left to the scaling step in both directions.
    Picture whole(c.sw, c.sh);
    I420ToRgb24(whole.px.data(), Rgb24Stride(c.sw), y.data(), ys, u.data(), cs, v.data(), cs, c.sw,
                c.sh);
    for (int flip = 0; flip < 2; ++flip) {
      SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " +
                   std::to_string(c.dw) + "x" + std::to_string(c.dh) + " flip " +
                   std::to_string(flip));
      Picture want(c.dw, c.dh), got(c.dw, c.dh);
      ScaleRgb24Frame(want.px.data(), whole.px.data(), c.sw, c.sh, c.dw, c.dh, flip);
      ScaleI420ToRgb24(got.px.data(), c.dw, c.dh, y.data(), ys, u.data(), cs, v.data(), cs, c.sw,
                       c.sh, flip);
      // Compares whole buffers, so the bands and row padding must agree as well as the picture.
      EXPECT_EQ(got.px, want.px);
    }
  }
}

}  // namespace

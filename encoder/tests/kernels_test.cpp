// The packed kernels against plain ones written the straightforward way:
// every result must be equal, ties included.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <random>
#include <vector>

#include "convert.h"
#include "platform/cpu.h"
#include "motion_search.h"
#include "quantizer.h"
#include "vop_state.h"
#include "vytest/media.h"

using namespace vidraft;

namespace {

struct Picture {
  int w, h;
  std::vector<uint8_t> y;
};

// Plain ring search: centre, then rings outwards, each ring from its
// top-left corner clockwise, keeping strictly smaller SADs; then the eight
// half-sample neighbours.
void plainSearch(const Picture& cur, const Picture& ref, int mbx, int mby, int range, int rounding, int* mvx, int* mvy,
                 int* sadOut) {
  const int cols = cur.w / 16, rows = cur.h / 16;
  auto at = [&](const Picture& p, int x, int y) { return static_cast<int>(p.y[static_cast<size_t>(y) * p.w + x]); };
  const int x0 = 16 * mbx, y0 = 16 * mby;
  const int wx0 = mbx > 0 ? x0 - 16 : 0, wy0 = mby > 0 ? y0 - 16 : 0;
  const int wx1 = mbx < cols - 1 ? x0 + 32 : x0 + 16, wy1 = mby < rows - 1 ? y0 + 32 : y0 + 16;
  auto fullSad = [&](int dx, int dy) {
    int s = 0;
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) s += std::abs(at(ref, x0 + dx + c, y0 + dy + r) - at(cur, x0 + c, y0 + r));
    return s;
  };
  auto inside = [&](int dx, int dy) {
    return x0 + dx >= wx0 && y0 + dy >= wy0 && x0 + dx + 16 <= wx1 && y0 + dy + 16 <= wy1;
  };
  int best = fullSad(0, 0), bx = 0, by = 0;
  for (int ring = 1; ring <= range && best > 0; ++ring) {
    int dx = -ring, dy = -ring;
    for (int k = 0; k < 8 * ring; ++k) {
      if (inside(dx, dy)) {
        const int s = fullSad(dx, dy);
        if (s < best) {
          best = s;
          bx = dx;
          by = dy;
        }
      }
      if (k < 2 * ring)
        ++dx;
      else if (k < 4 * ring)
        ++dy;
      else if (k < 6 * ring)
        --dx;
      else
        --dy;
    }
  }
  static const int kCand[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
  int hbx = 0, hby = 0;
  for (const auto& c : kCand) {
    const int fx = x0 + bx, fy = y0 + by;
    if ((c[0] < 0 && fx <= wx0) || (c[0] > 0 && fx + 16 >= wx1) || (c[1] < 0 && fy <= wy0) ||
        (c[1] > 0 && fy + 16 >= wy1))
      continue;
    const int px = fx + (c[0] < 0 ? -1 : 0), py = fy + (c[1] < 0 ? -1 : 0);
    int s = 0;
    for (int r = 0; r < 16; ++r)
      for (int q = 0; q < 16; ++q) {
        // Only the samples the position needs: the others may lie outside.
        const int a = at(ref, px + q, py + r);
        int v;
        if (c[0] && c[1])
          v = (a + at(ref, px + q + 1, py + r) + at(ref, px + q, py + r + 1) + at(ref, px + q + 1, py + r + 1) + 2 -
               rounding) >>
              2;
        else if (c[0])
          v = (a + at(ref, px + q + 1, py + r) + 1 - rounding) >> 1;
        else
          v = (a + at(ref, px + q, py + r + 1) + 1 - rounding) >> 1;
        s += std::abs(v - at(cur, x0 + q, y0 + r));
      }
    if (s < best) {
      best = s;
      hbx = c[0];
      hby = c[1];
    }
  }
  int vx = 2 * bx + hbx, vy = 2 * by + hby;
  if ((mbx == 0 && vx < 0) || (mbx == cols - 1 && vx > 0)) vx = 0;
  if ((mby == 0 && vy < 0) || (mby == rows - 1 && vy > 0)) vy = 0;
  *mvx = vx;
  *mvy = vy;
  *sadOut = best;
}

// Every macroblock of cur searched against ref, at wide and narrow ranges,
// both roundings and at every processor level, against the plain search.
void expectSearchesEqual(const Picture& cur, const Picture& ref, const std::string& what,
                         std::initializer_list<int> ranges = {15, 3}) {
  const int w = cur.w, h = cur.h;
  for (int range : ranges) {
    vy::forEachCpuLevel([&](vy::CpuLevel level) {
      TMotionSearch me(w, h);
      me.setRange(range);
      me.setPictures(cur.y.data(), ref.y.data());
      VopState s(w, h);
      for (int rounding = 0; rounding < 2; ++rounding)
        for (int my = 0; my < h / 16; ++my)
          for (int mx = 0; mx < w / 16; ++mx) {
            me.search(s, mx, my, rounding);
            int vx, vy, sad;
            plainSearch(cur, ref, mx, my, range, rounding, &vx, &vy, &sad);
            const int n = s.index(mx, my);
            const std::string where = what + " mb " + std::to_string(mx) + "," + std::to_string(my) + " range " +
                                      std::to_string(range) + " " + vy::cpuLevelName(level);
            ASSERT_EQ(s.mvx[n], vx) << where;
            ASSERT_EQ(s.mvy[n], vy) << where;
            ASSERT_EQ(s.sad[n], sad) << where;
          }
    });
  }
}

}  // namespace

// Random, smooth-and-shifted, flat (ties everywhere) and extreme (the
// largest SADs) pictures, each size's corner and edge macroblocks.
TEST(Kernels, SearchEqualsPlainRingSearch) {
  std::mt19937 rng(11);
  const int sizes[][2] = {{176, 144}, {128, 96}, {48, 32}, {16, 16}};
  for (const auto& sz : sizes) {
    const int w = sz[0], h = sz[1];
    for (int kind = 0; kind < 4; ++kind) {
      Picture ref{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h)}, cur = ref;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const size_t i = static_cast<size_t>(y) * w + x;
          if (kind == 0) {
            ref.y[i] = static_cast<uint8_t>(rng());
            cur.y[i] = static_cast<uint8_t>(rng());
          } else if (kind == 1) {
            ref.y[i] = static_cast<uint8_t>((x * 7 + y * 3 + (x * y) / 5) & 255);
            cur.y[i] =
                static_cast<uint8_t>((((x + 3) * 7 + (y - 2) * 3 + ((x + 3) * (y - 2)) / 5) & 255) ^ (rng() & 3));
          } else if (kind == 2) {
            ref.y[i] = static_cast<uint8_t>(100 + ((x / 16 + y / 16) & 1));
            cur.y[i] = 100;
          } else {
            ref.y[i] = static_cast<uint8_t>(255 - (rng() % 3 == 0));
            cur.y[i] = 0;
          }
        }
      expectSearchesEqual(cur, ref, std::to_string(w) + "x" + std::to_string(h) + " kind " + std::to_string(kind));
    }
  }
}

// Real pictures: successive and more distant pictures of the shared clips
// (camera motion, people, noise of the source) at the largest and the
// smallest picture size, with the converter's range.
TEST(Kernels, SearchEqualsPlainRingSearchOnRealPictures) {
  const std::string dir = vytest::MediaDir() + "/";
  int tried = 0;
  for (const char* clip : {"foreman_cif_h264.mp4", "echo-hereweare.webm"})
    for (const auto& sz : {std::pair{176, 144}, std::pair{96, 80}}) {
      const int w = sz.first, h = sz.second;
      const std::string path = ::testing::TempDir() + "vidraft_me_" + std::to_string(w) + ".yuv";
      const std::string cmd = "ffmpeg -nostdin -v error -y -ss 1 -i " + dir + clip + " -vf scale=" + std::to_string(w) +
                              "x" + std::to_string(h) + " -frames:v 6 -pix_fmt gray -f rawvideo " + path +
                              " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) continue;
      std::ifstream f(path, std::ios::binary);
      const std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      std::remove(path.c_str());
      const size_t fs = static_cast<size_t>(w) * h;
      if (all.size() < 6 * fs) continue;
      auto picture = [&](int i) {
        return Picture{w, h,
                       std::vector<uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(i * fs),
                                            all.begin() + static_cast<std::ptrdiff_t>((i + 1) * fs))};
      };
      for (const auto& [c, r] : {std::pair{1, 0}, std::pair{5, 2}})
        expectSearchesEqual(
            picture(c), picture(r),
            std::string(clip) + " " + std::to_string(w) + " " + std::to_string(c) + "/" + std::to_string(r), {15});
      ++tried;
    }
  if (!tried) GTEST_SKIP() << vytest::MissingMedia("foreman_cif_h264.mp4");
}

namespace {

int plainDequant(int level, int qp) {
  if (level == 0) return 0;
  int r = (2 * std::abs(level) + 1) * qp;
  if ((qp & 1) == 0) r -= 1;
  r = level < 0 ? -r : r;
  return r < -2048 ? -2048 : r > 2047 ? 2047 : r;
}

}  // namespace

// Every QP over coefficients from the extremes to the quantiser's steps:
// levels past 2047, reconstructions clipping at -2048 and 2047, the dead
// zone's edge and -32768 itself; the SSE2 and, where the machine has it,
// the AVX2 form.
TEST(Kernels, QuantiserEqualsPlainFormulas) {
  std::vector<short> values = {0,  1,    -1,    2,    -2,    15,   -15,  16,    -16,  17,    62,     -62,   63,
                               64, 2047, -2047, 2048, -2048, 2049, 4095, -4095, 4096, 32767, -32767, -32768};
  std::mt19937 rng(3);
  while (values.size() < 384) values.push_back(static_cast<short>(static_cast<int>(rng() % 9000) - 4500));
  vy::forEachCpuLevel([&](vy::CpuLevel cpu) {
    TQuantizer q(QpCoefficients{22, 91, 60, 155, 420, 2200});
    SCOPED_TRACE(vy::cpuLevelName(cpu));
    for (int qp = 1; qp <= 31; ++qp) {
      const int mult = 32767 / qp + 1;
      for (int exact = 0; exact < 2; ++exact) {
        VopState s(16, 16);
        std::vector<short> c(values);
        q.quantInter(s, 0, 0, c.data(), qp, exact != 0);
        const int* lv = s.levelsOf(s.index(0, 0));
        for (int i = 0; i < 384; ++i) {
          int a = std::abs(static_cast<int>(values[static_cast<size_t>(i)])) - qp / 2;
          if (a < 0) a = 0;
          a = exact ? a / (2 * qp) : (a * mult) >> 16;
          if (a > 2047) a = 2047;
          const int level = values[static_cast<size_t>(i)] < 0 ? -a : a;
          ASSERT_EQ(lv[i], level) << "qp " << qp << " value " << values[static_cast<size_t>(i)];
          ASSERT_EQ(c[static_cast<size_t>(i)], plainDequant(level, qp))
              << "qp " << qp << " value " << values[static_cast<size_t>(i)];
        }
      }
      // Intra AC levels have no dead zone.
      VopState s(16, 16);
      std::vector<short> c(values);
      for (int b = 0; b < 6; ++b) c[static_cast<size_t>(64 * b)] = 1000;
      q.quantIntra(s, 0, 0, c.data(), qp, false);
      const int* lv = s.levelsOf(s.index(0, 0));
      for (int i = 0; i < 384; ++i) {
        if (i % 64 == 0) continue;
        int a = (std::abs(static_cast<int>(values[static_cast<size_t>(i)])) * mult) >> 16;
        if (a > 2047) a = 2047;
        const int level = values[static_cast<size_t>(i)] < 0 ? -a : a;
        ASSERT_EQ(lv[i], level) << "intra qp " << qp << " value " << values[static_cast<size_t>(i)];
        ASSERT_EQ(c[static_cast<size_t>(i)], plainDequant(level, qp)) << "intra qp " << qp;
      }
    }
  });
}

TEST(Kernels, PredictionSumsClipAsPlainOnes) {
  alignas(16) short pred[384], res[384], out[384];
  const short extremes[] = {-32768, -32767, -256, -255, -1, 0, 1, 254, 255, 256, 32512, 32767};
  for (int i = 0; i < 384; ++i) {
    pred[i] = static_cast<short>((i * 37) % 256);
    res[i] = extremes[i % 12];
  }
  subtractPrediction(pred, res, out);
  for (int i = 0; i < 384; ++i) ASSERT_EQ(out[i], std::max(-32768, std::min(32767, res[i] - pred[i]))) << i;
  addPrediction(pred, res, out);
  for (int i = 0; i < 384; ++i) ASSERT_EQ(out[i], std::max(0, std::min(255, res[i] + pred[i]))) << i;
}

// Plain planar 4:2:0 input: every sample value through the range maps, rows
// with a tail shorter than the packed step.
TEST(Kernels, PlanarConversionEqualsRangeMaps) {
  const int w = 40, h = 14;
  std::vector<uint8_t> src(static_cast<size_t>(w) * h * 3 / 2);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + i / 256);
  std::vector<uint8_t> y(static_cast<size_t>(w) * h), u(static_cast<size_t>(w / 2) * (h / 2)), v(u.size());
  ConvertJob j;
  j.src = src.data();
  j.srcU = src.data() + w * h;
  j.srcV = j.srcU + u.size();
  j.y = y.data();
  j.u = u.data();
  j.v = v.data();
  j.width = w;
  j.height = h;
  j.srcWidth = w;
  ASSERT_TRUE(runConversion(j, false, 12));
  for (size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], lumaRange(src[i])) << i;
  for (size_t i = 0; i < u.size(); ++i) {
    ASSERT_EQ(u[i], chromaRange(j.srcU[i])) << i;
    ASSERT_EQ(v[i], chromaRange(j.srcV[i])) << i;
  }
}

// Classification sums over random and extreme samples (differences that
// do not fit 16 bits, values at the grading threshold).
TEST(Kernels, ClassificationSumsEqualPlainOnes) {
  std::mt19937 rng(5);
  const short pick[] = {-32768, -32767, -3, -2, 0, 2, 3, 255, 32767};
  for (int pass = 0; pass < 40; ++pass) {
    short a[384], b[384];
    for (int i = 0; i < 384; ++i) {
      // Extremes; small values whose count falls around the grading limits; samples.
      a[i] = pass < 15   ? pick[rng() % 9]
             : pass < 30 ? static_cast<short>(static_cast<int>(rng() % (7 + pass - 15)) - 3)
                         : static_cast<short>(rng() % 256);
      b[i] = pass < 20 ? pick[rng() % 9] : static_cast<short>(rng() % 256);
    }
    int largest = 0;
    for (int k = 0; k < 6; ++k) {
      int s = 0;
      for (int i = 0; i < 64; ++i) s += std::abs(a[64 * k + i] - b[64 * k + i]);
      ASSERT_EQ(blockSad8(a + 64 * k, b + 64 * k), s);
      largest = std::max(largest, s);
    }
    ASSERT_EQ(largestBlockSad(a, b), largest);
    int count = 0, sum = 0;
    for (int i = 0; i < 256; ++i) {
      count += std::abs(a[i]) > 2;
      sum += a[i];
    }
    const int grade = count <= 90 ? 3 : count <= 120 ? 2 : count <= 190 ? 1 : 0;
    ASSERT_EQ(gradeMacroblock(a, 0), grade) << count;
    int dev = 0;
    for (int i = 0; i < 256; ++i) dev += std::abs(a[i] - (sum >> 8));
    for (int sad : {dev + 639, dev + 640, dev + 641}) ASSERT_EQ(chooseInter(sad, a), dev >= sad - 640);
  }
}

// Plain 24- and 32-bit RGB (rows bottom first) against the weights written
// out pixel by pixel, with a row tail shorter than the packed step and the
// extremes of every component, at every processor level.
TEST(Kernels, RgbConversionEqualsWeights) {
  const int w = 44, h = 6;
  vy::forEachCpuLevel([&](vy::CpuLevel level) {
    SCOPED_TRACE(vy::cpuLevelName(level));
    std::mt19937 rng(9);
    for (int bpp : {24, 32}) {
      const int bytes = bpp / 8;
      std::vector<uint8_t> src(static_cast<size_t>(w) * h * bytes);
      for (size_t i = 0; i < src.size(); ++i) src[i] = i < 96 ? ((i / 3) % 2 ? 255 : 0) : static_cast<uint8_t>(rng());
      std::vector<uint8_t> y(static_cast<size_t>(w) * h), u(static_cast<size_t>(w / 2) * (h / 2)), v(u.size());
      ConvertJob j;
      j.src = src.data() + static_cast<size_t>(w) * bytes * (h - 1);
      j.y = y.data();
      j.u = u.data();
      j.v = v.data();
      j.width = w;
      j.height = h;
      j.srcWidth = w;
      ASSERT_TRUE(runConversion(j, false, bpp));
      for (int row = 0; row < h; ++row)
        for (int x = 0; x < w; ++x) {
          const uint8_t* p = j.src - static_cast<std::ptrdiff_t>(row) * w * bytes + x * bytes;
          const int b = p[0], g = p[1], r = p[2];
          ASSERT_EQ(y[static_cast<size_t>(row) * w + x], lumaRange((29 * b + 150 * g + 77 * r) >> 8))
              << bpp << " " << x;
          if (row % 2) continue;
          const size_t c = static_cast<size_t>(row / 2) * (w / 2) + x / 2;
          if (x % 2 == 0)
            ASSERT_EQ(u[c], chromaRange(((131 * b - 87 * g - 44 * r) >> 8) + 128)) << bpp << " " << x;
          else
            ASSERT_EQ(v[c], chromaRange(((-21 * b - 110 * g + 131 * r) >> 8) + 128)) << bpp << " " << x;
        }
    }
  });
}

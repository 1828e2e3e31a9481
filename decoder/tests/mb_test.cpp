// Macroblock-layer rules: DC scaler, the standard's rounding division,
// vector reconstruction and prediction, chroma vectors, half-pel prediction
// with edge repeat and rounding control; and hand-built macroblocks.
#include <gtest/gtest.h>

#include "corvane/ring_buffer.h"
#include "frame_queue.h"
#include "mb_decoder.h"
#include "stream_decoder.h"
#include "test_util.h"
#include "vidmelt/vop_parser.h"

using namespace vidmelt;
using vmtest::BitWriter;

namespace {

TEST(MbRules, DcScaler) {
  struct {
    int qp, luma, chroma;
  } rows[] = {{1, 8, 8}, {4, 8, 8}, {5, 10, 9}, {8, 16, 10}, {9, 17, 11}, {24, 32, 18}, {25, 34, 19}, {31, 46, 25}};
  for (auto r : rows) {
    EXPECT_EQ(dcScale(r.qp, true), r.luma) << r.qp;
    EXPECT_EQ(dcScale(r.qp, false), r.chroma) << r.qp;
  }
}

TEST(MbRules, RoundingDivisionIsSymmetric) {
  struct {
    int a, b, q;
  } rows[] = {{1024, 8, 128}, {1020, 8, 128}, {1019, 8, 127}, {-1020, 8, -128}, {-1019, 8, -127},
              {7, 2, 4},      {-7, 2, -4},    {-3, 6, -1},    {0, 5, 0},        {5, 0, 0}};
  for (auto r : rows) EXPECT_EQ(divRound(r.a, r.b), r.q) << r.a << "/" << r.b;
}

TEST(MbRules, VectorWrapsIntoRange) {
  struct {
    int pred, code, residual, fcode, v;
  } rows[] = {
      {31, 1, 0, 1, -32},                       // 32 wraps to -32
      {-32, -1, 0, 1, 31},                      // -33 wraps to 31
      {0, 0, 0, 3, 0},     {0, 2, 1, 2, 4},     // (2-1)*2 + 1 + 1
      {0, -2, 1, 2, -4},   {60, 3, 0, 2, -63},  // 60 + 5 = 65 > 63: minus 128
      {10, -1, 0, 1, 9},
  };
  for (auto r : rows) EXPECT_EQ(reconstructMv(r.pred, r.code, r.residual, r.fcode), r.v) << r.pred << " " << r.code;
}

TEST(MbRules, ChromaVectors) {
  struct {
    int mv, c;
  } one[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 3}, {6, 3}, {-1, -1}, {-2, -1}, {-3, -1}, {-4, -2}, {-6, -3}};
  for (auto r : one) EXPECT_EQ(chromaMv1(r.mv), r.c) << r.mv;
  struct {
    int sum, c;
  } four[] = {{4, 1}, {0, 0}, {2, 0}, {3, 1}, {14, 2}, {16, 2}, {-4, -1}, {-14, -2}, {30, 4}, {-33, -4}};
  for (auto r : four) EXPECT_EQ(chromaMv4(r.sum), r.c) << r.sum;
}

TEST(MbRules, MedianPredictionAtPictureEdges) {
  TMBInfo info(48, 32);  // 3 x 2 macroblocks
  auto set = [&](int mx, int my, int k, int x, int y) {
    size_t at = size_t(my * 2 + (k >> 1)) * (info.mbw * 2) + mx * 2 + (k & 1);
    info.mvx[at] = int16_t(x);
    info.mvy[at] = int16_t(y);
  };
  int px, py;
  predictMv(info, 0, 0, 0, &px, &py);  // nothing around: 0
  EXPECT_EQ(px, 0);
  set(0, 0, 1, 6, -2);                 // left macroblock's block 1
  predictMv(info, 1, 0, 0, &px, &py);  // first row: the left candidate alone
  EXPECT_EQ(px, 6);
  EXPECT_EQ(py, -2);
  // Second row, middle: median of left, above, above-right.
  set(0, 1, 1, 2, 2);
  set(1, 0, 2, 8, 8);
  set(2, 0, 2, 4, -8);
  predictMv(info, 1, 1, 0, &px, &py);
  EXPECT_EQ(px, 4);
  EXPECT_EQ(py, 2);
  // Last column: the above-right candidate is outside and counts as 0.
  set(1, 1, 1, 10, 10);
  set(2, 0, 2, 12, 12);
  predictMv(info, 2, 1, 0, &px, &py);
  EXPECT_EQ(px, 10);
  EXPECT_EQ(py, 10);
  // First column: the left candidate counts as 0.
  set(0, 0, 2, 5, 5);
  set(1, 0, 2, 7, 7);
  predictMv(info, 0, 1, 0, &px, &py);
  EXPECT_EQ(px, 5);
}

TEST(MbRules, HalfPelPredictionRepeatsEdgesAndHonoursRounding) {
  uint8_t ref[16 * 16];
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 16; ++i) ref[j * 16 + i] = uint8_t(10 + i + 16 * j);
  uint8_t out[8 * 8];
  // 20 pixels left of the picture: every sample is the row's left edge.
  predictBlock(ref, 16, 16, 16, 0, 0, -40, 0, 8, 0, out, 8);
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 8; ++i) ASSERT_EQ(out[j * 8 + i], ref[j * 16]);
  // Below the bottom right corner.
  predictBlock(ref, 16, 16, 16, 8, 8, 40, 40, 8, 0, out, 8);
  for (int k = 0; k < 64; ++k) ASSERT_EQ(out[k], ref[255]);
  // Horizontal half between 10 and 11.
  predictBlock(ref, 16, 16, 16, 0, 0, 1, 0, 8, 0, out, 8);
  EXPECT_EQ(out[0], 11);
  predictBlock(ref, 16, 16, 16, 0, 0, 1, 0, 8, 1, out, 8);
  EXPECT_EQ(out[0], 10);
  // Diagonal: (10 + 11 + 26 + 27 + 2 - r) >> 2.
  predictBlock(ref, 16, 16, 16, 0, 0, 1, 1, 8, 0, out, 8);
  EXPECT_EQ(out[0], 19);
  predictBlock(ref, 16, 16, 16, 0, 0, 1, 1, 8, 1, out, 8);
  EXPECT_EQ(out[0], 18);
  // Half-pel at the right edge repeats the last column.
  predictBlock(ref, 16, 16, 16, 8, 0, 15, 0, 8, 0, out, 8);
  EXPECT_EQ(out[7], ref[15]);
}

// Every vector that reaches past each side of a small reference, for both
// block sizes and roundings, against the prediction written out directly:
// the edge samples repeated, then the half-sample averages.
TEST(MbRules, HalfPelPredictionEqualsTheDirectFormulaAcrossTheEdges) {
  const int w = 32, h = 16, stride = 40;
  std::vector<uint8_t> ref(size_t(stride) * h);
  for (size_t k = 0; k < ref.size(); ++k) ref[k] = uint8_t((k * 37 + (k >> 3) * 11) & 255);
  auto at = [&](int x, int y) { return int(ref[size_t(std::clamp(y, 0, h - 1)) * stride + std::clamp(x, 0, w - 1)]); };
  for (int size : {8, 16})
    for (int rounding : {0, 1})
      for (int x0 : {0, size})
        for (int my = -44; my <= 44; ++my)
          for (int mx = -44; mx <= 76; ++mx) {
            uint8_t out[16 * 16];
            predictBlock(ref.data(), stride, w, h, x0, 0, mx, my, size, rounding, out, 16);
            const int hx = mx & 1, hy = my & 1, sx = x0 + (mx >> 1), sy = my >> 1;
            for (int j = 0; j < size; ++j)
              for (int i = 0; i < size; ++i) {
                const int a = at(sx + i, sy + j), b = at(sx + i + 1, sy + j);
                const int c = at(sx + i, sy + j + 1), d = at(sx + i + 1, sy + j + 1);
                const int want = hx && hy ? (a + b + c + d + 2 - rounding) >> 2
                                 : hx     ? (a + b + 1 - rounding) >> 1
                                 : hy     ? (a + c + 1 - rounding) >> 1
                                          : a;
                ASSERT_EQ(out[j * 16 + i], want) << "size " << size << " r " << rounding << " x0 " << x0 << " mv " << mx
                                                 << "," << my << " at " << i << "," << j;
              }
          }
}

// Decodes one hand-built 32x32 I-VOP directly and leaves the side
// information for inspection.
struct OneVop {
  explicit OneVop(std::function<void(BitWriter&)> mbs, int quant, int thr = 0) {
    BitWriter w;
    writeVol(w, vmtest::VolSpec{});
    w.startCode(0xB6);
    w.put(0, 2);
    w.bit(0);
    w.bit(1);
    w.put(0, 4);
    w.bit(1);
    w.bit(1);
    w.put(thr, 3);
    w.put(quant, 5);
    mbs(w);
    w.stuff();
    bytes = w.bytes();
    ring = std::make_unique<TRingBuffer>(int(bytes.size()));
    ring->put(reinterpret_cast<char*>(bytes.data()), int(bytes.size()));
    parser = std::make_unique<TVOPParser>(ring.get(), nullptr);
    parser->setFinite(true);
    parsed = parser->NextVOP();
    info = std::make_unique<TMBInfo>(32, 32);
    queue.init(32, 32);
    VopContext ctx;
    ctx.parser = parser.get();
    ctx.info = info.get();
    ctx.cur = queue.current();
    ctx.ref = queue.reference();
    ctx.edgeW = ctx.edgeH = 32;
    ctx.error = &error;
    status = parsed ? decodeVop(ctx) : VopStatus::Error;
  }
  uint8_t luma(int x, int y) { return queue.current().y[y * queue.current().stride + x]; }
  std::vector<uint8_t> bytes;
  std::unique_ptr<TRingBuffer> ring;
  std::unique_ptr<TVOPParser> parser;
  std::unique_ptr<TMBInfo> info;
  TFrameQueue queue;
  bool parsed = false;
  VopStatus status = VopStatus::Error;
  std::string error;
};

TEST(IntraMb, StuffingBetweenMacroblocksChangesNothing) {
  OneVop v(
      [](BitWriter& w) {
        for (int i = 0; i < 4; ++i) {
          w.put(1, 9);  // stuffing
          w.put(1, 9);
          vmtest::writeFlatIntraMbs(w, 1);
        }
      },
      6);
  ASSERT_EQ(v.status, VopStatus::Ok) << v.error;
  for (int y = 0; y < 32; y += 7)
    for (int x = 0; x < 32; x += 5) EXPECT_EQ(v.luma(x, y), 128);
}

TEST(IntraMb, DcVlcThresholdSwitchesToCoefficientCodes) {
  // Threshold 7: the DC is coded with the coefficients, so a macroblock
  // without coded blocks carries no DC sizes at all.
  OneVop v(
      [](BitWriter& w) {
        for (int i = 0; i < 4; ++i) {
          w.put(1, 1);
          w.put(0, 1);
          w.put(0x3, 4);
        }
      },
      6, 7);
  ASSERT_EQ(v.status, VopStatus::Ok) << v.error;
  EXPECT_EQ(v.luma(20, 20), 128);
}

TEST(IntraMb, QuantiserChangesStayInRange) {
  // Intra+Q macroblocks with dquant -2 at QP 1, then +2 near 31.
  auto mb = [](BitWriter& w, int dq) {
    w.put(0x1, 4);  // intra+q, no chroma
    w.put(1, 1);    // AC prediction on
    w.put(0x3, 4);  // no luma blocks
    w.put(dq, 2);
    for (int b = 0; b < 4; ++b) w.put(0x3, 3);
    for (int b = 0; b < 2; ++b) w.put(0x3, 2);
  };
  OneVop low(
      [&](BitWriter& w) {
        for (int i = 0; i < 4; ++i) mb(w, 1);  // -2
      },
      1);
  ASSERT_EQ(low.status, VopStatus::Ok) << low.error;
  for (const auto& m : low.info->mbs) EXPECT_EQ(m.qp, 1);
  OneVop high(
      [&](BitWriter& w) {
        for (int i = 0; i < 4; ++i) mb(w, 3);  // +2
      },
      30);
  ASSERT_EQ(high.status, VopStatus::Ok) << high.error;
  EXPECT_EQ(high.info->mbs[3].qp, 31);
  EXPECT_NEAR(high.luma(31, 31), 128, 1);  // DC scaler 46 at QP 31
}

TEST(IntraMb, TooManyCoefficientsIsADecodeError) {
  OneVop v(
      [](BitWriter& w) {
        w.put(1, 1);
        w.put(0, 1);
        w.put(0x3, 2);  // CBPY 1111: all luma blocks coded
        w.put(0x3, 3);  // DC size 0
        // Escape 3: last 0, run 62, level 5: position 63.
        w.put(0x3, 7);
        w.put(0x3, 2);
        w.put(0, 1);
        w.put(62, 6);
        w.bit(1);
        w.put(5, 12);
        w.bit(1);
        // One more: position 64.
        w.put(0x3, 7);
        w.put(0x3, 2);
        w.put(1, 1);
        w.put(0, 6);
        w.bit(1);
        w.put(5, 12);
        w.bit(1);
      },
      6);
  EXPECT_EQ(v.status, VopStatus::Error);
  EXPECT_EQ(v.error.rfind("Exceeded DCT coefficient exists.", 0), 0u) << v.error;
}

TEST(IntraMb, LargestEscapedLevelIsKept) {
  OneVop v(
      [](BitWriter& w) {
        w.put(1, 1);
        w.put(0, 1);
        w.put(0x9, 4);  // CBPY 0011 -> only Y2, Y3? (code 1001 = pattern 3)
        for (int b = 0; b < 4; ++b) {
          w.put(0x3, 3);
          if (b >= 2) {
            w.put(0x3, 7);
            w.put(0x3, 2);
            w.put(1, 1);
            w.put(0, 6);
            w.bit(1);
            w.put(b == 2 ? 2047 : 0x801, 12);  // +2047, then -2047
            w.bit(1);
          }
        }
        for (int b = 0; b < 2; ++b) w.put(0x3, 2);
        vmtest::writeFlatIntraMbs(w, 3);
      },
      1);
  ASSERT_EQ(v.status, VopStatus::Ok) << v.error;
  // A first-row coefficient of +-2047 x 3 clamps to the limits: the block
  // saturates in columns (bright left / dark right for +, the reverse for -).
  EXPECT_NE(v.luma(0, 8), v.luma(7, 8));
  EXPECT_NE(v.luma(8, 8), v.luma(15, 8));
}

}  // namespace

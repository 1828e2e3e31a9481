#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/message.h"
#include "vidraft/input_range.h"
#include "vidraft/frame_buffer.h"

namespace {

struct Loaded {
  vy::MessageWindow win;
  int notices = 0;
  Loaded() {
    win.setHandler([this](UINT msg, WPARAM, LPARAM) -> LRESULT {
      if (msg == WM_VENC_FRAMELOADED) ++notices;
      return 0;
    });
  }
  void waitOne() {
    const int want = notices + 1;
    ASSERT_TRUE(win.pumpUntil([&] { return notices >= want; }, 5000));
  }
};

// A bottom-up 24-bit frame of one colour.
std::vector<uint8_t> rgbFrame(int w, int h, int r, int g, int b) {
  std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < f.size(); i += 3) {
    f[i] = static_cast<uint8_t>(b);
    f[i + 1] = static_cast<uint8_t>(g);
    f[i + 2] = static_cast<uint8_t>(r);
  }
  return f;
}

}  // namespace

TEST(FrameBuffer, RgbColoursAndRanges) {
  struct Case {
    int bpp, r, g, b, y, u, v;
  };
  const Case cases[] = {
      {24, 255, 255, 255, 235, 128, 128}, {24, 0, 0, 0, 16, 128, 128},        {24, 128, 128, 128, 126, 128, 128},
      {24, 255, 0, 0, 81, 84, 192},       {24, 0, 255, 0, 144, 64, 64},       {24, 0, 0, 255, 40, 192, 107},
      {32, 255, 0, 0, 81, 84, 192},       {16, 255, 255, 255, 229, 128, 128},
  };
  Loaded l;
  TFrameBuffer fb(&l.win, 16, 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bpp << " bpp " << c.r << "," << c.g << "," << c.b);
    std::vector<uint8_t> f(16 * 16 * c.bpp / 8);
    for (int i = 0; i < 256; ++i) {
      uint8_t* p = f.data() + i * c.bpp / 8;
      if (c.bpp == 16) {
        const int w = ((c.r >> 3) << 10) | ((c.g >> 3) << 5) | (c.b >> 3) | (i & 1 ? 0x8000 : 0);
        p[0] = static_cast<uint8_t>(w);
        p[1] = static_cast<uint8_t>(w >> 8);
      } else {
        p[0] = static_cast<uint8_t>(c.b);
        p[1] = static_cast<uint8_t>(c.g);
        p[2] = static_cast<uint8_t>(c.r);
      }
    }
    VIDEOHDR h;
    h.lpData = f.data();
    h.dwBufferLength = static_cast<DWORD>(f.size());
    ASSERT_EQ(fb.loadFrame(&h), 1);
    l.waitOne();
    EXPECT_EQ(fb.inputFrame->y[37], c.y);
    EXPECT_EQ(fb.inputFrame->u[5], c.u);
    EXPECT_EQ(fb.inputFrame->v[5], c.v);
  }
}

TEST(FrameBuffer, ChromaFromEvenRowsAndPlanarClamp) {
  Loaded l;
  TFrameBuffer fb(&l.win, 16, 16);
  // Picture row 0 (stored last): blue at even columns, red at odd ones; the
  // odd picture rows are green and must not matter.
  auto f = rgbFrame(16, 16, 0, 255, 0);
  for (int x = 0; x < 16; ++x) {
    uint8_t* p = f.data() + (15 * 16 + x) * 3;
    p[0] = x % 2 == 0 ? 255 : 0;
    p[1] = 0;
    p[2] = x % 2 == 0 ? 0 : 255;
  }
  VIDEOHDR h;
  h.lpData = f.data();
  h.dwBufferLength = static_cast<DWORD>(f.size());
  ASSERT_EQ(fb.loadFrame(&h), 1);
  l.waitOne();
  EXPECT_EQ(fb.inputFrame->u[0], 192);
  EXPECT_EQ(fb.inputFrame->v[0], 192);

  std::vector<uint8_t> yuv(16 * 16 * 3 / 2, 0);
  std::memset(yuv.data() + 256, 0, 64);
  std::memset(yuv.data() + 320, 255, 64);
  h.lpData = yuv.data();
  h.dwBufferLength = static_cast<DWORD>(yuv.size());
  ASSERT_EQ(fb.loadFrame(&h), 1);
  l.waitOne();
  EXPECT_EQ(fb.inputFrame->y[0], 16);
  EXPECT_EQ(fb.inputFrame->u[0], 64);
  EXPECT_EQ(fb.inputFrame->v[0], 192);
}

// The encoding tool spreads limited-range luma before loading it, so the
// frame buffer's own range map gives every value 16..235 back unchanged.
TEST(FrameBuffer, LimitedRangeLumaSurvivesTheToolsExpansion) {
  Loaded l;
  TFrameBuffer fb(&l.win, 16, 16);
  std::vector<uint8_t> yuv(16 * 16 * 3 / 2, 128);
  for (int i = 0; i < 256; ++i) yuv[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  vidraft_tool::expandLimitedLuma(yuv.data(), 256);
  VIDEOHDR h;
  h.lpData = yuv.data();
  h.dwBufferLength = static_cast<DWORD>(yuv.size());
  ASSERT_EQ(fb.loadFrame(&h), 1);
  l.waitOne();
  for (int i = 0; i < 256; ++i) EXPECT_EQ(fb.inputFrame->y[i], i < 16 ? 16 : i > 235 ? 235 : i) << i;
}

TEST(FrameBuffer, CropFormsAndRefusals) {
  Loaded l;
  TFrameBuffer fb(&l.win, 16, 16);
  // A 32x32 planar source whose samples tell their position.
  std::vector<uint8_t> src(32 * 32 * 3 / 2);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) src[y * 32 + x] = static_cast<uint8_t>(x + 8 * (y % 8));
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      src[1024 + y * 16 + x] = static_cast<uint8_t>(64 + 4 * y);  // U: row tells
      src[1280 + y * 16 + x] = static_cast<uint8_t>(64 + x);      // V: column tells
    }
  VIDEOHDR h;
  h.lpData = src.data();
  h.dwBufferLength = static_cast<DWORD>(src.size());
  // An odd crop row starts on chroma row cropY / 2 (3 -> 1).
  ASSERT_EQ(fb.loadFrame(&h, 32, 32, 2, 3, 16, 16, 0, 0), 1);
  l.waitOne();
  EXPECT_EQ(fb.inputFrame->u[0], 64 + 4 * 1);
  EXPECT_EQ(fb.inputFrame->v[0], 64 + 1);
  // Enlarging repeats source columns.
  ASSERT_EQ(fb.loadFrame(&h, 32, 32, 0, 0, 8, 16, 0, 0), 1);
  l.waitOne();
  EXPECT_EQ(fb.inputFrame->y[0], fb.inputFrame->y[1]);
  EXPECT_NE(fb.inputFrame->y[1], fb.inputFrame->y[2]);

  // Refusals: outside the source, a source smaller than the picture, a frame
  // shorter than its format needs, a second load while busy.
  EXPECT_EQ(fb.loadFrame(&h, 32, 32, 20, 0, 16, 16, 0, 0), 0);
  EXPECT_EQ(fb.loadFrame(&h, 32, 32, -1, 0, 16, 16, 0, 0), 0);
  EXPECT_EQ(fb.loadFrame(&h, 32, 32, 0, 0, 0, 16, 0, 0), 0);
  EXPECT_EQ(fb.loadFrame(&h, 8, 8), 0);
  VIDEOHDR none;
  EXPECT_EQ(fb.loadFrame(&none), 0);

  std::vector<uint8_t> grey(16 * 16 * 3, 128);
  VIDEOHDR g;
  g.lpData = grey.data();
  g.dwBufferLength = static_cast<DWORD>(grey.size());
  // A load right behind an accepted one finds the worker still converting
  // and is refused; the worker may win that race now and then, so try a few
  // times and require the refusal to be seen.
  int accepted = 0;
  bool refused = false;
  for (int attempt = 0; attempt < 50 && !refused; ++attempt) {
    ASSERT_TRUE(l.win.pumpUntil([&] { return !fb.busy(); }, 5000));
    ASSERT_EQ(fb.loadFrame(&g), 1);
    ++accepted;
    const int second = fb.loadFrame(&g);
    accepted += second;
    refused = second == 0;
  }
  EXPECT_TRUE(refused);
  l.win.pumpUntil([&] { return !fb.busy() && l.notices >= 2 + accepted; }, 5000);

  // A length that matches no format converts nothing, but the notice comes.
  std::vector<uint8_t> odd(16 * 16 * 5 / 8 + 1, 0);
  VIDEOHDR o;
  o.lpData = odd.data();
  o.dwBufferLength = static_cast<DWORD>(odd.size());
  const uint8_t before = fb.inputFrame->y[0];
  ASSERT_EQ(fb.loadFrame(&o), 1);
  l.waitOne();
  EXPECT_EQ(fb.inputFrame->y[0], before);
}

TEST(FrameBuffer, RotationAndSmoothing) {
  TFrameBuffer fb(nullptr, 16, 16);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(fb.currentFrame->y[i], 128);
  TVideoFrame* in = fb.inputFrame;
  TVideoFrame* cur = fb.currentFrame;
  TVideoFrame* spare = fb.spareFrame;
  fb.swapBuffer();
  EXPECT_EQ(fb.currentFrame, in);
  EXPECT_EQ(fb.inputFrame, spare);
  EXPECT_EQ(fb.spareFrame, cur);
  fb.swapBuffer();
  fb.swapBuffer();
  EXPECT_EQ(fb.inputFrame, in);

  std::memset(fb.inputFrame->y, 0, 256);
  fb.inputFrame->y[5 * 16 + 5] = 255;
  fb.swapBuffer(0);
  const uint8_t* y = fb.currentFrame->y;
  EXPECT_EQ(y[5 * 16 + 5], 63);
  EXPECT_EQ(y[4 * 16 + 5], 31);
  EXPECT_EQ(y[5 * 16 + 6], 31);
  EXPECT_EQ(y[4 * 16 + 4], 15);
  EXPECT_EQ(y[6 * 16 + 6], 15);
  EXPECT_EQ(y[0], 0);
}

TEST(FrameBuffer, MotionCompensatedFetch) {
  TFrameBuffer fb(nullptr, 48, 48);
  TVideoFrame* ref = fb.refFrame;
  std::mt19937 rng(3);
  for (int i = 0; i < fb.lumaSize; ++i) ref->y[i] = static_cast<uint8_t>(rng());
  for (int i = 0; i < fb.chromaSize; ++i)
    ref->u[i] = static_cast<uint8_t>(rng()), ref->v[i] = static_cast<uint8_t>(rng());
  alignas(32) short a[384], b[384], c[384];
  // The packed and plain forms agree for every vector and rounding inside the picture.
  for (int mvy = -2; mvy <= 2; ++mvy)
    for (int mvx = -2; mvx <= 2; ++mvx)
      for (int rc = 0; rc < 2; ++rc) {
        fb.getMBMC_Y(ref, a, 1, 1, mvx - 8, mvy - 8, rc);
        fb.getMBMC_Y_MMX(ref, b, 1, 1, mvx - 8, mvy - 8, rc);
        fb.getMBMC_C(ref, a, 1, 1, mvx - 8, mvy - 8, rc);
        fb.getMBMC_C_MMX(ref, b, 1, 1, mvx - 8, mvy - 8, rc);
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << mvx << "," << mvy << " rc " << rc;
      }
  // Vector (0, 0) is the co-located macroblock.
  fb.getMBMC_Y(ref, a, 1, 0, 0, 0, 0);
  fb.getMB_Y(ref, c, 1, 0);
  EXPECT_EQ(std::memcmp(a, c, 256 * sizeof(short)), 0);
  // Rounding control on two and four samples.
  ref->y[0] = 10;
  ref->y[1] = 11;
  ref->y[48] = 11;
  ref->y[49] = 11;
  fb.getMBMC_Y(ref, a, 0, 0, 1, 0, 0);
  EXPECT_EQ(a[0], 11);
  fb.getMBMC_Y(ref, a, 0, 0, 1, 0, 1);
  EXPECT_EQ(a[0], 10);
  fb.getMBMC_Y(ref, a, 0, 0, 1, 1, 0);
  EXPECT_EQ(a[0], 11);
  fb.getMBMC_Y(ref, a, 0, 0, 1, 1, 1);
  EXPECT_EQ(a[0], 11);
  ref->y[49] = 10;  // sum 42
  fb.getMBMC_Y(ref, a, 0, 0, 1, 1, 1);
  EXPECT_EQ(a[0], 10);
  // Chroma vector derivation: luma 3 -> chroma half sample 1, 4 -> 2, -3 -> -1.
  for (int i = 0; i < fb.chromaSize; ++i) ref->u[i] = static_cast<uint8_t>(i % 24 * 10);
  fb.getMBMC_C(ref, a, 1, 1, 3, 0, 0);  // chroma x 8 + 0.5
  EXPECT_EQ(a[256], (80 + 90 + 1) >> 1);
  fb.getMBMC_C(ref, a, 1, 1, 4, 0, 0);  // chroma x 8 + 1
  EXPECT_EQ(a[256], 90);
  fb.getMBMC_C(ref, a, 1, 1, -3, 0, 0);  // chroma x 8 - 0.5
  EXPECT_EQ(a[256], (70 + 80 + 1) >> 1);
  // put saturates.
  for (int i = 0; i < 256; ++i) a[i] = i == 0 ? 300 : -5;
  fb.putMB_Y(fb.reconFrame, a, 0, 0);
  fb.getMB_Y(fb.reconFrame, c, 0, 0);
  EXPECT_EQ(c[0], 255);
  EXPECT_EQ(c[1], 0);
}

// The picture displays: the off-screen surface of TDirectDraw with its error
// texts and overlay clipping, and TShowPicture's RGB and dithered paths.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "corvane/direct_draw.h"
#include "corvane/show_picture.h"
#include "corvane/yuv_convert.h"

namespace {

// A display window with a sink bound to it.
struct Window {
  Window(int w = 640, int h = 480) : sink(w, h) { vy::BindPictureSink(&win, &sink); }
  ~Window() { vy::BindPictureSink(&win, nullptr); }
  vy::MessageWindow win;
  vy::MemoryPictureSink sink;
};

// A bottom-up RGB32 picture whose pixel (x, y) (top-down) encodes x and y.
std::vector<uchar> pattern(int w, int h) {
  std::vector<uchar> p(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uchar* px = p.data() + (size_t(h - 1 - y) * w + x) * 4;
      px[0] = uchar(x);
      px[1] = uchar(y);
      px[2] = 7;
      px[3] = 0;
    }
  return p;
}

TEST(DirectDraw, WindowWithoutSinkFailsWithTexts) {
  vy::MessageWindow blind;
  TDirectDraw* dd = TDirectDrawCreate(&blind);
  ASSERT_NE(dd, nullptr);
  EXPECT_STREQ(dd->GetLastErrorString(), "DirectDraw Error in DirectDrawCreate. No Direct Draw Hardware.");
  EXPECT_EQ(dd->init(176, 144), 0);
  EXPECT_STREQ(dd->GetLastErrorString(), "DirectDraw Error in Create MainBuffer Surface. No Direct Draw Hardware.");
  std::vector<uchar> pic = pattern(176, 144);
  EXPECT_EQ(dd->draw(pic.data(), 1), 0);
  EXPECT_STREQ(dd->GetLastErrorString(), "DirectDraw Error in Lock. Surface is Lost.");
  EXPECT_EQ(dd->GetLastError(), DDERR_SURFACELOST);
  TDirectDrawDestroy(dd);
  TDirectDrawDestroy(nullptr);
}

TEST(DirectDraw, OffScreenSurfaceDrawsWholeAndPartPictures) {
  Window w;
  TDirectDraw dd(&w.win);
  dd.SetOverLay(1);  // no overlays here
  ASSERT_EQ(dd.init(176, 144), 1);
  EXPECT_EQ(dd.GetOverLay(), 0);
  EXPECT_EQ(dd.GetFormat(), 0);
  EXPECT_EQ(dd.GetBPP(), 32);
  EXPECT_EQ(dd.update(), 1);  // nothing drawn yet
  EXPECT_EQ(w.sink.count(), 0);

  std::vector<uchar> pic = pattern(176, 144);
  ASSERT_EQ(dd.draw(pic.data(), 2), 1);
  auto f = w.sink.last();
  ASSERT_EQ(f.width, 176);
  EXPECT_EQ(f.dst.right, 352);
  EXPECT_EQ(f.dst.bottom, 288);
  // Rows come out top row first.
  EXPECT_EQ(f.pixels[(size_t(10) * 176 + 20) * 4 + 0], 20);
  EXPECT_EQ(f.pixels[(size_t(10) * 176 + 20) * 4 + 1], 10);

  // Part of the picture, clipped to it; the rest is black. Magnification
  // below 1 counts as 1.
  ASSERT_EQ(dd.draw(pic.data(), 150, 100, 100, 100, 0), 1);
  f = w.sink.last();
  EXPECT_EQ(f.dst.right, 176);
  EXPECT_EQ(f.pixels[0], 150);  // (150, 100) lands top-left
  EXPECT_EQ(f.pixels[1], 100);
  EXPECT_EQ(f.pixels[(size_t(0) * 176 + 25) * 4 + 0], 175);
  EXPECT_EQ(f.pixels[(size_t(0) * 176 + 26) * 4 + 2], 0);  // past the part
  EXPECT_EQ(f.pixels[(size_t(44) * 176 + 0) * 4 + 2], 0);  // below it
  EXPECT_EQ(f.pixels[(size_t(43) * 176 + 0) * 4 + 2], 7);

  int before = w.sink.count();
  EXPECT_EQ(dd.update(), 1);  // repaint presents again
  EXPECT_EQ(w.sink.count(), before + 1);
  dd.close();
  EXPECT_EQ(dd.update(), 0);
  EXPECT_EQ(dd.draw(pic.data(), 1), 0);
}

TEST(DirectDraw, FailedPresentOfTheWholePictureIsReported) {
  Window w;
  TDirectDraw dd(&w.win);
  ASSERT_EQ(dd.init(32, 16), 1);
  std::vector<uchar> pic = pattern(32, 16);
  w.sink.setFailing(true);
  EXPECT_EQ(dd.draw(pic.data(), 1), 0);
  EXPECT_STREQ(dd.GetLastErrorString(), "DirectDraw Error in Update Overlay. Surface is Lost.");
  w.sink.setFailing(false);
  EXPECT_EQ(dd.draw(pic.data(), 1), 1);
  EXPECT_EQ(dd.GetLastError(), 0);
}

TEST(DirectDraw, DrawYUV420MatchesTheConversion) {
  Window w;
  TDirectDraw dd(&w.win);
  ASSERT_EQ(dd.init(16, 8), 1);
  std::vector<uchar> y(128), u(32), v(32);
  for (size_t i = 0; i < y.size(); ++i) y[i] = uchar(16 + i);
  for (size_t i = 0; i < u.size(); ++i) {
    u[i] = uchar(100 + i);
    v[i] = uchar(160 - i);
  }
  std::vector<uchar> rgb(16 * 8 * 4);
  YUV420toRGB(y.data(), u.data(), v.data(), rgb.data(), 16, 8, 32);
  ASSERT_EQ(dd.drawYUV420(y.data(), u.data(), v.data(), 1), 1);
  auto f = w.sink.last();
  for (int row = 0; row < 8; ++row)
    EXPECT_EQ(0, std::memcmp(f.pixels.data() + row * 64, rgb.data() + (7 - row) * 64, 64)) << row;
}

TEST(DirectDraw, ErrorReasons) {
  EXPECT_STREQ(DDErrorReason(static_cast<HRESULT>(0x80004001u)), "Unsupported.");
  EXPECT_STREQ(DDErrorReason(static_cast<HRESULT>(0x8876021Cu)), "Was Still Drawing.");
  EXPECT_STREQ(DDErrorReason(static_cast<HRESULT>(0x887602A8u)), "Not Page Locked.");
  EXPECT_STREQ(DDErrorReason(static_cast<HRESULT>(0x88760001u)), "Unknown Error.");
}

TEST(DirectDraw, OverlayClipping) {
  RECT desktop{0, 0, 1024, 768};
  struct {
    RECT dst, src, wantDst, wantSrc;
    int mag;
    bool visible;
  } rows[] = {
      {{100, 100, 452, 388}, {0, 0, 176, 144}, {100, 100, 452, 388}, {0, 0, 176, 144}, 2, true},
      {{-40, 10, 312, 298}, {0, 0, 176, 144}, {0, 10, 312, 298}, {20, 0, 176, 144}, 2, true},
      {{900, 700, 1076, 844}, {0, 0, 176, 144}, {900, 700, 1024, 768}, {0, 0, 124, 68}, 1, true},
      {{-400, 0, -50, 144}, {0, 0, 176, 144}, {0, 0, -50, 144}, {400, 0, 176, 144}, 1, false},
  };
  for (auto& r : rows) {
    RECT d = r.dst, s = r.src;
    EXPECT_EQ(ClipOverlayRect(desktop, r.mag, &d, &s), r.visible);
    if (!r.visible) continue;
    EXPECT_EQ(d.left, r.wantDst.left);
    EXPECT_EQ(d.right, r.wantDst.right);
    EXPECT_EQ(d.bottom, r.wantDst.bottom);
    EXPECT_EQ(s.left, r.wantSrc.left);
    EXPECT_EQ(s.right, r.wantSrc.right);
    EXPECT_EQ(s.bottom, r.wantSrc.bottom);
  }
}

TEST(DirectDrawThreads, RepaintAndCloseDuringDraws) {
  Window w;
  TDirectDraw dd(&w.win);
  ASSERT_EQ(dd.init(176, 144), 1);
  std::vector<uchar> pic = pattern(176, 144);
  std::atomic<bool> stop{false};
  std::thread painter([&] {
    while (!stop.load()) {
      dd.update();
      dd.SetMag(2);
    }
  });
  for (int i = 0; i < 300; ++i) {
    dd.draw(pic.data(), 0, 0, 176, 144, 1);
    if (i % 50 == 49) {
      dd.close();
      dd.init(176, 144);
    }
  }
  stop.store(true);
  painter.join();
  EXPECT_GT(w.sink.count(), 0);
}

TEST(ShowPicture, RgbPathDrawsTheConversionMagnified) {
  Window w;
  TShowPicture* sp = TShowPictureCreate(&w.win, 176, 144);
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(sp->GetBytesPerPel(), 32);
  std::vector<uchar> y(176 * 144), u(88 * 72), v(88 * 72);
  for (size_t i = 0; i < y.size(); ++i) y[i] = uchar(i * 7);
  for (size_t i = 0; i < u.size(); ++i) {
    u[i] = uchar(i * 3);
    v[i] = uchar(255 - i);
  }
  sp->SetMag(2);
  ASSERT_TRUE(sp->showFrameYUV420(y.data(), u.data(), v.data()));
  auto f = w.sink.last();
  EXPECT_EQ(f.dst.right, 352);
  EXPECT_EQ(f.dst.bottom, 288);
  std::vector<uchar> rgb(176 * 144 * 4);
  YUV420toRGB(y.data(), u.data(), v.data(), rgb.data(), 176, 144, 32);
  for (int row = 0; row < 144; row += 13)
    EXPECT_EQ(0, std::memcmp(f.pixels.data() + row * 176 * 4, rgb.data() + (143 - row) * 176 * 4, 176 * 4)) << row;
  TShowPictureDestroy(sp);
}

TEST(ShowPicture, DitherOfFlatGrey) {
  std::vector<uchar> y(16 * 8, 128), u(8 * 4, 128), v(8 * 4, 128), out(16 * 8);
  ShowPictureDither(y.data(), u.data(), v.data(), out.data(), 16, 8);
  std::set<int> luma, chroma;
  for (uchar p : out) {
    ASSERT_GE(p, 16);
    ASSERT_LE(p, 239);
    luma.insert(p >> 4);
    chroma.insert((p >> 2) & 3);
    chroma.insert(p & 3);
  }
  EXPECT_EQ(luma, (std::set<int>{7, 8}));
  EXPECT_EQ(chroma, (std::set<int>{1, 2}));
  // Row 0 of the picture is the buffer's last row: matrix row (0, 8, 2, 10).
  EXPECT_EQ(out[7 * 16 + 0] >> 4, 7);  // 128 + 0 - 8 = 120
  EXPECT_EQ(out[7 * 16 + 1] >> 4, 8);  // 128 + 8 - 8 = 128
}

TEST(ShowPicture, EightAndSixteenBitScreens) {
  uint8_t pal[256][3];
  ShowPictureMakePalette(pal);
  EXPECT_EQ(pal[0][0] + pal[0][1] + pal[0][2], 0);
  // Entry 0x85: luma 8, chroma levels 1 and 1 (cu = cv = -16).
  int o = 1220944 * 8;
  EXPECT_EQ(pal[0x85][0], (o + 104597 * -16 - 577704) >> 16);
  EXPECT_EQ(pal[0x85][2], (o + 132201 * -16 - 577686) >> 16);

  Window w;
  std::vector<uchar> y(16 * 8, 200), u(8 * 4, 128), v(8 * 4, 128);
  TShowPicture* eight = TShowPictureCreate(&w.win, 16, 8, 8);
  EXPECT_EQ(eight->GetBytesPerPel(), 8);
  std::vector<uchar> idx(16 * 8);
  eight->YUV420toRGB(y.data(), u.data(), v.data(), idx.data());
  ASSERT_TRUE(eight->showFrameYUV420(y.data(), u.data(), v.data()));
  auto f = w.sink.last();
  const uint8_t* c = pal[idx[7 * 16 + 3]];  // picture (3, 0)
  EXPECT_EQ(f.pixels[3 * 4 + 2], c[0]);
  EXPECT_EQ(f.pixels[3 * 4 + 1], c[1]);
  TShowPictureDestroy(eight);

  TShowPicture* sixteen = TShowPictureCreate(&w.win, 16, 8, 16);
  EXPECT_EQ(sixteen->GetBytesPerPel(), 16);
  ASSERT_TRUE(sixteen->showFrameYUV420(y.data(), u.data(), v.data()));
  std::vector<uchar> words(16 * 8 * 2);
  YUV420toRGB(y.data(), u.data(), v.data(), words.data(), 16, 8, 16);
  unsigned word = words[0] | (words[1] << 8);
  f = w.sink.last();
  EXPECT_EQ(f.pixels[(7 * 16) * 4 + 2], ((word >> 11) & 31) << 3);
  TShowPictureDestroy(sixteen);
}

TEST(ShowPicture, NoSinkMeansNoPicture) {
  vy::MessageWindow blind;
  TShowPicture sp(&blind, 16, 8);
  std::vector<uchar> y(128, 50), u(32, 128), v(32, 128);
  EXPECT_FALSE(sp.showFrameYUV420(y.data(), u.data(), v.data()));
}

}  // namespace

/*
 * Shows frames in a screen format of 8, 16, 24 or 32 bits by expanding them to RGB32 for the
 * window's PictureSink. A YUV 4:2:0 frame is first converted to the screen format in picture_, by
 * dithering to a fixed palette at 8 bits, and then takes the same path as an RGB frame. Pictures
 * run bottom row first throughout.
 */
#include "corvane/show_picture.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "corvane/direct_draw.h"
#include "corvane/yuv_convert.h"

// An index is yl * 16 + ul * 4 + vl, with brightness levels 1 to 14 and four levels per colour
// difference; entries outside 16 to 239 stay black. The sums are 16-bit fixed point: index 138 (yl
// 8, ul 2, vl 2) gives 165, 120, 172.
void ShowPictureMakePalette(uint8_t rgb[256][3]) {
  std::memset(rgb, 0, 256 * 3);
  for (int k = 16; k < 240; ++k) {
    int yl = k >> 4, ul = (k >> 2) & 3, vl = k & 3;
    int64_t cu = 32 * ul - 48, cv = 32 * vl - 48;
    int64_t o = int64_t(1220944) * yl;
    int64_t r = (o + 104597 * cv - 577704) >> 16;
    int64_t g = (o - 53279 * cv - 25675 * cu - 577704) >> 16;
    int64_t b = (o + 132201 * cu - 577686) >> 16;
    rgb[k][0] = uint8_t(std::clamp<int64_t>(r, 0, 255));
    rgb[k][1] = uint8_t(std::clamp<int64_t>(g, 0, 255));
    rgb[k][2] = uint8_t(std::clamp<int64_t>(b, 0, 255));
  }
}

// The 4x4 matrix spreads rounding over neighbouring pixels, so their average approaches the true
// colour. With y, u and v all 128, d = 0 gives levels 7, 1, 1 (index 117) and d = 8 gives 8, 2, 2
// (index 138). The index layout must match ShowPictureMakePalette.
void ShowPictureDither(const uchar* y, const uchar* u, const uchar* v, uchar* dst, int width, int height) {
  static const int kMatrix[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  const int cw = width / 2;
  for (int j = 0; j < height; ++j) {
    uchar* out = dst + size_t(height - 1 - j) * width;
    for (int i = 0; i < width; ++i) {
      int d = kMatrix[j & 3][i & 3];
      int yy = y[size_t(j) * width + i] + d - 8;
      int yl = yy < 16 ? 1 : yy >= 240 ? 14 : yy >> 4;
      int cu = u[size_t(j / 2) * cw + i / 2] / 2 + d;
      int cv = v[size_t(j / 2) * cw + i / 2] / 2 + d;
      int ul = cu < 40 ? 0 : std::min(3, (cu - 40) >> 4);
      int vl = cv < 40 ? 0 : std::min(3, (cv - 40) >> 4);
      out[i] = uchar(yl * 16 + ul * 4 + vl);
    }
  }
}

TShowPicture::TShowPicture(HWND window, int width, int height, int screenBits)
    : sink_(vy::PictureSinkOf(window)), width_(width), height_(height) {
  // Any other depth falls back to 32, so the byte counts and the switch in showFrameRGB see only
  // known formats.
  screenBits_ = (screenBits == 8 || screenBits == 16 || screenBits == 24 || screenBits == 32) ? screenBits : 32;
  bufferBits_ = screenBits_;
  ShowPictureMakePalette(palette_);
  // Negative sizes count as 0; the buffers then stay empty and the show methods return false.
  size_t pixels = size_t(std::max(width, 0)) * std::max(height, 0);
  picture_.assign(pixels * size_t(bufferBits_ / 8), 0);
  rgb32_.assign(pixels * 4, 0);
}

TShowPicture::~TShowPicture() = default;

void TShowPicture::YUV420toRGB(uchar* y, uchar* u, uchar* v, uchar* dst) {
  if (screenBits_ == 8) {
    ShowPictureDither(y, u, v, dst, width_, height_);
  } else {
    ::YUV420toRGB(y, u, v, dst, width_, height_, screenBits_);
  }
}

bool TShowPicture::showFrameYUV420(uchar* y, uchar* u, uchar* v) {
  if (picture_.empty()) return false;
  YUV420toRGB(y, u, v, picture_.data());
  return showFrameRGB(picture_.data());
}

bool TShowPicture::showFrameRGB(uchar* picture) {
  if (!sink_ || !picture || rgb32_.empty()) return false;
  // Expand the screen-format picture (bottom row first) to RGB32.
  const size_t n = size_t(width_) * height_;
  uint8_t* out = rgb32_.data();
  for (size_t i = 0; i < n; ++i) {
    uint8_t b, g, r;
    switch (screenBits_) {
      case 8: {
        const uint8_t* c = palette_[picture[i]];
        r = c[0];
        g = c[1];
        b = c[2];
        break;
      }
      case 16: {
        // Low byte first, 5-6-5 bits. The shifts leave the low bits zero, so 0xFFFF becomes 248,
        // 252, 248.
        unsigned w = picture[2 * i] | (picture[2 * i + 1] << 8);
        r = uint8_t(((w >> 11) & 31) << 3);
        g = uint8_t(((w >> 5) & 63) << 2);
        b = uint8_t((w & 31) << 3);
        break;
      }
      case 24:
        b = picture[3 * i];
        g = picture[3 * i + 1];
        r = picture[3 * i + 2];
        break;
      default:
        b = picture[4 * i];
        g = picture[4 * i + 1];
        r = picture[4 * i + 2];
        break;
    }
    out[4 * i] = b;
    out[4 * i + 1] = g;
    out[4 * i + 2] = r;
    out[4 * i + 3] = 0;
  }
  RECT dst;
  dst.right = mag_ * width_;
  dst.bottom = mag_ * height_;
  return sink_->present(out, width_, height_, width_ * 4, true, dst);
}

void TShowPicture::SetMag(int mag) { mag_ = std::max(mag, 1); }

// The value is in bits, such as 16 or 32, not in bytes.
int TShowPicture::GetBytesPerPel() { return bufferBits_; }

TShowPicture* TShowPictureCreate(HWND window, int width, int height) {
  return new (std::nothrow) TShowPicture(window, width, height);
}

TShowPicture* TShowPictureCreate(HWND window, int width, int height, int screenBits) {
  return new (std::nothrow) TShowPicture(window, width, height, screenBits);
}

void TShowPictureDestroy(TShowPicture* sp) { delete sp; }

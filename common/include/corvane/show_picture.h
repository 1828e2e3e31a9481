// TShowPicture: shows planar YUV 4:2:0 pictures in a window at an integer
// magnification.  The picture buffer is kept in the screen's format (8-bit
// palette indices with an ordered dither, or 16/24/32-bit RGB, bottom row
// first) and presented as RGB32 through the window's picture sink.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/message.h"
#include "platform/picture_sink.h"

typedef unsigned char uchar;

// The 240-colour palette of 8-bit screens: entry k (16..239) as R, G, B;
// entries 0..15 are black.
void ShowPictureMakePalette(uint8_t rgb[256][3]);
// 4x4 ordered dither of a 4:2:0 picture to palette indices, rows bottom-up.
// width and height are multiples of 4.
void ShowPictureDither(const uchar* y, const uchar* u, const uchar* v, uchar* dst, int width, int height);

class TShowPicture {
public:
  // screenBits 0 takes the sink's depth (32); 8, 16, 24 or 32 force one.
  TShowPicture(HWND window, int width, int height, int screenBits = 0);
  ~TShowPicture();
  TShowPicture(const TShowPicture&) = delete;
  TShowPicture& operator=(const TShowPicture&) = delete;

  bool showFrameYUV420(uchar* y, uchar* u, uchar* v);
  bool showFrameRGB(uchar* picture);
  void YUV420toRGB(uchar* y, uchar* u, uchar* v, uchar* dst);
  void SetMag(int mag);
  int GetBytesPerPel();  // bits per pixel of the picture buffer

private:
  vy::PictureSink* sink_;
  int width_, height_;
  int screenBits_;
  int bufferBits_;
  int mag_ = 1;
  uint8_t palette_[256][3] = {};
  std::vector<uchar> picture_;
  std::vector<uint8_t> rgb32_;
};

TShowPicture* TShowPictureCreate(HWND window, int width, int height);
TShowPicture* TShowPictureCreate(HWND window, int width, int height, int screenBits);
void TShowPictureDestroy(TShowPicture* sp);

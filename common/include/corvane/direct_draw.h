// TDirectDraw: shows decoded pictures in one display window.
//
// On this system there are no overlay surfaces: the display always uses an
// off-screen RGB32 surface that it presents through the window's picture
// sink (platform/picture_sink.h).  The overlay state, the error texts and
// the overlay rectangle clipping keep their behaviour.
#pragma once

#include <mutex>
#include <vector>

#include "platform/message.h"
#include "platform/picture_sink.h"
#include "platform/types.h"

typedef unsigned char uchar;

namespace vy {
// The picture sink a display window draws into: the one bound to it, or the
// window itself when it is also a sink.  Null when it has none.
void BindPictureSink(HWND window, PictureSink* sink);  // null unbinds
PictureSink* PictureSinkOf(HWND window);
}  // namespace vy

// Result codes of the display (the values of the DirectDraw errors).
constexpr HRESULT DDERR_SURFACELOST = static_cast<HRESULT>(0x887601C2u);
constexpr HRESULT DDERR_NODIRECTDRAWHW = static_cast<HRESULT>(0x88760233u);
constexpr HRESULT DDERR_INVALIDPARAMS = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT DDERR_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT DDERR_WASSTILLDRAWING = static_cast<HRESULT>(0x8876021Cu);

// The reason text of a result code ("Unknown Error." for codes not listed).
const char* DDErrorReason(HRESULT code);

// Clips an overlay destination rectangle to the desktop; the source edge
// moves by the clipped amount divided by the magnification on each side.
// Returns false when nothing stays visible.
bool ClipOverlayRect(const RECT& desktop, int mag, RECT* dst, RECT* src);

class TDirectDraw {
public:
  explicit TDirectDraw(HWND window);
  ~TDirectDraw();
  TDirectDraw(const TDirectDraw&) = delete;
  TDirectDraw& operator=(const TDirectDraw&) = delete;

  int init(int width, int height);
  void close();
  int draw(uchar* picture, int mag);
  int draw(uchar* picture, int x, int y, int w, int h, int mag);
  int drawYUV420(uchar* y, uchar* u, uchar* v, int mag);
  int update();

  void SetOverLay(int on);
  int GetOverLay();
  int GetFormat();  // 1 UYVY, 0 RGB
  int GetBPP();
  void SetMag(int mag);
  void SetFullScr(int on);
  HRESULT GetLastError();
  const char* GetLastErrorString();

private:
  void setError(const char* step, HRESULT code);
  bool present();
  RECT destination() const;

  std::recursive_mutex lock_;
  vy::PictureSink* sink_ = nullptr;
  bool surface_ = false;
  std::vector<uint8_t> pixels_;  // the off-screen surface, RGB32 top row first
  int width_ = 0, height_ = 0;
  int bpp_ = 32;
  int fullScreen_ = 0;
  int overlay_ = 0;
  int format_ = 0;
  int mag_ = 0;
  int drawn_ = 0;
  HRESULT lastError_ = 0;
  char errorText_[256] = {};
};

TDirectDraw* TDirectDrawCreate(HWND window);
void TDirectDrawDestroy(TDirectDraw* dd);

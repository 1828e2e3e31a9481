// TVDecThread: decodes an MPEG-4 simple-profile elementary stream from its
// input ring on a thread of its own into an 8-slot frame queue; a display
// thread shows each picture when it is due.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/message.h"
#include "platform/thread.h"
#include "platform/types.h"

class TRingBuffer;
class TDirectDraw;
class TVOPParser;
typedef unsigned char uchar;

namespace vidmelt {
class TMBInfo;
class TFrameQueue;
class TDispThread;
}  // namespace vidmelt

constexpr UINT WM_VDEC_INIT = WM_USER + 301;         // 0x52D
constexpr UINT WM_VDEC_ENDOFSTREAM = WM_USER + 302;  // 0x52E
constexpr UINT WM_VDEC_VOPHEADER = WM_USER + 303;    // 0x52F
constexpr UINT WM_VDEC_DECODED = WM_USER + 304;      // 0x530
constexpr UINT WM_VDEC_DRAWERROR = WM_USER + 305;    // 0x531
constexpr UINT WM_VDEC_DRAWN = WM_USER + 306;        // 0x532

struct TPSize {
  int width;
  int height;
};

class TVDecThread {
public:
  static constexpr int kRingSize = 1920000;

  TVDecThread(HWND notify, HWND display, int mode, int startMs, int transform);
  ~TVDecThread();
  TVDecThread(const TVDecThread&) = delete;
  TVDecThread& operator=(const TVDecThread&) = delete;

  void Resume();
  TRingBuffer* GetBitBuffer();
  void term();
  void RestartDecoder();
  int DecodeFromMemory(uchar* data, int len, int maxFrames);

  void SetDecodeTimeTable(unsigned long count, unsigned long resolution, unsigned long* table);
  void IncClock(unsigned long ms);
  void DecClock(unsigned long ms);
  void DispWait(unsigned long ms);
  void SetPause(int on);
  void setDispMagnitude(int mag);
  void SetFullScr(int on);
  void SetOverLay(int on);
  void ddrawUpdate();
  void SetDispGeometry(int x, int y, int w, int h);
  void SetBitPerPel(int y, int u, int v);

  TPSize* GetPSize();
  void GetFrame(uchar* y, uchar* u, uchar* v);
  void GetVOPIncr(unsigned long* ticks, unsigned long* resolution);
  void GetDispIncr(unsigned long* ticks, unsigned long* resolution);
  unsigned long GetBuffered();
  unsigned long getDispDelay();
  int GetOverLay();
  void SetNotify(int on);
  void SetDCFlag();
  DWORD WaitForOneFrame(unsigned long ms);
  int GetFormat();
  int GetExt();

  // Frames decoded so far, and the text of the last decode error.
  int framesDecoded() const { return frames_.load(); }
  std::string lastError();

private:
  void Execute();
  void tearDown();
  bool buildChain();
  void resetTime();
  void handleClearRequest();
  void post(UINT msg, LPARAM lParam);

  HWND notify_;
  HWND display_;
  int mode_;
  int startMs_;
  std::unique_ptr<vy::Thread> thread_;
  std::atomic<bool> terminate_{false};
  std::atomic<bool> suspended_{true};
  std::atomic<int> frameLimit_{0};
  std::atomic<int> frames_{0};

  TRingBuffer* ring_ = nullptr;
  std::unique_ptr<TVOPParser> parser_;
  std::unique_ptr<vidmelt::TMBInfo> mbInfo_;
  std::unique_ptr<vidmelt::TFrameQueue> queue_;
  std::unique_ptr<vidmelt::TDispThread> disp_;
  std::mutex dispLock_;  // guards disp_ (created and deleted by the decode thread)
  TDirectDraw* ddraw_ = nullptr;

  std::atomic<int> width_{0}, height_{0};
  std::atomic<int> overlay_{0};
  std::atomic<int> overlayWish_{0};
  std::atomic<int> mag_{1};
  TPSize psize_{0, 0};

  std::atomic<uint32_t> decodeMs_{0};
  std::mutex errorLock_;
  std::string error_;

  std::atomic<bool> bitReduce_{false};
  std::atomic<int> depthY_{8}, depthU_{8}, depthV_{8};

  std::atomic<uint32_t> pauseStart_{0};
  std::atomic<uint32_t> pausedTotal_{0};
  std::atomic<bool> paused_{false};

  bool restart_ = true;
  bool timeResetPending_ = false;
  uint32_t lastDisplayTime_ = 0;
  bool haveDisplayTime_ = false;
  std::atomic<bool> clearRequest_{false};
  vy::Event clearDone_{true, false};

  std::atomic<bool> frameByFrame_{false};
  vy::Event dcEvent_;
  vy::Event oneFrame_;

  // Clock and threshold handed to the display thread when it starts: the
  // clock is either unset or set to pendingMs_ (kept exact, 64-bit).
  std::mutex pendingLock_;
  bool pendingSet_ = false;
  uint64_t pendingMs_ = 0;
  uint32_t pendingThreshold_ = 0;

  std::atomic<int> geoX_{0}, geoY_{0}, geoW_{-1}, geoH_{-1};

  // VOP time of the last parsed VOP.
  std::atomic<uint64_t> vopTicks_{0};
  std::atomic<uint32_t> vopResolution_{0};
};

TVDecThread* TVDecThreadCreate(HWND notify, HWND display, int mode, int startMs, int transform);
void TVDecThreadDestroy(TVDecThread* dec);

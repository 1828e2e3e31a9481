// TVEncThread: the MPEG-4 simple-profile video encoder.  One worker thread
// per object codes the pictures handed to it through a TFrameBuffer into an
// elementary stream in a 96,000-byte TRingBuffer, queues one TECIData record
// per coded picture and posts WM_VENC_FRAMECODED to the message window, then
// waits until the caller has taken the data (setECFlag).
#pragma once

#include <cstdint>
#include <memory>

#include "corvane/ring_buffer.h"
#include "platform/message.h"
#include "platform/types.h"
#include "vidraft/frame_buffer.h"

constexpr UINT WM_VENC_FRAMECODED = WM_USER + 201;  // 1225
constexpr UINT WM_VENC_PARAMERROR = WM_USER + 202;  // 1226

constexpr int kVEncRingSize = 96000;

// The record of one coded picture.
struct TECIData {
  int32_t time;     // in 1/resolution s from the stream's first picture
  int32_t bytes;    // bytes this picture added to the output ring
  int32_t vopType;  // 0 I-VOP, 1 P-VOP
};

class TVEncThread {
public:
  TVEncThread(TFrameBuffer* frames, HWND msgWnd, HWND captureWnd, int mode, int dctFlag, const char* paramPath);
  // Stops a thread that still runs; writes nothing.
  ~TVEncThread();
  TVEncThread(const TVEncThread&) = delete;
  TVEncThread& operator=(const TVEncThread&) = delete;

  void Resume();
  void term();
  bool IsLoadFrame();
  void setEvent();
  void setECFlag();
  int GetEncInfo(TECIData* out);
  TRingBuffer* GetBitBuffer();
  int GetFrameInterval();
  void SetRealFSkip(int ticks);
  void SetConverterMode(int on);
  void SetMERange(int range);
  void SetBitRate(int bps);
  void SetFixFInt(int ticks);
  void SetLogMode(int bits);
  void SetTimeScale(int increment, int resolution);
  void GetTimeScale(int* increment, int* resolution);
  void RestartEncoder();
  void IncClock(unsigned ms);
  void SetPause(int on);
  void refresh();
  int GetVideoRate();
  int GetReadOK();
  void SetAllIntra(int on);
  void SetYUVFileMode(int on);
  void SetAllSig(int on);
  void SetCalcSNR(int on);
  void SetCaptureRate(int rate);
  void SetBackSepa(int on);
  void SetFixBMO(int bmo);
  void SetMinSkip(int n);
  void SetCapWndHandle(HWND wnd);
  void SetRefreshInterval(int seconds);
  void SetFrameSkipAdjustment(int on);
  void SetACPred(int on);
  void SetNoMC(int on);
  void SetFixQP(int qpI, int qpP);
  int GetCodingTime();
  int GetCodingRate();
  int GetBMOZero();
  int GetSNSIndex();
  int GetFrameSAD();
  void GetFrameProcInfo(unsigned* frames, unsigned* ticks);
  void SetPictureSize(int width, int height);
  void SetWatermark(const char* text, int value);

  // Diagnostics beyond the exported set: the parameter error, whether the
  // picture size was taken from the frame buffer over the parameter record,
  // the luma PSNR of the last picture, and pictures dropped because the ring
  // stayed full.
  int GetParamError();
  bool SizeOverridden();
  double GetLastPSNR();
  int GetDroppedPictures();

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

TVEncThread* TVEncThreadCreate(TFrameBuffer* frames, HWND msgWnd, HWND captureWnd, int mode, int dctFlag,
                               const char* paramPath);
void TVEncThreadDestroy(TVEncThread* enc);

// TFrameBuffer: the encoder's picture store and its input conversion worker.
// Seven planar 4:2:0 pictures of one size: three rotate between being loaded,
// coded and free; four are the encoder's reconstruction, reference and
// background pictures.  Frames are converted on a worker thread, which posts
// WM_VENC_FRAMELOADED to the owner window after every job.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "corvane/mb_kernels.h"
#include "platform/media_types.h"
#include "platform/message.h"
#include "platform/types.h"

constexpr UINT WM_VENC_FRAMELOADED = WM_USER + 401;  // 1425

class TFrameConverter;

class TFrameBuffer {
public:
  TFrameBuffer(HWND owner, int width, int height);
  ~TFrameBuffer();
  TFrameBuffer(const TFrameBuffer&) = delete;
  TFrameBuffer& operator=(const TFrameBuffer&) = delete;

  // Queue a conversion: 1 queued, 0 refused (worker busy, the buffer failed
  // to allocate, or the frame is too short for its stated size).
  int loadFrame(VIDEOHDR* frame);
  int loadFrame(VIDEOHDR* frame, int srcWidth, int srcHeight);
  int loadFrame(VIDEOHDR* frame, int srcWidth, int srcHeight, int cropX, int cropY, int cropWidth, int cropHeight,
                int spare1, int spare2);
  void loadedFrame() {}

  void swapBuffer();
  void swapBuffer(int n);

  // Raw YUV file mode.
  int fileOpen(const char* path);
  int fileSeek(int pictures, int origin);
  void fileClose();
  int loadFrameFromFile();

  // Macroblock access (plain forms and their packed counterparts).
  void copyFrame_MMX(TVideoFrame* dst, TVideoFrame* src);
  void copyReadFrame(unsigned char* y, unsigned char* u, unsigned char* v);
  void getMB_Y(TVideoFrame* frame, short* mb, int mbx, int mby);
  void getMB_C(TVideoFrame* frame, short* mb, int mbx, int mby);
  void putMB_Y(TVideoFrame* frame, short* mb, int mbx, int mby);
  void putMB_C(TVideoFrame* frame, short* mb, int mbx, int mby);
  void getMBMC_Y(TVideoFrame* ref, short* mb, int mbx, int mby, int mvx, int mvy, int rounding);
  void getMBMC_C(TVideoFrame* ref, short* mb, int mbx, int mby, int mvx, int mvy, int rounding);
  void getMBMC_Y_MMX(TVideoFrame* ref, short* mb, int mbx, int mby, int mvx, int mvy, int rounding);
  void getMBMC_C_MMX(TVideoFrame* ref, short* mb, int mbx, int mby, int mvx, int mvy, int rounding);

  bool busy() const;
  int errorFlag() const { return error_; }

  int width = 0, height = 0;
  int chromaWidth = 0, chromaHeight = 0;
  int lumaSize = 0, chromaSize = 0;

  TVideoFrame* inputFrame = nullptr;
  TVideoFrame* currentFrame = nullptr;
  TVideoFrame* spareFrame = nullptr;
  TVideoFrame* reconFrame = nullptr;
  TVideoFrame* refFrame = nullptr;
  TVideoFrame* backFrame = nullptr;
  TVideoFrame* backMixFrame = nullptr;

private:
  friend class TFrameConverter;
  int queue(VIDEOHDR* frame, int sw, int sh, bool crop, int cropX, int cropY, int cropW, int cropH, int spare1,
            int spare2);
  void smoothPlane(unsigned char* plane, unsigned char* scratch, int w, int h);

  int error_ = 0;
  FILE* yuvFile_ = nullptr;
  HWND owner_ = nullptr;
  TVideoFrame pictures_[7]{};
  std::unique_ptr<unsigned char[]> planes_[21];
  std::unique_ptr<TFrameConverter> worker_;
};

TFrameBuffer* TFrameBufferCreate(HWND owner, int width, int height);
void TFrameBufferDestroy(TFrameBuffer* fb);

#include "vidraft/frame_buffer.h"

#include <cstring>
#include <new>

#include "convert.h"
#include "platform/thread.h"

// The conversion worker: one job at a time, no queue.
class TFrameConverter {
public:
  explicit TFrameConverter(TFrameBuffer* fb) : fb_(fb), thread_([this] { run(); }) {}
  ~TFrameConverter() {
    terminate_.store(true);
    jobEvent_.set();
    thread_.join();
  }
  void start() { thread_.Resume(); }

  std::atomic<bool> busy{false};
  vidraft::ConvertJob job;
  bool scaled = false;
  int bpp = 0;
  vy::Event jobEvent_{false, false};

private:
  void run() {
    for (;;) {
      if (terminate_.load()) return;
      jobEvent_.wait();
      if (terminate_.load() && !busy.load()) return;
      vidraft::runConversion(job, scaled, bpp);
      busy.store(false);
      PostMessage(fb_->owner_, WM_VENC_FRAMELOADED, reinterpret_cast<WPARAM>(fb_), 0);
      if (terminate_.load()) return;
    }
  }

  TFrameBuffer* fb_;
  std::atomic<bool> terminate_{false};
  vy::Thread thread_;
};

TFrameBuffer::TFrameBuffer(HWND owner, int w, int h) : owner_(owner) {
  if (w < 0) w = 0;
  if (h < 0) h = 0;
  width = w;
  height = h;
  chromaWidth = w >> 1;
  chromaHeight = h >> 1;
  lumaSize = w * h;
  chromaSize = chromaWidth * chromaHeight;
  TVideoFrame** roles[7] = {&inputFrame, &currentFrame, &spareFrame, &reconFrame, &refFrame, &backFrame, &backMixFrame};
  for (int i = 0; i < 7; ++i) {
    *roles[i] = &pictures_[i];
    unsigned char** p[3] = {&pictures_[i].y, &pictures_[i].u, &pictures_[i].v};
    for (int k = 0; k < 3; ++k) {
      const int size = k == 0 ? lumaSize : chromaSize;
      planes_[i * 3 + k].reset(new (std::nothrow) unsigned char[size > 0 ? size : 1]);
      *p[k] = planes_[i * 3 + k].get();
      if (!*p[k]) {
        error_ = 1;
      } else {
        // The rotating pictures start uniform grey; the work pictures are
        // cleared too so nothing ever reads indeterminate memory.
        std::memset(*p[k], i < 3 ? 128 : 0, static_cast<size_t>(size > 0 ? size : 1));
      }
    }
  }
  if (w == 0 || h == 0) error_ = 1;
  worker_.reset(new (std::nothrow) TFrameConverter(this));
  if (!worker_)
    error_ = 1;
  else
    worker_->start();
}

TFrameBuffer::~TFrameBuffer() { worker_.reset(); }

bool TFrameBuffer::busy() const { return worker_ && worker_->busy.load(); }

int TFrameBuffer::loadFrame(VIDEOHDR* frame) { return queue(frame, width, height, false, 0, 0, 0, 0, 0, 0); }

int TFrameBuffer::loadFrame(VIDEOHDR* frame, int srcWidth, int srcHeight) {
  // The top-left part of a larger source: it must hold the whole picture.
  if (srcWidth < width || srcHeight < height) return 0;
  return queue(frame, srcWidth, srcHeight, false, 0, 0, 0, 0, 0, 0);
}

int TFrameBuffer::loadFrame(VIDEOHDR* frame, int srcWidth, int srcHeight, int cropX, int cropY, int cropWidth,
                            int cropHeight, int spare1, int spare2) {
  if (srcWidth <= 0 || srcHeight <= 0 || cropX < 0 || cropY < 0 || cropWidth <= 0 || cropHeight <= 0 ||
      cropX > srcWidth - cropWidth || cropY > srcHeight - cropHeight)
    return 0;
  return queue(frame, srcWidth, srcHeight, true, cropX, cropY, cropWidth, cropHeight, spare1, spare2);
}

int TFrameBuffer::queue(VIDEOHDR* frame, int sw, int sh, bool crop, int cropX, int cropY, int cropW, int cropH,
                        int spare1, int spare2) {
  if (!worker_ || error_ || !frame || !frame->lpData) return 0;
  if (worker_->busy.load()) return 0;
  if (sw <= 0 || sh <= 0) return 0;
  const uint64_t pixels = static_cast<uint64_t>(sw) * static_cast<uint64_t>(sh);
  const uint32_t b = static_cast<uint32_t>((static_cast<uint64_t>(frame->dwBufferLength) * 8) / pixels);
  const bool known = b == 9 || b == 12 || b == 16 || b == 24 || b == 32;
  unsigned char* data = frame->lpData;
  vidraft::ConvertJob j;
  if (known) {
    // The frame must hold every byte its format reads.
    uint64_t need;
    if (b == 12)
      need = pixels + 2 * static_cast<uint64_t>(sw / 2) * static_cast<uint64_t>(sh / 2);
    else if (b == 9)
      need = pixels + 2 * static_cast<uint64_t>(sw / 4) * static_cast<uint64_t>(sh / 4);
    else
      need = ((static_cast<uint64_t>(sw) * b) >> 3) * static_cast<uint64_t>(sh);
    if (frame->dwBufferLength < need) return 0;
    if (b == 9 && ((sw & 3) || (width & 15) || (height & 3))) return 0;
  }
  const std::ptrdiff_t rgbStride = (static_cast<std::ptrdiff_t>(sw) * b) >> 3;
  const std::ptrdiff_t lumaBytes = static_cast<std::ptrdiff_t>(pixels);
  if (!crop) {
    if (b == 9 || b == 12) {
      j.src = data;
      if (b == 12) {
        j.srcU = data + lumaBytes;
        j.srcV = j.srcU + static_cast<std::ptrdiff_t>(sw / 2) * (sh / 2);
      } else {
        j.srcV = data + lumaBytes;
        j.srcU = j.srcV + static_cast<std::ptrdiff_t>(sw / 4) * (sh / 4);
      }
    } else {
      j.src = data + rgbStride * (sh - 1);
    }
  } else {
    if (b == 12) {
      j.src = data + static_cast<std::ptrdiff_t>(sw) * cropY + cropX;
      // Chroma rows are half as many as luma rows: an odd crop row starts on
      // chroma row cropY / 2.
      j.srcU = data + lumaBytes + static_cast<std::ptrdiff_t>(cropY >> 1) * (sw >> 1) + (cropX >> 1);
      j.srcV = j.srcU + static_cast<std::ptrdiff_t>(sw / 2) * (sh / 2);
    } else if (b == 9) {
      j.src = data + static_cast<std::ptrdiff_t>(sw) * cropY + cropX;
      j.srcV = data + lumaBytes + static_cast<std::ptrdiff_t>(cropY >> 2) * (sw >> 2) + (cropX >> 2);
      j.srcU = j.srcV + static_cast<std::ptrdiff_t>(sh >> 2) * (sw >> 2);
    } else {
      j.src = data + rgbStride * (sh - cropY - 1) + ((static_cast<std::ptrdiff_t>(b) * cropX) >> 3);
    }
    j.cropWidth = cropW;
    j.cropHeight = cropH;
    j.spare1 = spare1;
    j.spare2 = spare2;
  }
  j.y = inputFrame->y;
  j.u = inputFrame->u;
  j.v = inputFrame->v;
  j.width = width;
  j.height = height;
  j.srcWidth = sw;
  worker_->job = j;
  worker_->scaled = crop;
  worker_->bpp = static_cast<int>(b);
  worker_->busy.store(true);
  worker_->jobEvent_.set();
  return 1;
}

void TFrameBuffer::swapBuffer() {
  TVideoFrame* in = inputFrame;
  inputFrame = spareFrame;
  spareFrame = currentFrame;
  currentFrame = in;
}

void TFrameBuffer::smoothPlane(unsigned char* p, unsigned char* t, int w, int h) {
  if (w < 2 || h < 2) return;
  for (int y = 0; y < h; ++y) {
    const unsigned char* s = p + static_cast<std::ptrdiff_t>(y) * w;
    unsigned char* d = t + static_cast<std::ptrdiff_t>(y) * w;
    d[0] = static_cast<unsigned char>((2 * s[0] + s[1]) / 3);
    for (int x = 1; x < w - 1; ++x) d[x] = static_cast<unsigned char>((s[x - 1] + 2 * s[x] + s[x + 1]) >> 2);
    d[w - 1] = static_cast<unsigned char>((s[w - 2] + 2 * s[w - 1]) / 3);
  }
  for (int x = 0; x < w; ++x) {
    auto at = [&](const unsigned char* b, int y) {
      return static_cast<int>(b[static_cast<std::ptrdiff_t>(y) * w + x]);
    };
    p[x] = static_cast<unsigned char>((2 * at(t, 0) + at(t, 1)) / 3);
    for (int y = 1; y < h - 1; ++y)
      p[static_cast<std::ptrdiff_t>(y) * w + x] =
          static_cast<unsigned char>((at(t, y - 1) + 2 * at(t, y) + at(t, y + 1)) >> 2);
    p[static_cast<std::ptrdiff_t>(h - 1) * w + x] = static_cast<unsigned char>((at(t, h - 2) + 2 * at(t, h - 1)) / 3);
  }
}

void TFrameBuffer::swapBuffer(int n) {
  if (n >= 0) {
    smoothPlane(inputFrame->y, spareFrame->y, width, height);
    smoothPlane(inputFrame->u, spareFrame->u, chromaWidth, chromaHeight);
    smoothPlane(inputFrame->v, spareFrame->v, chromaWidth, chromaHeight);
  }
  swapBuffer();
}

int TFrameBuffer::fileOpen(const char* path) {
  if (!path) return 0;
  FILE* f = std::fopen(path, "rb");
  if (!f) return 0;
  if (yuvFile_) std::fclose(yuvFile_);
  yuvFile_ = f;
  return 1;
}

int TFrameBuffer::fileSeek(int pictures, int origin) {
  if (!yuvFile_) return 0;
  const long long off = static_cast<long long>(pictures) * (lumaSize + 2LL * chromaSize);
  const int whence = origin == 0 ? SEEK_SET : origin == 2 ? SEEK_END : SEEK_CUR;
  return fseeko(yuvFile_, static_cast<off_t>(off), whence) == 0 ? 1 : 0;
}

void TFrameBuffer::fileClose() {
  if (yuvFile_) std::fclose(yuvFile_);
  yuvFile_ = nullptr;
}

int TFrameBuffer::loadFrameFromFile() {
  if (!yuvFile_ || error_) return 0;
  if (std::fread(inputFrame->y, 1, static_cast<size_t>(lumaSize), yuvFile_) != static_cast<size_t>(lumaSize)) return 0;
  if (std::fread(inputFrame->u, 1, static_cast<size_t>(chromaSize), yuvFile_) != static_cast<size_t>(chromaSize))
    return 0;
  if (std::fread(inputFrame->v, 1, static_cast<size_t>(chromaSize), yuvFile_) != static_cast<size_t>(chromaSize))
    return 0;
  return 1;
}

TFrameBuffer* TFrameBufferCreate(HWND owner, int width, int height) {
  return new (std::nothrow) TFrameBuffer(owner, width, height);
}

void TFrameBufferDestroy(TFrameBuffer* fb) { delete fb; }

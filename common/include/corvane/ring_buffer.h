// TRingBuffer: the fixed-capacity byte pipe between the suite's threads.
// A ring never blocks: writers ask getFreeSize() before put(), readers
// getDataSize() before show()/skip().  A frame-boundary queue remembers where
// frames of a given type began so a reader can tell a frame start.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class TFrameTypeQueue;

class TRingBuffer {
public:
  explicit TRingBuffer(int size);
  ~TRingBuffer();
  TRingBuffer(const TRingBuffer&) = delete;
  TRingBuffer& operator=(const TRingBuffer&) = delete;

  void put(char* src, int len);
  int show(char* dst, int len);
  int skip(int len);
  int getDataSize();
  int getFreeSize();
  void putFrameType(int type);
  int getFrameBoundary();
  void clear();
  void SetEventHandle(void* event);

  int capacity() const { return size_; }

private:
  int dataSizeLocked() const;
  bool markInSpan(int pos, int lap, int len) const;

  char* storage_ = nullptr;
  std::unique_ptr<char[]> allocation_;
  int writeOffset_ = 0;
  int readOffset_ = 0;
  int size_ = 0;
  int writeLap_ = 0;
  int readLap_ = 0;
  std::atomic<void*> event_{nullptr};
  TFrameTypeQueue* queue_ = nullptr;
  std::atomic<int> inSpan_{0};
  std::atomic<int> reportedType_{-1};
  int lastPos_ = -1, lastLap_ = -1, lastType_ = -1;
  std::mutex lock_;
};

TRingBuffer* TRingBufferCreate(int size);
void TRingBufferDestroy(TRingBuffer* ring);

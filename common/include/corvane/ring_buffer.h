// TRingBuffer: the fixed-capacity byte pipe between the suite's threads.
// A ring never blocks: writers ask getFreeSize() before put(), readers
// getDataSize() before show()/skip().  A frame-boundary queue remembers where
// frames of a given type began so a reader can tell a frame start.
//
// The whole capacity is usable: two lap flags tell a full ring from an empty
// one.  One writing side and one reading side may work on different threads.
//
// Calls outside that discipline are clipped, never harmful: put() stores at
// most getFreeSize() bytes (unread data is never overwritten), show() and
// skip() handle at most getDataSize() bytes, and a negative length counts as
// 0.  show() and skip() return the number of bytes they really handled, which
// equals len for every call that keeps the discipline.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class TFrameTypeQueue;

class TRingBuffer {
public:
  explicit TRingBuffer(int size);  // a negative size makes a ring of 0 bytes
  ~TRingBuffer();
  TRingBuffer(const TRingBuffer&) = delete;
  TRingBuffer& operator=(const TRingBuffer&) = delete;

  // Appends len bytes (clipped to the free size) and then signals the event
  // set with SetEventHandle, also when nothing was stored.
  void put(char* src, int len);
  // Copies up to len bytes from the read offset without consuming them and
  // notes whether the oldest pending frame mark lies in the shown span.
  int show(char* dst, int len);
  // Consumes up to len bytes and drops the frame marks passed over; a mark at
  // the new read offset stays.  A len of 0 or less changes nothing.
  int skip(int len);
  int getDataSize();
  int getFreeSize();
  // Marks the current write position as the start of a frame of this type.
  void putFrameType(int type);
  // The type of the last frame start a show() found, plus 8 when the last
  // show()'s span held one; -1 before any was found.  Meant for the reader,
  // right after its own show().
  int getFrameBoundary();
  // Empties the ring and its marks; does not signal the event.
  void clear();
  // event is a vy::Event* (platform/thread.h) or null; set it before the
  // other side starts.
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

// Null when the ring or its storage cannot be allocated (or size < 0).
TRingBuffer* TRingBufferCreate(int size);
// Null is ignored.
void TRingBufferDestroy(TRingBuffer* ring);

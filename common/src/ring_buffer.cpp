#include "corvane/ring_buffer.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>

#include "platform/thread.h"

// The pending frame-boundary marks, oldest first, with a lock of their own.
// The ring takes this lock only while it holds its own (ring first).
class TFrameTypeQueue {
public:
  struct Mark {
    int pos;   // write offset at which the frame starts
    int lap;   // write lap flag at that moment
    int type;  // the caller's frame type
  };

  void append(const Mark& m) {
    std::lock_guard<std::mutex> g(lock_);
    marks_.push_back(m);
  }

  // Removes the oldest mark into *m; false when there is none.
  bool take(Mark* m) {
    std::lock_guard<std::mutex> g(lock_);
    if (marks_.empty()) return false;
    if (m) *m = marks_.front();
    marks_.pop_front();
    if (cursor_ > 0) --cursor_;
    return true;
  }

  void rewind() {
    std::lock_guard<std::mutex> g(lock_);
    cursor_ = 0;
  }

  // Reads the mark at the cursor and advances it; false past the end.
  bool next(Mark* m) {
    std::lock_guard<std::mutex> g(lock_);
    if (cursor_ >= marks_.size()) return false;
    *m = marks_[cursor_++];
    return true;
  }

  void drain() {
    std::lock_guard<std::mutex> g(lock_);
    marks_.clear();
    cursor_ = 0;
  }

private:
  std::mutex lock_;
  std::deque<Mark> marks_;
  std::size_t cursor_ = 0;
};

TRingBuffer::TRingBuffer(int size) : size_(std::max(size, 0)) {
  allocation_.reset(new char[static_cast<std::size_t>(size_) + 1]);
  storage_ = allocation_.get();
  queue_ = new TFrameTypeQueue;
}

TRingBuffer::~TRingBuffer() {
  queue_->drain();
  delete queue_;
}

int TRingBuffer::dataSizeLocked() const {
  return writeLap_ == readLap_ ? writeOffset_ - readOffset_ : size_ + writeOffset_ - readOffset_;
}

// Whether a mark at (pos, lap) lies in the span of len bytes that starts at
// the read offset.  A mark exactly at the read offset of the same lap counts
// even for an empty span: the next byte to arrive starts its frame.
bool TRingBuffer::markInSpan(int pos, int lap, int len) const {
  if (lap == readLap_) {
    return pos == readOffset_ || (pos > readOffset_ && pos < readOffset_ + len);
  }
  return pos < readOffset_ + len - size_;
}

void TRingBuffer::put(char* src, int len) {
  std::lock_guard<std::mutex> g(lock_);
  len = std::clamp(len, 0, size_ - dataSizeLocked());
  if (len > 0) {
    if (writeLap_ != readLap_) {
      // A lap ahead: the free bytes lie in one piece up to the read offset.
      std::memcpy(storage_ + writeOffset_, src, static_cast<std::size_t>(len));
      writeOffset_ += len;
    } else {
      const int end = writeOffset_ + len;
      if (end < size_) {
        std::memcpy(storage_ + writeOffset_, src, static_cast<std::size_t>(len));
        writeOffset_ = end;
      } else {
        const int first = size_ - writeOffset_;
        std::memcpy(storage_ + writeOffset_, src, static_cast<std::size_t>(first));
        std::memcpy(storage_, src + first, static_cast<std::size_t>(end - size_));
        writeOffset_ = end - size_;
        writeLap_ ^= 1;
      }
    }
  }
  // Signalled inside the lock, after the bytes are in place.
  vy::SetEvent(event_.load(std::memory_order_acquire));
}

int TRingBuffer::show(char* dst, int len) {
  std::lock_guard<std::mutex> g(lock_);
  len = std::clamp(len, 0, dataSizeLocked());

  int found = 0;
  queue_->rewind();
  TFrameTypeQueue::Mark m;
  if (queue_->next(&m) && markInSpan(m.pos, m.lap, len)) {
    lastPos_ = m.pos;
    lastLap_ = m.lap;
    lastType_ = m.type;
    found = 1;
  }
  inSpan_.store(found, std::memory_order_relaxed);
  reportedType_.store(lastType_, std::memory_order_relaxed);

  if (len > 0) {
    if (writeLap_ == readLap_ || readOffset_ + len <= size_) {
      std::memcpy(dst, storage_ + readOffset_, static_cast<std::size_t>(len));
    } else {
      const int first = size_ - readOffset_;
      std::memcpy(dst, storage_ + readOffset_, static_cast<std::size_t>(first));
      std::memcpy(dst + first, storage_, static_cast<std::size_t>(len - first));
    }
  }
  return len;
}

int TRingBuffer::skip(int len) {
  std::lock_guard<std::mutex> g(lock_);
  len = std::clamp(len, 0, dataSizeLocked());
  if (len == 0) return 0;

  // Drop the marks passed over; one at the new read offset stays.
  for (;;) {
    queue_->rewind();
    TFrameTypeQueue::Mark m;
    if (!queue_->next(&m) || !markInSpan(m.pos, m.lap, len)) break;
    queue_->take(nullptr);
  }

  if (writeLap_ == readLap_) {
    readOffset_ += len;
  } else {
    const int end = readOffset_ + len;
    if (end < size_) {
      readOffset_ = end;
    } else {
      readOffset_ = end - size_;
      readLap_ ^= 1;
    }
  }
  return len;
}

int TRingBuffer::getDataSize() {
  std::lock_guard<std::mutex> g(lock_);
  return dataSizeLocked();
}

int TRingBuffer::getFreeSize() {
  std::lock_guard<std::mutex> g(lock_);
  return size_ - dataSizeLocked();
}

void TRingBuffer::putFrameType(int type) {
  std::lock_guard<std::mutex> g(lock_);
  queue_->append({writeOffset_, writeLap_, type});
}

int TRingBuffer::getFrameBoundary() {
  return reportedType_.load(std::memory_order_relaxed) + 8 * inSpan_.load(std::memory_order_relaxed);
}

void TRingBuffer::clear() {
  std::lock_guard<std::mutex> g(lock_);
  writeOffset_ = readOffset_ = 0;
  writeLap_ = readLap_ = 0;
  queue_->drain();
  lastPos_ = lastLap_ = lastType_ = -1;
}

void TRingBuffer::SetEventHandle(void* event) { event_.store(event, std::memory_order_release); }

TRingBuffer* TRingBufferCreate(int size) {
  if (size < 0) return nullptr;
  try {
    return new TRingBuffer(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void TRingBufferDestroy(TRingBuffer* ring) { delete ring; }

// The frame queue (decoded pictures converted for the display, and the
// current and reference picture planes) and the display thread that draws
// each queued picture when it is due.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "mb_decoder.h"
#include "platform/message.h"
#include "platform/thread.h"

class TDirectDraw;
class TVDecThread;

namespace vidmelt {

class TFrameQueue {
public:
  static constexpr int kSlots = 8;

  TFrameQueue();
  // Allocates images (unless images is false) and planes for a picture size;
  // false when memory runs out.
  bool init(int width, int height, bool images = true);
  void teardown();
  bool ready() const { return width_ > 0; }
  int width() const { return width_; }
  int height() const { return height_; }

  // Decode side.
  bool writeFree();
  void mark(uint32_t displayMs, uint64_t ticks, uint32_t resolution);
  uint8_t* writeImage() { return slots_[write_].image.data(); }
  void setDisplayable();
  void advance();       // the decoded picture becomes the reference
  void releaseWrite();  // a picture nobody draws: free the slot just written
  Picture& current() { return cur_; }
  Picture& reference() { return ref_; }
  // Copies the reference (the last decoded picture), cropped, under the lock.
  void copyReference(uint8_t* y, uint8_t* u, uint8_t* v);

  // Display side.
  bool headDrawable(uint32_t* displayMs);
  uint8_t* headImage() { return slots_[read_].image.data(); }
  void release();
  void dropDrawable();
  int held();
  bool headTime(uint64_t* ticks, uint32_t* resolution);

  std::mutex& lock() { return lock_; }

  // Waits at most ms until a slot is freed (decode side) or a picture
  // becomes drawable (display side); a wake-up only says to look again.
  void waitSlotFreed(DWORD ms) { slotFreed_.wait(ms); }
  void waitDrawable(DWORD ms) { drawable_.wait(ms); }

private:
  struct Slot {
    std::vector<uint8_t> image;
    bool holds = false;
    bool displayable = false;
    uint32_t displayMs = 0xFFFFFFFFu;
    uint64_t ticks = ~uint64_t(0);
    uint32_t resolution = 0xFFFFFFFFu;
  };
  void clearSlot(Slot& s);

  std::mutex lock_;
  vy::Event slotFreed_{false, false}, drawable_{false, false};
  Slot slots_[kSlots];
  int write_ = 0, read_ = 0, count_ = 0;
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> planes_[2];
  Picture cur_, ref_;
};

class TDispThread {
public:
  TDispThread(TFrameQueue* queue, HWND notify, HWND display, TDirectDraw* dd, TVDecThread* dec, int width, int height);
  ~TDispThread();
  void resume();
  void stop();

  // The clock: -1 unset, else ms.
  void incClock(uint32_t ms);
  void decClock(uint32_t ms);
  int64_t clock() const { return clock_.load(); }
  void setClock(int64_t value) { clock_.store(value); }
  void setThreshold(uint32_t ms) { threshold_.store(ms); }
  void setImmediate(bool on) { immediate_.store(on); }
  void setPause(bool on, uint32_t pausedTotal);
  void setRect(int x, int y, int w, int h);
  void setMag(int mag);
  void resetStart(DWORD startTime);
  bool failed() const { return failed_.load(); }

private:
  void run();

  TFrameQueue* queue_;
  HWND notify_;
  TDirectDraw* dd_;
  TVDecThread* dec_;
  std::unique_ptr<vy::Thread> thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::atomic<int> rx_{0}, ry_{0}, rw_{0}, rh_{0};
  std::atomic<int> mag_{1};
  std::atomic<int64_t> clock_{-1};
  std::atomic<bool> startSet_{false};
  std::atomic<uint32_t> start_{0};
  std::atomic<bool> paused_{false};
  std::atomic<uint32_t> pausedTotal_{0};
  std::atomic<uint32_t> threshold_{0};
  std::atomic<bool> immediate_{false};
  std::atomic<bool> failed_{false};
};

// Due value of a picture at displayMs (ms; positive once it is due), on the
// clock when it is set, else on the wall clock since start.
int64_t dueValue(int64_t clock, uint32_t now, uint32_t start, uint32_t pausedTotal, uint32_t displayMs);

}  // namespace vidmelt

#include "frame_queue.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "corvane/direct_draw.h"
#include "vidmelt/vdec_thread.h"

namespace vidmelt {

TFrameQueue::TFrameQueue() = default;

void TFrameQueue::clearSlot(Slot& s) {
  s.holds = false;
  s.displayable = false;
  s.displayMs = 0xFFFFFFFFu;
  s.ticks = ~uint64_t(0);
  s.resolution = 0xFFFFFFFFu;
}

bool TFrameQueue::init(int width, int height, bool images) {
  std::lock_guard<std::mutex> g(lock_);
  width_ = height_ = 0;
  const int cw = ((width + 15) / 16) * 16, ch = ((height + 15) / 16) * 16;
  try {
    for (Slot& s : slots_) {
      s.image.assign(images ? size_t(width) * height * 4 : 0, 0);
      clearSlot(s);
    }
    const size_t luma = size_t(cw) * ch;
    for (auto& p : planes_) {
      p.assign(luma + luma / 2, 0);
    }
  } catch (const std::bad_alloc&) {
    for (Slot& s : slots_) std::vector<uint8_t>().swap(s.image);
    for (auto& p : planes_) std::vector<uint8_t>().swap(p);
    return false;
  }
  auto set = [&](Picture& pic, std::vector<uint8_t>& mem) {
    const size_t luma = size_t(cw) * ch;
    pic.y = mem.data();
    pic.u = mem.data() + luma;
    pic.v = mem.data() + luma + luma / 4;
    pic.stride = cw;
    pic.cstride = cw / 2;
    pic.width = cw;
    pic.height = ch;
  };
  set(cur_, planes_[0]);
  set(ref_, planes_[1]);
  write_ = read_ = count_ = 0;
  width_ = width;
  height_ = height;
  return true;
}

void TFrameQueue::teardown() {
  std::lock_guard<std::mutex> g(lock_);
  for (Slot& s : slots_) {
    std::vector<uint8_t>().swap(s.image);
    clearSlot(s);
  }
  for (auto& p : planes_) std::vector<uint8_t>().swap(p);
  cur_ = Picture{};
  ref_ = Picture{};
  write_ = read_ = count_ = 0;
  width_ = height_ = 0;
}

bool TFrameQueue::writeFree() {
  std::lock_guard<std::mutex> g(lock_);
  return !slots_[write_].holds;
}

void TFrameQueue::mark(uint32_t displayMs, uint64_t ticks, uint32_t resolution) {
  std::lock_guard<std::mutex> g(lock_);
  Slot& s = slots_[write_];
  s.holds = true;
  s.displayable = false;
  s.displayMs = displayMs;
  s.ticks = ticks;
  s.resolution = resolution;
  ++count_;
}

void TFrameQueue::setDisplayable() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!slots_[write_].holds) return;
    slots_[write_].displayable = true;
  }
  drawable_.set();
}

void TFrameQueue::advance() {
  std::lock_guard<std::mutex> g(lock_);
  std::swap(cur_, ref_);
  write_ = (write_ + 1) % kSlots;
}

void TFrameQueue::releaseWrite() {
  {
    std::lock_guard<std::mutex> g(lock_);
    int last = (write_ + kSlots - 1) % kSlots;
    if (!slots_[last].holds || last != read_) return;
    clearSlot(slots_[last]);
    read_ = (read_ + 1) % kSlots;
    --count_;
  }
  slotFreed_.set();
}

void TFrameQueue::copyReference(uint8_t* y, uint8_t* u, uint8_t* v) {
  std::lock_guard<std::mutex> g(lock_);
  if (!width_ || !ref_.y) return;
  for (int j = 0; j < height_; ++j)
    std::memcpy(y + size_t(j) * width_, ref_.y + size_t(j) * ref_.stride, size_t(width_));
  const int cw = width_ / 2, ch = height_ / 2;
  for (int j = 0; j < ch; ++j) {
    std::memcpy(u + size_t(j) * cw, ref_.u + size_t(j) * ref_.cstride, size_t(cw));
    std::memcpy(v + size_t(j) * cw, ref_.v + size_t(j) * ref_.cstride, size_t(cw));
  }
}

bool TFrameQueue::headDrawable(uint32_t* displayMs) {
  std::lock_guard<std::mutex> g(lock_);
  const Slot& s = slots_[read_];
  if (!width_ || !s.holds || !s.displayable) return false;
  *displayMs = s.displayMs;
  return true;
}

void TFrameQueue::release() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!slots_[read_].holds) return;
    clearSlot(slots_[read_]);
    read_ = (read_ + 1) % kSlots;
    --count_;
  }
  slotFreed_.set();
}

void TFrameQueue::dropDrawable() {
  {
    std::lock_guard<std::mutex> g(lock_);
    while (slots_[read_].holds && slots_[read_].displayable) {
      clearSlot(slots_[read_]);
      read_ = (read_ + 1) % kSlots;
      --count_;
    }
  }
  slotFreed_.set();
}

int TFrameQueue::held() {
  std::lock_guard<std::mutex> g(lock_);
  return count_;
}

bool TFrameQueue::headTime(uint64_t* ticks, uint32_t* resolution) {
  std::lock_guard<std::mutex> g(lock_);
  const Slot& s = slots_[read_];
  *ticks = s.ticks;
  *resolution = s.resolution;
  return s.holds;
}

int64_t dueValue(int64_t clock, uint32_t now, uint32_t start, uint32_t pausedTotal, uint32_t displayMs) {
  if (clock >= 0) return clock + 100 - int64_t(displayMs);
  const int64_t elapsed = int64_t(uint32_t(now - start));
  return elapsed + 100 - int64_t(pausedTotal) - int64_t(displayMs);
}

TDispThread::TDispThread(TFrameQueue* queue, HWND notify, HWND display, TDirectDraw* dd, TVDecThread* dec, int width,
                         int height)
    : queue_(queue), notify_(notify), dd_(dd), dec_(dec) {
  (void)display;  // drawing goes through the display object
  rw_ = width;
  rh_ = height;
  thread_ = std::make_unique<vy::Thread>([this] { run(); }, vy::ThreadPriority::BelowNormal);
}

TDispThread::~TDispThread() { stop(); }

void TDispThread::resume() { thread_->Resume(); }

void TDispThread::stop() {
  stop_.store(true);
  if (!thread_) return;
  thread_->Resume();
  thread_->join();
}

void TDispThread::incClock(uint32_t ms) {
  if (ms == 0xFFFFFFFFu) {
    clock_.store(-1);
  } else if (ms == 0xFFFFFFFEu) {
    clock_.store(0);
  } else {
    int64_t c = clock_.load();
    while (!clock_.compare_exchange_weak(c, (c < 0 ? 0 : c) + int64_t(ms))) {
    }
  }
}

void TDispThread::decClock(uint32_t ms) {
  int64_t c = clock_.load();
  while (c >= 0 && !clock_.compare_exchange_weak(c, c > int64_t(ms) ? c - int64_t(ms) : 0)) {
  }
}

void TDispThread::setPause(bool on, uint32_t pausedTotal) {
  pausedTotal_.store(pausedTotal);
  paused_.store(on);
}

void TDispThread::setRect(int x, int y, int w, int h) {
  rx_ = x;
  ry_ = y;
  rw_ = w;
  rh_ = h;
}

void TDispThread::setMag(int mag) {
  mag_ = std::max(mag, 1);
  if (dd_) dd_->SetMag(mag_);
}

void TDispThread::resetStart(DWORD startTime) {
  std::lock_guard<std::mutex> g(lock_);
  int64_t c = clock_.load();
  if (startSet_.load() && c >= 0) {
    start_.store(start_.load() + uint32_t(c));
    clock_.store(0);
  } else {
    start_.store(startTime);
    startSet_.store(true);
  }
  pausedTotal_.store(0);
  queue_->dropDrawable();
}

void TDispThread::run() {
  if (!dd_) return;
  while (!stop_.load()) {
    if (paused_.load()) {
      vy::Sleep(100);
      continue;
    }
    DWORD sleepMs = 0;
    bool drawn = false, waitForPicture = false;
    {
      std::lock_guard<std::mutex> g(lock_);
      uint32_t t = 0;
      if (queue_->headDrawable(&t)) {
        int64_t c = dueValue(clock_.load(), vy::GetTickCount(), start_.load(), pausedTotal_.load(), t);
        if (c > int64_t(threshold_.load()) || immediate_.load()) {
          if (!dd_->draw(queue_->headImage(), rx_, ry_, rw_, rh_, mag_)) {
            PostMessage(notify_, WM_VDEC_DRAWERROR, reinterpret_cast<WPARAM>(dec_),
                        reinterpret_cast<LPARAM>(dd_->GetLastErrorString()));
            failed_.store(true);
            return;
          }
          drawn = true;
          // The owner handles the notice before the next picture is drawn.
          SendMessage(notify_, WM_VDEC_DRAWN, reinterpret_cast<WPARAM>(dec_), 0);
          queue_->release();
        } else {
          sleepMs = 10;
        }
      } else {
        sleepMs = immediate_.load() ? 3 : 10;
        waitForPicture = true;
      }
    }
    // Nothing to draw yet: look again when the decoder has queued a
    // picture, at the latest after sleepMs; a picture not yet due is looked
    // at again after sleepMs.
    if (!drawn && sleepMs) {
      if (waitForPicture)
        queue_->waitDrawable(sleepMs);
      else
        vy::Sleep(sleepMs);
    }
  }
}

}  // namespace vidmelt

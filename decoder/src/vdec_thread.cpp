#include "vidmelt/vdec_thread.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "corvane/direct_draw.h"
#include "corvane/ring_buffer.h"
#include "corvane/yuv_convert.h"
#include "frame_queue.h"
#include "mb_decoder.h"
#include "vidmelt/vop_parser.h"

using vidmelt::TDispThread;
using vidmelt::TFrameQueue;
using vidmelt::TMBInfo;

TVDecThread::TVDecThread(HWND notify, HWND display, int mode, int startMs, int transform)
    : notify_(notify), display_(display), mode_(mode), startMs_(startMs) {
  (void)transform;  // both choices select the DctM4 / IDctM4 pair
  ring_ = TRingBufferCreate(kRingSize);
  if (display_) {
    ddraw_ = TDirectDrawCreate(display_);
    if (ddraw_) ddraw_->SetOverLay(0);
  }
  parser_ = std::make_unique<TVOPParser>(ring_, notify_);
  if (ring_) ring_->SetEventHandle(vy::toHandle(parser_->event()));
  queue_ = std::make_unique<TFrameQueue>();
  thread_ = std::make_unique<vy::Thread>([this] { Execute(); }, vy::ThreadPriority::BelowNormal);
}

TVDecThread::~TVDecThread() {
  // The owner calls term() first; make sure nothing still runs regardless.
  if (thread_ && thread_->started() && !thread_->finished()) term();
  thread_.reset();
  disp_.reset();
  if (ddraw_) {
    ddraw_->close();
    TDirectDrawDestroy(ddraw_);
  }
  queue_.reset();
  parser_.reset();
  mbInfo_.reset();
  TRingBufferDestroy(ring_);
}

void TVDecThread::post(UINT msg, LPARAM lParam) {
  if (notify_) PostMessage(notify_, msg, reinterpret_cast<WPARAM>(this), lParam);
}

void TVDecThread::Resume() {
  suspended_.store(false);
  thread_->Resume();
}

TRingBuffer* TVDecThread::GetBitBuffer() { return ring_; }

void TVDecThread::term() {
  terminate_.store(true);
  parser_->abort();
  dcEvent_.set();
  if (!thread_->started()) {
    suspended_.store(false);
    thread_->Resume();
  }
  // The display thread sends to the notify window while the decode thread
  // waits for it on its way out: keep handling sent messages meanwhile.
  while (!thread_->joinDispatching(100)) {
    dcEvent_.set();
  }
}

void TVDecThread::RestartDecoder() {
  if (!thread_->started() || thread_->finished()) {
    if (ring_) ring_->clear();
    parser_->clearInput();
    restart_ = true;
    return;
  }
  // The decode thread owns the reading side: ask it to clear the ring and
  // wait until it has.
  clearDone_.reset();
  clearRequest_.store(true);
  parser_->interrupt(true);
  vy::waitDispatching([this] { return clearDone_.isSet() || thread_->finished(); }, INFINITE);
}

void TVDecThread::handleClearRequest() {
  if (!clearRequest_.load()) return;
  if (ring_) ring_->clear();
  parser_->clearInput();
  parser_->resynchronise();
  restart_ = true;
  parser_->interrupt(false);
  clearRequest_.store(false);
  clearDone_.set();
}

int TVDecThread::DecodeFromMemory(uchar* data, int len, int maxFrames) {
  frameLimit_.store(std::max(maxFrames, 0));
  Resume();
  if (!ring_ || len < 0 || (len > 0 && !data) || len > ring_->getFreeSize()) {
    term();
    return 0;
  }
  ring_->put(reinterpret_cast<char*>(data), len);
  const int want = std::max(maxFrames, 1);
  vy::waitDispatching([&] { return frames_.load() >= want || thread_->finished(); }, 4000);
  term();
  return frames_.load();
}

void TVDecThread::SetDecodeTimeTable(unsigned long count, unsigned long resolution, unsigned long* table) {
  parser_->setTimeTable(count, resolution, table);
}

void TVDecThread::IncClock(unsigned long ms) {
  const uint32_t v = static_cast<uint32_t>(ms);
  std::lock_guard<std::mutex> g(dispLock_);
  if (disp_) {
    disp_->incClock(v);
    return;
  }
  std::lock_guard<std::mutex> p(pendingLock_);
  if (v == 0xFFFFFFFFu) {
    pendingSet_ = false;
    pendingMs_ = 0;
  } else if (v == 0xFFFFFFFEu) {
    pendingSet_ = true;
    pendingMs_ = 0;
  } else {
    // An unset clock starts at 0 before it advances.
    if (!pendingSet_) pendingMs_ = 0;
    pendingSet_ = true;
    pendingMs_ += v;
  }
}

void TVDecThread::DecClock(unsigned long ms) {
  std::lock_guard<std::mutex> g(dispLock_);
  if (disp_) disp_->decClock(static_cast<uint32_t>(ms));
}

void TVDecThread::DispWait(unsigned long ms) {
  std::lock_guard<std::mutex> g(dispLock_);
  {
    std::lock_guard<std::mutex> p(pendingLock_);
    pendingThreshold_ = static_cast<uint32_t>(ms);
  }
  if (disp_) disp_->setThreshold(static_cast<uint32_t>(ms));
}

void TVDecThread::SetPause(int on) {
  std::lock_guard<std::mutex> g(dispLock_);
  if (on) {
    if (paused_.load()) return;
    pauseStart_.store(vy::GetTickCount());
    paused_.store(true);
    if (disp_) disp_->setPause(true, pausedTotal_.load());
  } else {
    if (!paused_.load()) return;
    pausedTotal_.store(pausedTotal_.load() + (vy::GetTickCount() - pauseStart_.load()));
    paused_.store(false);
    if (disp_) disp_->setPause(false, pausedTotal_.load());
  }
}

void TVDecThread::setDispMagnitude(int mag) {
  mag = std::max(mag, 1);
  mag_.store(mag);
  std::lock_guard<std::mutex> g(dispLock_);
  if (disp_) {
    disp_->setMag(mag);
  } else if (ddraw_) {
    ddraw_->SetMag(mag);
  }
}

void TVDecThread::SetFullScr(int on) {
  if (ddraw_) ddraw_->SetFullScr(on);
}

void TVDecThread::SetOverLay(int on) {
  overlayWish_.store(on);
  if (ddraw_) ddraw_->SetOverLay(on);
}

void TVDecThread::ddrawUpdate() {
  if (ddraw_) ddraw_->update();
}

void TVDecThread::SetDispGeometry(int x, int y, int w, int h) {
  geoX_ = x;
  geoY_ = y;
  geoW_ = w;
  geoH_ = h;
  std::lock_guard<std::mutex> g(dispLock_);
  if (disp_) disp_->setRect(x, y, w, h);
}

void TVDecThread::SetBitPerPel(int y, int u, int v) {
  if (y == 8 && u == 8 && v == 8) {
    bitReduce_.store(false);
    return;
  }
  depthY_.store(std::clamp(y, 1, 8));
  depthU_.store(std::clamp(u, 1, 8));
  depthV_.store(std::clamp(v, 1, 8));
  bitReduce_.store(true);
}

TPSize* TVDecThread::GetPSize() {
  const int mag = mag_.load();
  psize_.width = width_.load() * mag;
  psize_.height = height_.load() * mag;
  return &psize_;
}

void TVDecThread::GetFrame(uchar* y, uchar* u, uchar* v) {
  if (width_.load() == 0 || !y || !u || !v) return;
  queue_->copyReference(y, u, v);
}

void TVDecThread::GetVOPIncr(unsigned long* ticks, unsigned long* resolution) {
  if (ticks) *ticks = static_cast<unsigned long>(static_cast<uint32_t>(vopTicks_.load()));
  if (resolution) *resolution = vopResolution_.load();
}

void TVDecThread::GetDispIncr(unsigned long* ticks, unsigned long* resolution) {
  uint64_t t = 0;
  uint32_t r = 0;
  queue_->headTime(&t, &r);
  if (ticks) *ticks = static_cast<unsigned long>(static_cast<uint32_t>(t));
  if (resolution) *resolution = r;
}

unsigned long TVDecThread::GetBuffered() {
  if (!queue_) return 0xFFFFFFFFul;
  return static_cast<unsigned long>(queue_->held());
}

unsigned long TVDecThread::getDispDelay() { return decodeMs_.load(); }

int TVDecThread::GetOverLay() { return overlay_.load(); }

void TVDecThread::SetNotify(int on) { frameByFrame_.store(on != 0); }

void TVDecThread::SetDCFlag() { dcEvent_.set(); }

DWORD TVDecThread::WaitForOneFrame(unsigned long ms) { return oneFrame_.wait(static_cast<DWORD>(ms)); }

int TVDecThread::GetFormat() { return parser_ ? 0 : -1; }

int TVDecThread::GetExt() { return parser_ ? 0 : -1; }

std::string TVDecThread::lastError() {
  std::lock_guard<std::mutex> g(errorLock_);
  return error_;
}

void TVDecThread::tearDown() {
  std::unique_ptr<TDispThread> old;
  {
    std::lock_guard<std::mutex> g(dispLock_);
    old = std::move(disp_);
    if (old) {
      // A rebuilt chain keeps the clock.
      std::lock_guard<std::mutex> p(pendingLock_);
      int64_t c = old->clock();
      pendingSet_ = c >= 0;
      pendingMs_ = c >= 0 ? uint64_t(c) : 0;
    }
  }
  if (old) old->stop();
  old.reset();
  queue_->teardown();
  if (ddraw_) ddraw_->close();
  mbInfo_.reset();
  width_.store(0);
  height_.store(0);
}

// Runs on the decode thread, which alone creates and deletes disp_: it uses
// disp_ without dispLock_, so it never holds that lock while it waits for the
// display thread (which may be waiting for the owner, who may be waiting for
// dispLock_).
void TVDecThread::resetTime() {
  pausedTotal_.store(0);
  if (disp_) disp_->resetStart(parser_->searchTime());
  parser_->resetTime();
  haveDisplayTime_ = false;
}

bool TVDecThread::buildChain() {
  const int w = parser_->width(), h = parser_->height();
  try {
    mbInfo_ = std::make_unique<TMBInfo>(w, h);
  } catch (const std::bad_alloc&) {
    mbInfo_.reset();
    return false;
  }
  if (!queue_->init(w, h)) {
    mbInfo_.reset();
    return false;
  }
  if (ddraw_) {
    ddraw_->init(w, h);
    overlay_.store(ddraw_->GetOverLay());
  }
  width_.store(w);
  height_.store(h);
  auto disp = std::make_unique<TDispThread>(queue_.get(), notify_, display_, ddraw_, this, w, h);
  if (geoW_.load() >= 0) disp->setRect(geoX_, geoY_, geoW_, geoH_);
  disp->setMag(mag_.load());
  disp->setImmediate(mode_ == 4);
  pausedTotal_.store(0);
  {
    // The clock and threshold given meanwhile go over as the display thread
    // is published, so no clock step falls between the two.
    std::lock_guard<std::mutex> g(dispLock_);
    std::lock_guard<std::mutex> p(pendingLock_);
    disp->setClock(pendingSet_ ? int64_t(std::min<uint64_t>(pendingMs_, uint64_t(INT64_MAX))) : -1);
    disp->setThreshold(pendingThreshold_);
    if (paused_.load()) disp->setPause(true, 0);
    disp_ = std::move(disp);
  }
  resetTime();
  disp_->resume();
  post(WM_VDEC_INIT, 0);
  return true;
}

namespace {

// Copies planes of a macroblock-aligned picture into packed planes,
// optionally with fewer bits per sample.
void packPlanes(const vidmelt::Picture& pic, int w, int h, std::vector<uint8_t>& out, bool reduce, int dy, int du,
                int dv) {
  const int cw = w / 2, ch = h / 2;
  out.resize(size_t(w) * h + 2 * size_t(cw) * ch);
  uint8_t* y = out.data();
  uint8_t* u = y + size_t(w) * h;
  uint8_t* v = u + size_t(cw) * ch;
  for (int j = 0; j < h; ++j) std::memcpy(y + size_t(j) * w, pic.y + size_t(j) * pic.stride, size_t(w));
  for (int j = 0; j < ch; ++j) {
    std::memcpy(u + size_t(j) * cw, pic.u + size_t(j) * pic.cstride, size_t(cw));
    std::memcpy(v + size_t(j) * cw, pic.v + size_t(j) * pic.cstride, size_t(cw));
  }
  if (!reduce) return;
  auto luma = [](uint8_t s, int bits) { return uint8_t((s >> (8 - bits)) << (8 - bits)); };
  auto chroma = [](uint8_t s, int bits) {
    int d = int(s) - 128;
    int q = (d >= 0 ? d >> (8 - bits) : -((-d) >> (8 - bits))) << (8 - bits);
    return uint8_t(std::clamp(q + 128, 0, 255));
  };
  for (size_t i = 0; i < size_t(w) * h; ++i) y[i] = luma(y[i], dy);
  for (size_t i = 0; i < size_t(cw) * ch; ++i) {
    u[i] = chroma(u[i], du);
    v[i] = chroma(v[i], dv);
  }
}

}  // namespace

void TVDecThread::Execute() {
  parser_->setMode(mode_, startMs_);
  restart_ = true;
  width_.store(0);
  bool rebuild = true;
  std::vector<uint8_t> packed;
  std::string error;
  while (!terminate_.load()) {
    handleClearRequest();
    if (queue_->ready() && !queue_->writeFree()) {
      bool failed = false;
      {
        std::lock_guard<std::mutex> g(dispLock_);
        failed = disp_ && disp_->failed();
      }
      if (failed) {
        // The display has given up: drop what it left so decoding goes on.
        while (queue_->held() > 0) queue_->release();
        continue;
      }
      // Every slot is waiting for the display: go on once it frees one
      // (or after 10 ms, to look at requests and the display again).
      queue_->waitSlotFreed(10);
      continue;
    }
    if (!parser_->NextVOP()) {
      if (terminate_.load()) break;
      if (clearRequest_.load()) continue;
      if (parser_->lastResult() == TVOPParser::Result::EndOfStream) {
        post(WM_VDEC_ENDOFSTREAM, 0);
        while (!terminate_.load() && !clearRequest_.load() && dcEvent_.wait(100) != WAIT_OBJECT_0) {
        }
        handleClearRequest();
        break;
      }
      if (parser_->lastResult() == TVOPParser::Result::SequenceStart && width_.load() > 0) timeResetPending_ = true;
      continue;
    }
    if (terminate_.load()) break;
    const TVopInfo& vop = parser_->vop();
    vopTicks_.store(uint64_t(vop.ticks));
    vopResolution_.store(vop.resolution);
    const int w = parser_->width(), h = parser_->height();
    if (vop.codingType == 0 && vop.coded) {
      // A new size (width or height) rebuilds the chain.
      if (restart_ || (width_.load() > 0 && (w != width_.load() || h != height_.load()))) {
        tearDown();
        rebuild = true;
      }
    }
    post(WM_VDEC_VOPHEADER, vop.codingType);
    if (!parser_->seenIVop() || !vop.coded) continue;
    // A P-VOP needs a reference of its own size.
    if (vop.codingType == 1 && (rebuild || !mbInfo_ || w != width_.load() || h != height_.load())) continue;
    if (rebuild) {
      if (!buildChain()) {
        {
          std::lock_guard<std::mutex> g(errorLock_);
          error_ = "Out of memory for the picture size.";
        }
        parser_->resynchronise();
        continue;
      }
      rebuild = false;
      timeResetPending_ = false;
    } else if (timeResetPending_) {
      // A sequence start in mid-stream restarts the time base only when the
      // stream's time really starts again.
      timeResetPending_ = false;
      if (haveDisplayTime_ && parser_->displayTime() < lastDisplayTime_) resetTime();
    }
    restart_ = false;
    const DWORD begin = vy::GetTickCount();
    vidmelt::VopContext ctx;
    ctx.parser = parser_.get();
    ctx.info = mbInfo_.get();
    ctx.cur = queue_->current();
    ctx.ref = queue_->reference();
    ctx.edgeW = ctx.cur.width;
    ctx.edgeH = ctx.cur.height;
    ctx.terminate = &terminate_;
    error.clear();
    ctx.error = &error;
    vidmelt::VopStatus st = vidmelt::decodeVop(ctx);
    decodeMs_.store(vy::GetTickCount() - begin);
    if (terminate_.load()) break;
    if (st != vidmelt::VopStatus::Ok) {
      if (st != vidmelt::VopStatus::NoData || !error.empty()) {
        std::lock_guard<std::mutex> g(errorLock_);
        error_ = error;
      }
      // Later P-VOPs would predict from a picture that was never completed:
      // wait for the next I-VOP.
      restart_ = true;
      parser_->resynchronise();
      continue;
    }
    lastDisplayTime_ = parser_->displayTime();
    haveDisplayTime_ = true;
    queue_->mark(parser_->displayTime(), uint64_t(vop.ticks), vop.resolution);
    if (!frameByFrame_.load()) post(WM_VDEC_DECODED, vop.codingType);
    bool showing = false;
    {
      std::lock_guard<std::mutex> g(dispLock_);
      showing = ddraw_ && disp_ && !disp_->failed();
    }
    if (ddraw_ && !showing) {
      while (queue_->held() > 1) queue_->release();
    }
    if (showing) {
      const vidmelt::Picture& pic = queue_->current();
      const int bpp = ddraw_->GetBPP();
      packPlanes(pic, w, h, packed, bitReduce_.load(), depthY_.load(), depthU_.load(), depthV_.load());
      uint8_t* py = packed.data();
      uint8_t* pu = py + size_t(w) * h;
      uint8_t* pv = pu + size_t(w / 2) * (h / 2);
      if (ddraw_->GetFormat() == 1) {
        YUV420toUYVY422(py, pu, pv, queue_->writeImage(), w, h);
      } else {
        YUV420toRGB(py, pu, pv, queue_->writeImage(), w, h, bpp);
      }
      queue_->setDisplayable();
    }
    queue_->advance();
    frames_.fetch_add(1);
    oneFrame_.set();
    if (frameByFrame_.load()) {
      post(WM_VDEC_DECODED, vop.codingType);
      while (!terminate_.load() && !clearRequest_.load() && dcEvent_.wait(100) != WAIT_OBJECT_0) {
      }
    }
    if (!showing) queue_->releaseWrite();
    const int limit = frameLimit_.load();
    if (limit > 0 && frames_.load() >= limit) break;
  }
  std::unique_ptr<TDispThread> old;
  {
    std::lock_guard<std::mutex> g(dispLock_);
    old = std::move(disp_);
  }
  if (old) old->stop();
  mbInfo_.reset();
}

TVDecThread* TVDecThreadCreate(HWND notify, HWND display, int mode, int startMs, int transform) {
  return new (std::nothrow) TVDecThread(notify, display, mode, startMs, transform);
}

void TVDecThreadDestroy(TVDecThread* dec) { delete dec; }

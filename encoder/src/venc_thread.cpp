#include "vidraft/venc_thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "corvane/dct.h"
#include "corvane/mb_kernels.h"
#include "log_out.h"
#include "motion_search.h"
#include "platform/thread.h"
#include "quantizer.h"
#include "rate_control.h"
#include "vidraft/param_set.h"
#include "vop_state.h"
#include "watermark.h"

using namespace vidraft;

namespace {

// How long the thread waits for the caller to make room in the ring for one
// picture before it drops the picture (the next one is then an I-VOP).
constexpr DWORD kRingWaitMs = 10000;

struct TECIQueue {
  std::mutex lock;
  std::deque<TECIData> items;
  void push(const TECIData& d) {
    std::lock_guard<std::mutex> g(lock);
    items.push_back(d);
  }
  int pop(TECIData* out) {
    std::lock_guard<std::mutex> g(lock);
    if (items.empty()) return 0;
    *out = items.front();
    items.pop_front();
    return 1;
  }
};

struct alignas(32) MbArrays {
  alignas(32) short a[384];
  alignas(32) short b[384];
  alignas(32) short w[384];
  alignas(32) short r[384];
  alignas(32) short s[384];
};

}  // namespace

struct TVEncThread::Impl {
  TVEncThread* self = nullptr;
  TFrameBuffer* frames = nullptr;
  HWND msgWnd = nullptr;
  HWND captureWnd = nullptr;
  int mode = 0;
  TRingBuffer* ring = nullptr;
  std::unique_ptr<TEncParamSet> params;
  TECIQueue queue;
  vy::Event frameEvent{false, false};
  vy::Event takenEvent{false, false};
  std::unique_ptr<vy::Thread> thread;
  std::mutex restartLock;  // per object
  DctFunc fdct = DctM4;
  IDctFunc idct = IDctM4;

  // Flags and settings (set before Resume or between pictures).
  std::atomic<int> ready{0};
  std::atomic<bool> terminate{false};
  std::atomic<bool> suspended{true};
  std::atomic<bool> ended{false};
  std::atomic<int> allIntra{0}, noMC{0}, refreshRequest{0}, yuvFileMode{0}, allSig{0}, calcSnr{0};
  std::atomic<int> logBits{0}, captureRate{10}, backSepa{1}, fixBmo{-1}, minSkip{0};
  std::atomic<int> converterMode{0}, refreshSeconds{30}, frameSkipAdj{1}, acPred{0}, meRange{0};
  std::atomic<int> fixQpI{-1}, fixQpP{-1};
  std::atomic<int> bitRateRequest{0}, fixIntervalRequest{0};
  std::atomic<int> realSkip{0};
  std::atomic<int> increment{1001}, resolution{30000};
  std::atomic<bool> restartHeader{true}, restartState{true};
  HWND capWndHandle = nullptr;

  // Results.
  std::atomic<int> codingTime{0}, codingRate{0}, frameInterval{0}, bmoZero{0}, snsIndex{0}, frameSadOut{0};
  std::atomic<unsigned> processed{0}, summedIntervals{0};
  std::atomic<int> dropped{0};
  std::atomic<double> lastPsnr{0.0};
  bool sizeOverridden = false;

  // Live pacing.
  std::atomic<DWORD> nextDue{0};
  std::atomic<DWORD> firstPictureTime{0};
  std::atomic<DWORD> pauseTotal{0}, pauseStart{0};
  std::atomic<unsigned> externalClock{0};
  std::atomic<int> cumulativeTicksOut{0};
  DWORD streamStart = 0;

  TWatermarkCtx* watermark = nullptr;

  // Thread-side working objects.
  int fixedInterval = -1;

  void execute();
  bool deliver(std::vector<uint8_t>& bytes);
};

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

TVEncThread::TVEncThread(TFrameBuffer* frames, HWND msgWnd, HWND captureWnd, int mode, int /*dctFlag*/,
                         const char* paramPath)
    : impl_(new Impl) {
  Impl& m = *impl_;
  m.self = this;
  m.frames = frames;
  m.msgWnd = msgWnd;
  m.captureWnd = captureWnd;
  m.mode = mode;
  m.thread = std::make_unique<vy::Thread>([this] { impl_->execute(); }, vy::ThreadPriority::Normal);
  m.ring = TRingBufferCreate(kVEncRingSize);
  const unsigned umode = static_cast<unsigned>(mode);
  m.params = std::make_unique<TEncParamSet>(static_cast<int>(umode >> 4), static_cast<int>(umode & 15), paramPath);
  if (m.params->errorCode() != 0)
    SendMessage(msgWnd, WM_VENC_PARAMERROR, reinterpret_cast<WPARAM>(this),
                reinterpret_cast<LPARAM>(m.params->errorText()));
  // The picture size always follows the frame buffer: coding any other size
  // into its pictures would read and write outside them.
  if (frames && (frames->width / 16 * 16 != m.params->width || frames->height / 16 * 16 != m.params->height)) {
    std::fprintf(stderr, "vidraft: picture size %dx%d of the parameter record replaced by the frame buffer's %dx%d\n",
                 m.params->width, m.params->height, frames->width, frames->height);
    m.params->setPictureSize(frames->width, frames->height);
    m.sizeOverridden = true;
  }
  m.refreshSeconds = m.params->refreshSeconds;
}

TVEncThread::~TVEncThread() {
  if (impl_->thread && !impl_->ended.load()) term();
  FreeWatermark(impl_->watermark);
  TRingBufferDestroy(impl_->ring);
}

void TVEncThread::Resume() {
  if (!impl_->suspended.exchange(false)) return;
  impl_->thread->Resume();
}

void TVEncThread::term() {
  Impl& m = *impl_;
  m.terminate.store(true);
  setEvent();
  setECFlag();
  if (m.suspended.exchange(false)) m.thread->Resume();
  m.thread->join();
  m.ended.store(true);
  // A notice posted just before the end must not reach a handler that would
  // then use a deleted encoder.
  if (m.msgWnd) m.msgWnd->removeMessages(WM_VENC_FRAMECODED, WM_VENC_FRAMECODED, reinterpret_cast<WPARAM>(this));
}

bool TVEncThread::IsLoadFrame() {
  Impl& m = *impl_;
  if (m.ready.load() == 0) return false;
  if (m.converterMode.load()) {
    m.ready.store(0);
    return true;
  }
  const DWORD now = vy::GetTickCount();
  int64_t d;
  const bool first = m.firstPictureTime.load() == 0;
  if (first || m.externalClock.load() == 0)
    d = static_cast<int64_t>(static_cast<int32_t>(now - m.nextDue.load()));
  else
    d = static_cast<int64_t>(m.pauseTotal.load()) - m.nextDue.load() + m.externalClock.load() + m.firstPictureTime.load();
  if (m.yuvFileMode.load())
    d += 1000;
  else if (m.captureRate.load() >= 1)
    d += m.captureRate.load() == 59 ? 8 : 16;
  if (d < 0) return false;
  if (first) {
    m.firstPictureTime.store(now ? now : 1);
    m.cumulativeTicksOut.store(0);
    m.externalClock.store(0);
  } else if (!m.yuvFileMode.load()) {
    const int64_t elapsedMs = m.externalClock.load() ? static_cast<int64_t>(m.externalClock.load())
                                                     : static_cast<int64_t>(now - m.pauseTotal.load() - m.firstPictureTime.load());
    const int64_t ticks = elapsedMs * m.resolution.load() / (static_cast<int64_t>(m.increment.load()) * 1000);
    m.realSkip.store(static_cast<int>(ticks - m.cumulativeTicksOut.load()));
  } else {
    m.realSkip.store(0);
  }
  m.ready.store(0);
  return true;
}

void TVEncThread::setEvent() {
  impl_->ready.store(0);
  impl_->frameEvent.set();
}
void TVEncThread::setECFlag() { impl_->takenEvent.set(); }
int TVEncThread::GetEncInfo(TECIData* out) { return out ? impl_->queue.pop(out) : 0; }
TRingBuffer* TVEncThread::GetBitBuffer() { return impl_->ring; }
int TVEncThread::GetFrameInterval() { return impl_->frameInterval.load(); }
void TVEncThread::SetRealFSkip(int ticks) { impl_->realSkip.store(ticks < 0 ? 0 : ticks); }
void TVEncThread::SetConverterMode(int on) { impl_->converterMode.store(on ? 1 : 0); }
void TVEncThread::SetMERange(int range) { impl_->meRange.store(range < 0 ? 0 : range > 15 ? 15 : range); }
void TVEncThread::SetBitRate(int bps) {
  if (bps > 0) impl_->bitRateRequest.store(bps);
}
void TVEncThread::SetFixFInt(int ticks) {
  if (ticks != 0) impl_->fixIntervalRequest.store(ticks);
}
void TVEncThread::SetLogMode(int bits) { impl_->logBits.store(bits); }
void TVEncThread::SetTimeScale(int inc, int res) {
  if (inc < 1 || res < 1 || res > 65535) return;
  impl_->increment.store(inc);
  impl_->resolution.store(res);
}
void TVEncThread::GetTimeScale(int* inc, int* res) {
  if (inc) *inc = impl_->increment.load();
  if (res) *res = impl_->resolution.load();
}
void TVEncThread::RestartEncoder() {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> g(m.restartLock);
  m.restartHeader.store(true);
  m.restartState.store(true);
  m.firstPictureTime.store(0);
  m.cumulativeTicksOut.store(0);
  m.externalClock.store(0);
  m.nextDue.store(vy::GetTickCount());
}
void TVEncThread::IncClock(unsigned ms) { impl_->externalClock.fetch_add(ms); }
void TVEncThread::SetPause(int on) {
  if (on)
    impl_->pauseStart.store(vy::GetTickCount());
  else
    impl_->pauseTotal.fetch_add(vy::GetTickCount() - impl_->pauseStart.load());
}
void TVEncThread::refresh() { impl_->refreshRequest.store(1); }
int TVEncThread::GetVideoRate() { return impl_->params ? impl_->params->bitRate : 0; }
int TVEncThread::GetReadOK() { return impl_->ready.load(); }
void TVEncThread::SetAllIntra(int on) { impl_->allIntra.store(on); }
void TVEncThread::SetYUVFileMode(int on) { impl_->yuvFileMode.store(on); }
void TVEncThread::SetAllSig(int on) { impl_->allSig.store(on); }
void TVEncThread::SetCalcSNR(int on) { impl_->calcSnr.store(on); }
void TVEncThread::SetCaptureRate(int rate) { impl_->captureRate.store(rate); }
void TVEncThread::SetBackSepa(int on) { impl_->backSepa.store(on); }
void TVEncThread::SetFixBMO(int bmo) { impl_->fixBmo.store(bmo < 0 ? -1 : bmo > 15 ? 15 : bmo); }
void TVEncThread::SetMinSkip(int n) { impl_->minSkip.store(n); }
void TVEncThread::SetCapWndHandle(HWND wnd) { impl_->capWndHandle = wnd; }
void TVEncThread::SetRefreshInterval(int s) {
  if (s >= 1) impl_->refreshSeconds.store(s);
}
void TVEncThread::SetFrameSkipAdjustment(int on) { impl_->frameSkipAdj.store(on); }
void TVEncThread::SetACPred(int on) { impl_->acPred.store(on ? 1 : 0); }
void TVEncThread::SetNoMC(int on) { impl_->noMC.store(on); }
void TVEncThread::SetFixQP(int qpI, int qpP) {
  impl_->fixQpI.store(qpI >= 1 ? (qpI > 31 ? 31 : qpI) : -1);
  impl_->fixQpP.store(qpP >= 1 ? (qpP > 31 ? 31 : qpP) : -1);
}
int TVEncThread::GetCodingTime() { return impl_->codingTime.load(); }
int TVEncThread::GetCodingRate() { return impl_->codingRate.load(); }
int TVEncThread::GetBMOZero() { return impl_->bmoZero.load(); }
int TVEncThread::GetSNSIndex() { return impl_->snsIndex.load(); }
int TVEncThread::GetFrameSAD() { return impl_->frameSadOut.load(); }
void TVEncThread::GetFrameProcInfo(unsigned* f, unsigned* t) {
  if (f) *f = impl_->processed.load();
  if (t) *t = impl_->summedIntervals.load();
}
void TVEncThread::SetPictureSize(int w, int h) {
  Impl& m = *impl_;
  if (!m.suspended.load()) return;
  if (m.frames && (w / 16 * 16 != m.frames->width || h / 16 * 16 != m.frames->height)) {
    std::fprintf(stderr, "vidraft: picture size %dx%d refused, the frame buffer holds %dx%d\n", w, h,
                 m.frames->width, m.frames->height);
    m.sizeOverridden = true;
    return;
  }
  m.params->setPictureSize(w, h);
}
void TVEncThread::SetWatermark(const char* text, int /*value*/) {
  Impl& m = *impl_;
  const int code = m.params->sizeCode;
  int layout = 0;
  if (code == 4 && m.params->width == 176 && m.params->height == 144) layout = 10;
  if (code == 3 && m.params->width == 128 && m.params->height == 96) layout = 20;
  if (!layout) return;
  FreeWatermark(m.watermark);
  m.watermark = CreateWatermark(layout, m.params->width, m.params->height, text ? text : "");
}
int TVEncThread::GetParamError() { return impl_->params->errorCode(); }
bool TVEncThread::SizeOverridden() { return impl_->sizeOverridden; }
double TVEncThread::GetLastPSNR() { return impl_->lastPsnr.load(); }
int TVEncThread::GetDroppedPictures() { return impl_->dropped.load(); }

// Hands one whole picture to the ring; false when it was dropped.
bool TVEncThread::Impl::deliver(std::vector<uint8_t>& bytes) {
  const int size = static_cast<int>(bytes.size());
  if (!ring || size > ring->capacity()) return false;
  const int64_t start = nowMs();
  while (ring->getFreeSize() < size) {
    if (terminate.load() || nowMs() - start > kRingWaitMs) return false;
    vy::Sleep(1);
  }
  ring->put(reinterpret_cast<char*>(bytes.data()), size);
  return true;
}

void TVEncThread::Impl::execute() {
  TEncParamSet& ps = *params;
  // Requests made before Resume count for the stream headers.
  if (int r = bitRateRequest.exchange(0)) ps.setBitRate(r);
  if (int f = fixIntervalRequest.exchange(0)) fixedInterval = f > 0 ? f : -1;

  const int width = ps.width, height = ps.height;
  const int cols = ps.mbCols, rows = ps.mbRows, nMb = ps.mbCount;
  const bool timeFromState = converterMode.load() || yuvFileMode.load();
  TBitWriter writer(timeFromState ? 1 : 0);
  const int inc = increment.load(), res = resolution.load();
  writer.setTimeScale(inc, res);
  VopState vs(width, height);
  TMotionSearch me(width, height);
  TQuantizer quant(QpCoefficients{ps.c0, ps.c1, ps.c2, ps.c3, ps.c4, ps.c5});
  if (meRange.load() > 0) me.setRange(meRange.load());
  writer.setProfileLevel(TBitWriter::profileLevelFor(width, ps.bitRate));
  std::unique_ptr<MbArrays> arrays(new MbArrays());
  std::vector<short> mbStore(static_cast<size_t>(vs.slots) * 384, 0);
  std::vector<uint8_t> qpMap(static_cast<size_t>(nMb), 0);
  const int period = ps.bmoPeriod < 1 ? 1 : ps.bmoPeriod;
  for (int i = 0; i < nMb; ++i) qpMap[static_cast<size_t>(i)] = (i % period == period - 1 && fixBmo.load() == -1) ? 1 : 0;
  std::unique_ptr<TLogOut> log;
  if (logBits.load()) {
    log = std::make_unique<TLogOut>(logBits.load());
    log->setState(&vs);
  }
  streamStart = vy::GetTickCount();
  ready.store(1);

  // Rate-control state.
  RcParams rc;
  auto loadParams = [&]() {
    rc.bsz = ps.bufferBits > 0 ? ps.bufferBits : 163840;
    rc.binit = ps.initialBits;
    if (rc.binit > rc.bsz) rc.binit = rc.bsz;
    rc.rate = ps.bitRate > 0 ? ps.bitRate : 64000;
    rc.perTick = bitsPerTick(rc.rate);
    rc.increment = inc;
    rc.resolution = res;
    rc.mbCount = nMb;
    rc.i0 = ps.i0 < 1 ? 1 : ps.i0;
    rc.s1 = ps.s1;
    rc.o1 = ps.o1 < 1 ? 1 : ps.o1;
    rc.s2 = ps.s2;
    rc.o2 = ps.o2 < 1 ? 1 : ps.o2;
    rc.i3 = ps.i3 < 1 ? 1 : ps.i3;
  };
  loadParams();
  int64_t x = 0, totalBits = 0, forgiven = 0;
  bool first = true;
  int bmo = 0, interval = 0, staticCounter = 0;
  int iCount = 0, pCount = 0;
  int cumulative = 0;
  bool forceIntra = false;  // after a dropped picture

  auto scaled = [&](int v) { return scaleInterval(v, inc, res); };
  short* A = arrays->a;
  short* B = arrays->b;
  short* W = arrays->w;
  short* R = arrays->r;
  short* S = arrays->s;
  TFrameBuffer& fb = *frames;

  while (!terminate.load()) {
    frameEvent.wait();
    if (terminate.load()) break;
    const int64_t pictureStart = nowMs();

    if (int r = bitRateRequest.exchange(0)) {
      ps.setBitRate(r);
      loadParams();
    }
    if (int f = fixIntervalRequest.exchange(0)) fixedInterval = f > 0 ? f : -1;

    bool headers = false;
    {
      std::lock_guard<std::mutex> g(restartLock);
      if (restartHeader.exchange(false)) {
        writer.setTimeStep(0);
        writer.writeVosVo(1);
        writer.writeVol(width, height);
        headers = true;
      }
      if (restartState.exchange(false)) {
        x = rc.bsz - rc.binit;
        first = true;
        refreshRequest.store(1);
        streamStart = vy::GetTickCount() - 100;
        nextDue.store(streamStart);
        realSkip.store(0);
        cumulative = 0;
        totalBits = 0;
        forgiven = 0;
        iCount = pCount = 0;
        processed.store(0);
        summedIntervals.store(0);
        vs.codedPictures = 0;
        vs.timeInterval = 0;
        writer.resetTime();
      } else {
        const int rs = realSkip.exchange(0);
        if (rs && frameSkipAdj.load() && rs > interval) interval = rs;
        if (interval < 1) interval = 1;
        writer.setTimeStep(interval);
        vs.timeInterval = interval;
        const int64_t ticks = static_cast<int64_t>(cumulative) + interval;
        vs.averageRate = ticks > 0 ? static_cast<int>(totalBits * res / (ticks * inc)) : 0;
        cumulative += interval;
      }
    }
    cumulativeTicksOut.store(cumulative);
    vs.cumulativeTicks = cumulative;

    const int fixedBmo = fixBmo.load();
    if (bmo > 10 && (mode & 15) == 2 && fixedInterval <= 0)
      fb.swapBuffer(bmo);
    else
      fb.swapBuffer();
    vs.startQp = quant.qpOf(bmo);

    // I or P.
    const int64_t pictureMs = converterMode.load() || yuvFileMode.load()
                                  ? static_cast<int64_t>(cumulative) * inc * 1000 / res
                                  : static_cast<int64_t>(vy::GetTickCount() - streamStart);
    bool isI = allIntra.load() || headers || forceIntra ||
               static_cast<int64_t>(refreshSeconds.load()) * iCount * 1000 <= pictureMs + pauseTotal.load();
    if (refreshRequest.exchange(0)) isI = true;
    forceIntra = false;
    vs.isI = isI;
    vs.stuffing = 0;

    if (watermark) MarkPicture(watermark, static_cast<int>(processed.load()), fb.currentFrame->y);

    int64_t vopBits = writer.bitsSinceTake();  // headers count for this picture
    const int64_t xBefore = x;
    vs.significant = 0;
    const int fixedQp = isI ? fixQpI.load() : fixQpP.load();
    if (fixedQp >= 1) vs.startQp = fixedQp;
    int running = vs.startQp;

    // The QP of coded macroblock n (and its DQUANT): the fixed one, or the
    // running QP moved towards the macroblock's BMO index.
    auto chooseQp = [&](int n) {
      int q;
      if (fixedQp >= 1) {
        q = fixedQp;
        vs.dquant[n] = 0;
      } else {
        const int before = running;
        q = quant.nextQp(vs.bmo[n], &running);
        vs.dquant[n] = q - before;
      }
      vs.qp[n] = q;
      return q;
    };

    // Codes one macroblock's quantised data and reconstruction.
    auto codeIntraMb = [&](int col, int row, const short* src) {
      const int n = vs.index(col, row);
      for (int b = 0; b < 6; ++b) fdct(const_cast<short*>(src) + 64 * b, W + 64 * b);
      const int q = chooseQp(n);
      vs.inter[n] = 0;
      vs.mvx[n] = vs.mvy[n] = 0;
      quant.quantIntra(vs, col, row, W, q, acPred.load() != 0);
      for (int b = 0; b < 6; ++b) idct(W + 64 * b, W + 64 * b, 0);
      putMB_Y_MMX(fb.reconFrame, W, col, row, width);
      putMB_C_MMX(fb.reconFrame, W, col, row, width);
    };

    if (!isI) {
      // P1: analysis.
      const int bmoInForce = fixedBmo >= 0 ? fixedBmo : bmo;
      bmoZero.store(bmoInForce);
      vs.rounding = pCount & 1;
      ++pCount;
      me.curLuma = fb.currentFrame->y;
      me.refLuma = fb.refFrame->y;
      int sigCount = 0;
      int64_t sadAll = 0, sadSig = 0, sadNonSig = 0;
      const int threshold = 8 * ps.backThreshold;
      for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < cols; ++col) {
          const int n = vs.index(col, row);
          vs.current = n;
          if (noMC.load()) {
            vs.mvx[n] = vs.mvy[n] = 0;
            uint8_t cur[256];
            for (int r = 0; r < 16; ++r) std::memcpy(cur + 16 * r, fb.currentFrame->y + (16 * row + r) * width + 16 * col, 16);
            vs.sad[n] = blockSad16(fb.refFrame->y + 16 * row * width + 16 * col, cur, width, 1 << 30);
          } else {
            me.search(vs, col, row, vs.rounding);
          }
          sadAll += vs.sad[n];
          getMB_Y_MMX(fb.currentFrame, W, col, row, width);
          getMB_C_MMX(fb.currentFrame, W, col, row, width);
          std::memcpy(&mbStore[static_cast<size_t>(n) * 384], W, 384 * sizeof(short));
          vs.crit[n] = 1;
          for (int b = 0; b < 4; ++b) Dct_MMX(W + 64 * b, S + 64 * b);
          const int grade = gradeMacroblock(S, bmoInForce);
          int cls = kSignificant;
          if (grade != 3 && !allSig.load() && bmoInForce > 3) {
            // The background and its motion-compensated form: only the
            // decision (and a static macroblock's copy) reads them.
            getMB_Y_MMX(fb.backFrame, A, col, row, width);
            getMB_C_MMX(fb.backFrame, A, col, row, width);
            fb.getMBMC_Y_MMX(fb.backFrame, B, col, row, vs.mvx[n], vs.mvy[n], vs.rounding);
            fb.getMBMC_C_MMX(fb.backFrame, B, col, row, vs.mvx[n], vs.mvy[n], vs.rounding);
            cls = backgroundDecision(W, A, B, threshold);
          }
          if (cls == kNonSignificant) {
            sadNonSig += vs.sad[n];
            vs.inter[n] = chooseInter(vs.sad[n], W) ? 1 : 0;
            putMB_Y_MMX(fb.backMixFrame, W, col, row, width);
            putMB_C_MMX(fb.backMixFrame, W, col, row, width);
            cls = kSignificant;
          } else if (cls == kStatic) {
            putMB_Y_MMX(fb.backMixFrame, A, col, row, width);
            putMB_C_MMX(fb.backMixFrame, A, col, row, width);
            vs.mvx[n] = vs.mvy[n] = 0;
            if (!backSepa.load()) {
              vs.inter[n] = chooseInter(vs.sad[n], W) ? 1 : 0;
              cls = kSignificant;
            } else {
              vs.inter[n] = 1;
            }
          } else {
            ++sigCount;
            sadSig += vs.sad[n];
            putMB_Y_MMX(fb.backMixFrame, W, col, row, width);
            putMB_C_MMX(fb.backMixFrame, W, col, row, width);
            vs.inter[n] = chooseInter(vs.sad[n], W) ? 1 : 0;
          }
          if (!vs.inter[n]) vs.mvx[n] = vs.mvy[n] = 0;
          vs.cls[n] = cls;
        }
      }
      // P2.
      const int sns = static_cast<int>((static_cast<int64_t>(sigCount) * 15 + nMb / 2) / nMb);
      snsIndex.store(sns);
      fb.copyFrame_MMX(fb.backFrame, fb.backMixFrame);
      vs.frameSad = static_cast<int>(sadAll / nMb);
      frameSadOut.store(vs.frameSad);
      quant.setScale(bmo <= 10 ? 10 : vs.frameSad < 1000 ? 5 : vs.frameSad < 3000 ? 7 : 10);
      bool refreshPicture = false;
      if (fixedInterval > 0) {
        interval = fixedInterval;
      } else {
        interval = scaled(intervalFromSad(rc, vs.frameSad));
        if (sns < 2 && bmoInForce < 4) {
          ++staticCounter;
          if (staticCounter == 1) {
            interval = scaled(rc.i0);
            refreshPicture = true;
          }
        } else {
          staticCounter = 0;
        }
      }
      int64_t activity = (!backSepa.load() || refreshPicture) ? sadAll : sadSig + sadNonSig;
      const int nPrime = fixedInterval > 0 ? fixedInterval : rc.i0;
      const int64_t target = pBudget(rc, x, activity, nPrime, interval);
      const int64_t ratio = activity ? target * 1024 / activity : 0;
      nextDue.store(static_cast<DWORD>(streamStart + (static_cast<int64_t>(cumulative) + interval) * inc * 1000 / res +
                                       pauseTotal.load() - 10));
      vs.interval = interval;
      vs.bmoIndex = bmoInForce;
      if (fixedBmo >= 0) bmo = fixedBmo;
      vopBits += writer.writeVop(vs);
      // P3: coding.
      int64_t codedSad = 0;
      int mbNo = 0;
      int sigNo = 0;
      for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < cols; ++col, ++mbNo) {
          const int n = vs.index(col, row);
          vs.current = n;
          if (refreshPicture) vs.cls[n] = kRefresh;
          vs.bmo[n] = bmo;
          vs.crit[n] = 1;
          if (vs.frameSad > 8000) {
            vs.inter[n] = 0;
            vs.mvx[n] = vs.mvy[n] = 0;
          }
          int* lv = vs.levelsOf(n);
          const short* src = &mbStore[static_cast<size_t>(n) * 384];
          if (vs.cls[n] == kSignificant || vs.cls[n] == kRefresh) {
            if (vs.cls[n] == kRefresh && !vs.inter[n]) vs.mvx[n] = vs.mvy[n] = 0;
            codedSad += vs.sad[n];
            vs.sigNo[n] = ++sigNo;
            if (!vs.inter[n]) {
              codeIntraMb(col, row, src);
            } else {
              fb.getMBMC_Y_MMX(fb.refFrame, A, col, row, vs.mvx[n], vs.mvy[n], vs.rounding);
              fb.getMBMC_C_MMX(fb.refFrame, A, col, row, vs.mvx[n], vs.mvy[n], vs.rounding);
              subtractPrediction(A, src, W);
              for (int b = 0; b < 6; ++b) fdct(W + 64 * b, W + 64 * b);
              const int q = chooseQp(n);
              quant.quantInter(vs, col, row, W, q, fixedQp >= 1);
              for (int b = 0; b < 6; ++b) idct(W + 64 * b, R + 64 * b, 0);
              addPrediction(A, R, W);
              putMB_Y_MMX(fb.reconFrame, W, col, row, width);
              putMB_C_MMX(fb.reconFrame, W, col, row, width);
            }
          } else {
            std::memset(lv, 0, 384 * sizeof(int));
            vs.dquant[n] = 0;
            vs.sigNo[n] = 0;
            vs.acPred[n] = 0;
            TQuantizer::resetPrediction(vs, col, row);
          }
          const int64_t mbBits = writer.codeMacroblock(vs, col, row);
          vopBits += mbBits;
          if (vs.cls[n] == kSignificant || vs.cls[n] == kRefresh) ++vs.significant;
          if (qpMap[static_cast<size_t>(mbNo)])
            bmo = bmoAfterP(rc, x, codedSad, ratio, vopBits);
        }
      }
    } else {
      // I1.
      interval = fixedInterval > 0 ? fixedInterval : scaled(first ? rc.i0 : rc.o2);
      const IBudget budget = iBudget(rc, first, x, interval);
      const int64_t perMb = budget.target / nMb;
      if (fixedBmo >= 0)
        bmo = fixedBmo;
      else if (first)
        bmo = budget.target ? static_cast<int>(std::min<int64_t>(rc.bsz / budget.target, 15)) : 15;
      if (bmo > 15) bmo = 15;
      vs.interval = interval;
      vs.bmoIndex = bmo;
      vs.frameSad = 0;
      nextDue.store(static_cast<DWORD>(streamStart + (static_cast<int64_t>(cumulative) + interval) * inc * 1000 / res +
                                       pauseTotal.load() - 10));
      vopBits += writer.writeVop(vs);
      // I2.
      int mbNo = 0;
      for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < cols; ++col, ++mbNo) {
          const int n = vs.index(col, row);
          vs.current = n;
          vs.bmo[n] = bmo;
          getMB_Y_MMX(fb.currentFrame, W, col, row, width);
          getMB_C_MMX(fb.currentFrame, W, col, row, width);
          std::memcpy(S, W, sizeof(short) * 384);
          vs.cls[n] = kSignificant;
          vs.crit[n] = 1;
          vs.sigNo[n] = mbNo + 1;
          codeIntraMb(col, row, S);
          vopBits += writer.codeMacroblock(vs, col, row);
          if (qpMap[static_cast<size_t>(mbNo)]) bmo = bmoAfterI(rc, budget.base, perMb, mbNo, vopBits);
        }
      }
      vs.significant = nMb;
      // I3.
      fb.copyFrame_MMX(fb.backFrame, fb.currentFrame);
      ++iCount;
    }

    // Buffer model, stuffing and alignment.
    x = vacancy(rc, static_cast<int64_t>(cumulative) + interval, totalBits, vopBits, forgiven);
    const int codeBits = isI ? 9 : 10;
    // Stuffing never makes the picture too large for the ring (a picture
    // after a long pause in the source would drain more than it holds): what
    // does not fit is written off below like any capped stuffing.
    const int64_t ringRoom =
        ring ? (static_cast<int64_t>(ring->capacity()) - 16) * 8 - vopBits : 0;
    const int stuff =
        stuffingCodes(x, codeBits, std::min<int64_t>(drained(rc, interval) + 64, ringRoom));
    for (int i = 0; i < stuff; ++i) vopBits += isI ? writer.stuffingI() : writer.stuffingP();
    vs.stuffing = stuff;
    x += static_cast<int64_t>(stuff) * codeBits;
    vopBits += writer.byteAlign();
    x = vacancy(rc, static_cast<int64_t>(cumulative) + interval, totalBits, vopBits, forgiven);
    if (x < 1) {
      // The capped stuffing could not fill the model's buffer: the channel
      // is taken to have paused for the rest.
      forgiven += 1 - x;
      x = 1;
    }
    if (!first) {
      const int longer = lengthenInterval(rc, interval, x);
      if (longer != interval) {
        interval = longer;
        x = vacancy(rc, static_cast<int64_t>(cumulative) + interval, totalBits, vopBits, forgiven);
      }
    }
    vs.interval = interval;
    frameInterval.store(interval);
    vs.vbvBefore = static_cast<int>(xBefore);
    vs.vbvAfter = static_cast<int>(x);
    vs.lastBits = static_cast<int>(vopBits);
    if (yuvFileMode.load()) fb.fileSeek(interval - 1, 1);

    // Hand-over.
    fb.copyFrame_MMX(fb.refFrame, fb.reconFrame);
    const int64_t now = nowMs();
    vs.codingTime = static_cast<int>(now - pictureStart);
    codingTime.store(vs.codingTime);
    const int64_t since = static_cast<int64_t>(vy::GetTickCount() - streamStart);
    codingRate.store(since > 0 ? static_cast<int>(std::min<int64_t>(totalBits * 1000 / since, INT32_MAX)) : 0);
    if (calcSnr.load()) {
      uint64_t sum = 0;
      const int samples = width * height;
      for (int i = 0; i < samples; ++i) {
        const int d = fb.reconFrame->y[i] - fb.currentFrame->y[i];
        sum += static_cast<uint64_t>(d * d);
      }
      // Peak power over the mean square error in whole numbers, as the logs have always shown it.
      vs.psnr = (sum == 0 || samples == 0) ? 1000.0f
                                           : static_cast<float>(10.0 * std::log10(static_cast<double>((65025ull * samples) / sum)));
    } else {
      vs.psnr = 0.0f;
    }
    lastPsnr.store(vs.psnr);

    std::vector<uint8_t> bytes = writer.take();
    const int64_t time64 = static_cast<int64_t>(cumulative) * inc;
    TECIData rec{static_cast<int32_t>(time64), static_cast<int32_t>(bytes.size()), isI ? 0 : 1};
    ready.store(1);
    if (!deliver(bytes)) {
      if (terminate.load()) break;
      // The caller never made room: the picture is lost, so the next one
      // must not predict from it.
      dropped.fetch_add(1);
      forceIntra = true;
      x = vacancy(rc, static_cast<int64_t>(cumulative) + interval, totalBits, 0, forgiven);
      first = false;
      continue;
    }
    totalBits += vopBits;
    queue.push(rec);
    if (log) log->logFrame();
    PostMessage(msgWnd, WM_VENC_FRAMECODED, reinterpret_cast<WPARAM>(self), isI ? 1 : 0);
    first = false;
    takenEvent.wait();
    ++vs.codedPictures;
    processed.fetch_add(1);
    summedIntervals.fetch_add(static_cast<unsigned>(interval));
  }
  // End of stream: only when it fits.
  writer.discard();
  writer.writeEndCode();
  std::vector<uint8_t> end = writer.take();
  if (ring && ring->getFreeSize() >= static_cast<int>(end.size())) ring->put(reinterpret_cast<char*>(end.data()), static_cast<int>(end.size()));
  if (log) log->close();
}

TVEncThread* TVEncThreadCreate(TFrameBuffer* frames, HWND msgWnd, HWND captureWnd, int mode, int dctFlag,
                               const char* paramPath) {
  return new (std::nothrow) TVEncThread(frames, msgWnd, captureWnd, mode, dctFlag, paramPath);
}

void TVEncThreadDestroy(TVEncThread* enc) {
  if (enc) {
    delete enc;
  }
}

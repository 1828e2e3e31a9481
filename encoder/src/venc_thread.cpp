#include "vidraft/venc_thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "picture_coder.h"
#include "platform/thread.h"
#include "vidraft/param_set.h"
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

  TWatermarkCtx* watermark = nullptr;

  void execute();
  bool deliver(std::vector<uint8_t>& bytes);
};

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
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
    d = static_cast<int64_t>(m.pauseTotal.load()) - m.nextDue.load() + m.externalClock.load() +
        m.firstPictureTime.load();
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
    const int64_t elapsedMs = m.externalClock.load()
                                  ? static_cast<int64_t>(m.externalClock.load())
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
    std::fprintf(stderr, "vidraft: picture size %dx%d refused, the frame buffer holds %dx%d\n", w, h, m.frames->width,
                 m.frames->height);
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
  CoderSetup setup;
  setup.mode = mode;
  setup.timeFromState = converterMode.load() || yuvFileMode.load();
  setup.increment = increment.load();
  setup.resolution = resolution.load();
  setup.meRange = meRange.load();
  setup.fixBmo = fixBmo.load();
  setup.logBits = logBits.load();
  setup.ringCapacity = ring ? ring->capacity() : 0;
  setup.startTick = vy::GetTickCount();
  TPictureCoder coder(ps, *frames, setup);
  if (int f = fixIntervalRequest.exchange(0)) coder.setFixedInterval(f);
  ready.store(1);

  while (!terminate.load()) {
    frameEvent.wait();
    if (terminate.load()) break;

    if (int r = bitRateRequest.exchange(0)) coder.setBitRate(r);
    if (int f = fixIntervalRequest.exchange(0)) coder.setFixedInterval(f);

    PictureRequest rq;
    {
      std::lock_guard<std::mutex> g(restartLock);
      rq.writeHeaders = restartHeader.exchange(false);
      rq.resetState = restartState.exchange(false);
      if (rq.resetState) {
        realSkip.store(0);
        processed.store(0);
        summedIntervals.store(0);
      } else {
        rq.realSkip = realSkip.exchange(0);
      }
      rq.now = vy::GetTickCount();
    }
    PictureSettings& st = rq.settings;
    st.allIntra = allIntra.load() != 0;
    st.noMC = noMC.load() != 0;
    st.allSig = allSig.load() != 0;
    st.backSepa = backSepa.load() != 0;
    st.acPred = acPred.load() != 0;
    st.frameSkipAdjustment = frameSkipAdj.load() != 0;
    st.timeFromState = converterMode.load() || yuvFileMode.load();
    st.yuvFile = yuvFileMode.load() != 0;
    st.calcSnr = calcSnr.load() != 0;
    st.fixBmo = fixBmo.load();
    st.fixQpI = fixQpI.load();
    st.fixQpP = fixQpP.load();
    st.refreshSeconds = refreshSeconds.load();
    rq.refresh = refreshRequest.exchange(0) != 0;
    rq.pauseTotal = pauseTotal.load();
    rq.pictureNumber = static_cast<int>(processed.load());
    rq.watermark = watermark;

    const CodedPicture pic = coder.code(rq);
    cumulativeTicksOut.store(pic.cumulative);
    bmoZero.store(coder.bmoInForce());
    snsIndex.store(coder.snsIndex());
    frameSadOut.store(coder.frameSad());
    nextDue.store(pic.nextDue);
    frameInterval.store(pic.interval);
    codingTime.store(pic.codingTime);
    const int64_t since = static_cast<int64_t>(vy::GetTickCount() - coder.streamStart());
    codingRate.store(since > 0 ? static_cast<int>(std::min<int64_t>(coder.totalBits() * 1000 / since, INT32_MAX)) : 0);
    lastPsnr.store(pic.psnr);

    std::vector<uint8_t> bytes = pic.bytes;
    const TECIData rec{pic.time, static_cast<int32_t>(bytes.size()), pic.intra ? 0 : 1};
    ready.store(1);
    if (!deliver(bytes)) {
      if (terminate.load()) break;
      // The caller never made room: the picture is lost, so the next one
      // must not predict from it.
      dropped.fetch_add(1);
      coder.lost();
      continue;
    }
    coder.delivered();
    queue.push(rec);
    PostMessage(msgWnd, WM_VENC_FRAMECODED, reinterpret_cast<WPARAM>(self), pic.intra ? 1 : 0);
    takenEvent.wait();
    processed.fetch_add(1);
    summedIntervals.fetch_add(static_cast<unsigned>(pic.interval));
  }
  // End of stream: only when it fits.
  std::vector<uint8_t> end = coder.finish();
  if (ring && ring->getFreeSize() >= static_cast<int>(end.size()))
    ring->put(reinterpret_cast<char*>(end.data()), static_cast<int>(end.size()));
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

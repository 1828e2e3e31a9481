#include "tonmere/audio_io.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

WAVEFORMATEX pcmFormat(int rate, int channels) {
  WAVEFORMATEX f;
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = static_cast<WORD>(channels);
  f.nSamplesPerSec = static_cast<DWORD>(rate);
  f.wBitsPerSample = 16;
  f.nBlockAlign = static_cast<WORD>(channels * 2);
  f.nAvgBytesPerSec = f.nSamplesPerSec * f.nBlockAlign;
  return f;
}

// The native format bit a specific device must report for 16-bit PCM at
// this rate and channel count; 0 when there is none (only the default
// device can serve such a format).
DWORD requiredBit(int rate, int channels) {
  bool stereo = channels == 2;
  switch (rate) {
    case 44100: return stereo ? WAVE_FORMAT_4S16 : WAVE_FORMAT_4M16;
    case 22050: return stereo ? WAVE_FORMAT_2S16 : WAVE_FORMAT_2M16;
    case 11025: return stereo ? WAVE_FORMAT_1S16 : WAVE_FORMAT_1M16;
    default: return 0;
  }
}

void setFlag(WAVEHDR* h, DWORD bit) { std::atomic_ref<DWORD>(h->dwFlags).fetch_or(bit, std::memory_order_release); }
void clearFlag(WAVEHDR* h, DWORD bit) { std::atomic_ref<DWORD>(h->dwFlags).fetch_and(~bit, std::memory_order_release); }
bool hasFlag(WAVEHDR* h, DWORD bit) {
  return (std::atomic_ref<DWORD>(h->dwFlags).load(std::memory_order_acquire) & bit) != 0;
}

}  // namespace

TAudioIO::TAudioIO(HWND window) : TAudioIO(window, tonmere::sdlWaveSystem()) {}

TAudioIO::TAudioIO(HWND window, std::shared_ptr<tonmere::WaveSystem> system)
    : system_(std::move(system)), window_(window) {}

TAudioIO::~TAudioIO() {
  WaveInClose();
  std::lock_guard<std::mutex> lk(outLock_);
  closeOutLocked();
}

TAudioIO* TAudioIOCreate(HWND window) { return new TAudioIO(window); }

void TAudioIODestroy(TAudioIO* io) { delete io; }

void TAudioIO::postError(const std::string& text) {
  {
    std::lock_guard<std::mutex> lk(errorLock_);
    std::snprintf(errorText_, sizeof errorText_, "%s", text.c_str());
  }
  PostMessage(window_, WM_WAVE_ERROR, reinterpret_cast<WPARAM>(this), reinterpret_cast<LPARAM>(errorText_));
}

// --- wave out ---------------------------------------------------------------

void TAudioIO::WaveOutOpen() { openOut(pcmFormat(8000, 1), WAVE_FORMAT_1M08, 8000); }

void TAudioIO::WaveOutOpen(int rate, int channels) {
  if (rate == 0) rate = 44100;
  if (channels == 0) channels = 2;
  if (rate < 0 || channels < 0 || channels > 8) {
    postError("unsupported output format");
    return;
  }
  openOut(pcmFormat(rate, channels), requiredBit(rate, channels), rate * channels);
}

void TAudioIO::onBlockDone(WAVEHDR* block) {
  // Runs on the device's thread: mark and notify, nothing else.
  setFlag(block, WHDR_DONE);
  PostMessage(window_, MM_WOM_DONE, reinterpret_cast<WPARAM>(this), reinterpret_cast<LPARAM>(block));
}

void TAudioIO::openOut(const WAVEFORMATEX& format, DWORD needBits, int stagingBytes) {
  std::lock_guard<std::mutex> lk(outLock_);
  // A second open without a close would otherwise lose the device it has.
  closeOutLocked();
  ++generation_;
  std::string lastError = "no wave output device";
  int count = system_->outDeviceCount();
  for (int dev = tonmere::WaveSystem::kMapper; dev < count; ++dev) {
    if (dev != tonmere::WaveSystem::kMapper) {
      DWORD bits = 0;
      std::string err;
      if (!system_->outFormats(dev, &bits, &err)) {
        postError(err);
        lastError = err;
        continue;
      }
      if (needBits == 0 || (bits & needBits) == 0) continue;
    }
    std::string err;
    auto device = system_->openOut(
        dev, format, [this](WAVEHDR* b) { onBlockDone(b); }, &err);
    if (device) {
      out_ = std::move(device);
      outOpen_ = 1;
      break;
    }
    lastError = err;
  }
  if (!outOpen_) postError(lastError);
  stagingBytes_ = stagingBytes;
  queued_ = 0;
  skip_ = 0;
  overrun_ = 0;
  underrun_ = 0;
  paused_ = 0;
}

bool TAudioIO::queueBlockLocked(const char* pcm, int bytes) {
  Block* b;
  if (!free_.empty()) {
    b = free_.back();
    free_.pop_back();
  } else {
    pool_.push_back(std::make_unique<Block>());
    b = pool_.back().get();
  }
  b->data.assign(pcm, pcm + bytes);
  b->hdr = WAVEHDR{};
  b->hdr.lpData = b->data.data();
  b->hdr.dwBufferLength = static_cast<DWORD>(bytes);
  b->hdr.dwBytesRecorded = static_cast<DWORD>(bytes);
  b->hdr.dwUser = generation_;
  b->hdr.dwFlags = WHDR_PREPARED | WHDR_INQUEUE;
  queue_.push_back(b);
  if (!out_->write(&b->hdr)) {
    queue_.pop_back();
    b->hdr.dwFlags = 0;
    free_.push_back(b);
    outOpen_ = 0;
    postError(out_->lastError());
    return false;
  }
  ++queued_;
  return true;
}

void TAudioIO::WaveOut(char* pcm, int bytes) {
  std::lock_guard<std::mutex> lk(outLock_);
  if (skip_ > 0) {
    --skip_;
    return;
  }
  if (!outOpen_) return;
  if (queued_ == 0 && underrun_ == 0) {
    out_->pause();
    paused_ = 1;
  }
  if (paused_ && queued_ >= delayCount_) {
    out_->restart();
    paused_ = 0;
  }
  if (!pcm || bytes <= 0) return;
  if (bytes > stagingBytes_) {
    postError("wave block of " + std::to_string(bytes) + " bytes is larger than the output buffer of " +
              std::to_string(stagingBytes_) + " bytes");
    return;
  }
  overrun_ = (queued_ >= countMax_ && !paused_) ? overrun_ + 1 : 0;
  if (overrun_ > 10) {
    overrun_ = 0;
    skip_ = queued_ - countMax_ / 2;
    return;
  }
  underrun_ = (queued_ <= 2 && !paused_) ? underrun_ + 1 : 0;
  if (underrun_ > 10) {
    underrun_ = 0;
    out_->pause();
    paused_ = 1;
  }
  bool wasEmpty = queued_ == 0;
  if (!queueBlockLocked(pcm, bytes)) return;
  if (wasEmpty && !paused_) queueBlockLocked(pcm, bytes);
}

void TAudioIO::WaveOutMsgProc(WAVEHDR* block) {
  std::lock_guard<std::mutex> lk(outLock_);
  if (!outOpen_ || !block) return;
  // Only a block of this session that the device has finished with is taken
  // back; a late notice from before a close, or one for a block the device
  // still holds, changes nothing.
  auto it = std::find_if(queue_.begin(), queue_.end(), [block](Block* b) { return &b->hdr == block; });
  if (it == queue_.end()) return;
  Block* b = *it;
  if (b->hdr.dwUser != generation_ || !hasFlag(&b->hdr, WHDR_DONE)) return;
  queue_.erase(it);
  clearFlag(&b->hdr, WHDR_PREPARED | WHDR_INQUEUE);
  free_.push_back(b);
  --queued_;
}

void TAudioIO::WaveOutPause(int on) {
  std::lock_guard<std::mutex> lk(outLock_);
  if (!outOpen_) return;
  if (on)
    out_->pause();
  else
    out_->restart();
}

void TAudioIO::WaveOutReset() {
  std::lock_guard<std::mutex> lk(outLock_);
  if (!outOpen_) return;
  out_->restart();
  out_->reset();
}

void TAudioIO::WaveOutRestart() {
  std::lock_guard<std::mutex> lk(outLock_);
  if (!outOpen_) return;
  out_->reset();
  out_->restart();
}

void TAudioIO::closeOutLocked() {
  if (out_) {
    outOpen_ = 0;
    out_->pause();
    out_->reset();
    out_.reset();  // no device callback runs after this
  }
  outOpen_ = 0;
  for (Block* b : queue_) {
    b->hdr.dwFlags = 0;
    free_.push_back(b);
  }
  queue_.clear();
  queued_ = 0;
  ++generation_;
  // Done notices of this session still waiting in the window's queue are void.
  if (window_) window_->removeMessages(MM_WOM_DONE, MM_WOM_DONE, reinterpret_cast<WPARAM>(this));
}

void TAudioIO::WaveOutClose() {
  std::lock_guard<std::mutex> lk(outLock_);
  closeOutLocked();
}

void TAudioIO::SetWOutCountMax(int n) {
  std::lock_guard<std::mutex> lk(outLock_);
  countMax_ = n >= 100 ? 99 : n;
}

void TAudioIO::SetWOutDelayCount(int n) {
  std::lock_guard<std::mutex> lk(outLock_);
  delayCount_ = n < 4 ? 4 : n;
}

int TAudioIO::GetWaveOutCount() {
  std::lock_guard<std::mutex> lk(outLock_);
  return queued_;
}

int TAudioIO::GetWaveOutCountMax() {
  std::lock_guard<std::mutex> lk(outLock_);
  return countMax_;
}

int TAudioIO::GetWaveOutEnable() {
  std::lock_guard<std::mutex> lk(outLock_);
  return outOpen_;
}

int TAudioIO::GetWaveOutBlockMax() {
  std::lock_guard<std::mutex> lk(outLock_);
  return stagingBytes_;
}

int TAudioIO::GetAudioCBInterval() {
  std::lock_guard<std::mutex> lk(inLock_);
  return cbInterval_;
}

void TAudioIO::SetAudioCBInterval(int ms) {
  std::lock_guard<std::mutex> lk(inLock_);
  cbInterval_ = ms;
}

void TAudioIO::GetWaveOutStatus(WOUTSTAT* s) {
  if (!s) return;
  std::lock_guard<std::mutex> lk(outLock_);
  s->queued = queued_;
  s->overrun = overrun_;
  s->underrun = underrun_;
  s->skip = skip_;
  s->paused = paused_;
  s->delay = delayCount_;
  s->max = countMax_;
}

// --- wave in ----------------------------------------------------------------

int TAudioIO::GetWaveInEnable() {
  std::lock_guard<std::mutex> lk(inLock_);
  return inOpen_;
}

int TAudioIO::GetWaveInBufferSize() {
  std::lock_guard<std::mutex> lk(inLock_);
  return inBufferSize_;
}

void TAudioIO::WaveInOpen() {
  int t;
  {
    std::lock_guard<std::mutex> lk(inLock_);
    t = cbInterval_;
  }
  openIn(pcmFormat(8000, 1), t == 0 ? 960 : t * 16);
}

void TAudioIO::WaveInOpen(int rate, int channels) {
  if (rate == 0) rate = 44100;
  if (channels == 0) channels = 2;
  int t;
  {
    std::lock_guard<std::mutex> lk(inLock_);
    t = cbInterval_;
  }
  long long ch = channels, r = rate, size;
  if (r >= 32000)
    size = t == 0 ? ch * 6912 : ch * 2304 * (r * t / 1152000 + 1);
  else if (r >= 16000)
    size = t == 0 ? ch * 3456 : ch * 1152 * (r * t / 576000 + 1);
  else
    size = t == 0 ? 960 : static_cast<long long>(t) * 16;
  if (rate < 0 || channels < 0 || channels > 8 || size <= 0 || size > (64 << 20)) {
    postError("unsupported input format");
    return;
  }
  openIn(pcmFormat(rate, channels), static_cast<int>(size));
}

void TAudioIO::openIn(const WAVEFORMATEX& format, int bufferBytes) {
  std::lock_guard<std::mutex> lk(inLock_);
  closeInLocked();
  std::string lastError = "no wave input device";
  int count = system_->inDeviceCount();
  for (int dev = 0; dev < count && !in_; ++dev) {
    DWORD bits = 0;
    std::string err;
    if (!system_->inFormats(dev, &bits, &err)) {
      postError(err);
      lastError = err;
      continue;
    }
    in_ = system_->openIn(
        dev, format,
        [this](WAVEHDR* b) {
          setFlag(b, WHDR_DONE);
          PostMessage(window_, MM_WIM_DATA, reinterpret_cast<WPARAM>(this), reinterpret_cast<LPARAM>(b));
        },
        &err);
    if (!in_) lastError = err;
  }
  if (!in_) {
    postError(lastError);
    return;
  }
  inBufferSize_ = bufferBytes;
  inOpen_ = 1;
  for (int i = 0; i < inBufferCount_; ++i) {
    auto b = std::make_unique<Block>();
    b->data.assign(static_cast<size_t>(bufferBytes), 0);
    b->hdr.lpData = b->data.data();
    b->hdr.dwBufferLength = static_cast<DWORD>(bufferBytes);
    b->hdr.dwFlags = WHDR_PREPARED;
    inBuffers_.push_back(std::move(b));
  }
  for (auto& b : inBuffers_) {
    if (!in_->add(&b->hdr)) {
      postError(in_->lastError());
      closeInLocked();
      return;
    }
  }
}

void TAudioIO::WaveInStart() {
  std::lock_guard<std::mutex> lk(inLock_);
  if (!inOpen_) return;
  if (!in_->start()) {
    postError(in_->lastError());
    closeInLocked();
  }
}

void TAudioIO::WaveInMsgProc(WAVEHDR* block) {
  std::lock_guard<std::mutex> lk(inLock_);
  if (!inOpen_ || !block) return;
  auto it = std::find_if(inBuffers_.begin(), inBuffers_.end(),
                         [block](const std::unique_ptr<Block>& b) { return &b->hdr == block; });
  if (it == inBuffers_.end() || !hasFlag(block, WHDR_DONE)) return;
  clearFlag(block, WHDR_DONE);
  block->dwBytesRecorded = 0;
  if (!in_->add(block)) {
    postError(in_->lastError());
    closeInLocked();
  }
}

void TAudioIO::WaveInStop() {
  std::lock_guard<std::mutex> lk(inLock_);
  if (!inOpen_) return;
  in_->stop();
  in_->reset();
}

void TAudioIO::closeInLocked() {
  if (in_) {
    in_->stop();
    in_->reset();
    in_.reset();
  }
  inOpen_ = 0;
  if (window_) window_->removeMessages(MM_WIM_DATA, MM_WIM_DATA, reinterpret_cast<WPARAM>(this));
  inBuffers_.clear();
}

void TAudioIO::WaveInClose() {
  std::lock_guard<std::mutex> lk(inLock_);
  closeInLocked();
}

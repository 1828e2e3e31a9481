// Playback of the decoded sound: eight half-second buffers queued on a wave
// output device by a refill thread that the device's finished-block notices
// (and each play request) wake.  One lock guards the play state; the
// device's notices touch only atomics, so the device may call them from
// inside its own reset.
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/thread.h"
#include "scriblet/caption_model.h"
#include "scriblet/movie_store.h"
#include "tonmere/wave_device.h"

namespace scriblet {

// Plays the PCM of a CDecodedAudio store, which creates its player on the first play request and
// forwards pause, position and close calls to it. A play request records the byte range and wakes
// the refill thread, which reads from the store into a ring of headers and writes them to the
// device. Finished-block notices make headers reusable, advance the byte count behind the reported
// position and wake the thread again. Closing ends the thread and frees the device; a later play
// opens both afresh.
class CAudioPlayer {
public:
  static constexpr int kBuffers = 8;

  CAudioPlayer(CDecodedAudio& store, std::shared_ptr<tonmere::WaveSystem> waves)
      : store_(store), waves_(std::move(waves)) {}
  ~CAudioPlayer() { close(); }

  // Returns true once the request is recorded, before any block is queued. A range of zero or
  // fewer bytes is accepted too: the refill thread then finds nothing to queue and ends the play.
  bool play(std::int64_t start, std::int64_t bytes) {
    std::unique_lock<std::mutex> g(m_);
    if (!open_ && !openDevice()) return false;
    if (failed_) return false;
    if (playing_) stopLocked();
    device_->restart();
    readPos_ = clockBase_ = start;
    remaining_ = std::max<std::int64_t>(bytes, 0);
    doneBytes_ = 0;
    queuedBytes_ = 0;
    frontTick_ = vy::GetTickCount();
    played_ = true;
    playing_ = true;
    g.unlock();
    event_.set();
    return true;
  }

  bool pause() {
    std::lock_guard<std::mutex> g(m_);
    if (!open_) return false;
    return stopLocked();
  }

  bool playing() {
    std::lock_guard<std::mutex> g(m_);
    return playing_;
  }

  // Start byte plus finished blocks plus an estimate within the current one. At 44100 Hz stereo
  // (176400 bytes a second), played from 0 with two blocks of 88200 done and 103 ms since the last
  // notice, that is 176400 + 18168 bytes, or frame 33 at scale 30.
  int position(int scale) {
    std::lock_guard<std::mutex> g(m_);
    if (!played_) return -1;
    std::int64_t bytes = clockBase_ + doneBytes_.load();
    if (playing_) {
      // Within the block playing now, by the tick clock.
      const std::int64_t elapsed = std::int64_t(vy::GetTickCount() - frontTick_.load());
      std::int64_t part = elapsed * store_.BytesPerSecond() / 1000;
      // The estimate may not run past one block or past what is queued, so the clock stands still
      // when a notice is late instead of running ahead of the sound.
      part = std::min({part, queuedBytes_.load(), std::int64_t(bufferSize())});
      bytes += std::max<std::int64_t>(part, 0) & ~std::int64_t(store_.Channels() * 2 - 1);
    }
    return int(MulDiv64(bytes, scale, std::max(store_.BytesPerSecond(), 1)));
  }

  // open_ is cleared under the lock and the lock released before the join, because the refill
  // thread needs the lock to see the flag and return. The device goes after the thread that writes
  // to it and before the buffers its headers point to.
  void close() {
    {
      std::lock_guard<std::mutex> g(m_);
      if (!open_) return;
      open_ = false;
      playing_ = false;
      device_->pause();
      device_->reset();
    }
    event_.set();
    thread_->join();  // the buffers go only once the thread has ended
    thread_.reset();
    device_.reset();
    for (auto& b : buffers_) b.reset();
    failed_ = false;
  }

private:
  int bufferSize() const { return store_.Rate() * store_.Channels(); }

  bool openDevice() {
    WAVEFORMATEX f;
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = WORD(store_.Channels());
    f.nSamplesPerSec = DWORD(store_.Rate());
    f.wBitsPerSample = 16;
    f.nBlockAlign = WORD(store_.Channels() * 2);
    f.nAvgBytesPerSec = DWORD(f.nBlockAlign) * f.nSamplesPerSec;
    if (!waves_) return false;
    const int count = waves_->outDeviceCount();
    for (int d = 0; d < count && !device_; ++d) {
      DWORD formats = 0;
      std::string err;
      if (!waves_->outFormats(d, &formats, &err)) continue;
      device_ = waves_->openOut(
          d, f, [this](WAVEHDR* b) { onDone(b); }, &err);
    }
    if (!device_) return false;
    for (int i = 0; i < kBuffers; ++i) {
      buffers_[size_t(i)].reset(new char[size_t(bufferSize())]);
      headers_[size_t(i)] = WAVEHDR{};
      headers_[size_t(i)].lpData = buffers_[size_t(i)].get();
      headers_[size_t(i)].dwUser = DWORD_PTR(i);
      state_[size_t(i)] = kFree;
    }
    next_ = 0;
    open_ = true;
    failed_ = false;
    thread_ = std::make_unique<vy::Thread>([this] { refillLoop(); });
    thread_->Resume();
    return true;
  }

  // Called by the device for each finished block; must not block.
  void onDone(WAVEHDR* b) {
    const size_t i = size_t(b->dwUser);
    if (i >= size_t(kBuffers) || state_[i].load() != kQueued) return;
    state_[i] = kDone;
    doneBytes_ += b->dwBufferLength;
    queuedBytes_ -= b->dwBufferLength;
    frontTick_ = vy::GetTickCount();
    event_.set();
  }

  // Needs m_ held. Every slot is freed, finished or not, so next_ may stay where it is: the next
  // play can begin anywhere in the ring.
  bool stopLocked() {
    playing_ = false;
    device_->pause();
    const bool ok = device_->reset();
    for (auto& s : state_) s = kFree;
    queuedBytes_ = 0;
    return ok;
  }

  // Each wake fills slots until it meets one still queued or the range runs out, so several
  // notices answered by one wake lose nothing.
  void refillLoop() {
    for (;;) {
      event_.wait();
      std::lock_guard<std::mutex> g(m_);
      if (!open_) return;
      if (!playing_ || failed_) continue;
      bool failed = false;
      for (int k = 0; k < kBuffers; ++k) {
        const size_t i = size_t(next_);
        if (state_[i].load() == kQueued) break;
        const int want = int(std::min<std::int64_t>(bufferSize(), remaining_));
        if (want < 1) break;
        const int n = store_.Read(readPos_, headers_[i].lpData, want);
        if (n < 1) break;
        headers_[i].dwBufferLength = DWORD(n);
        headers_[i].dwFlags = 0;
        headers_[i].dwLoops = 0;
        // Marked and counted before the write, since the device may report the block finished
        // before write() returns, and onDone() ignores a block that is not queued.
        state_[i] = kQueued;
        queuedBytes_ += n;
        if (!device_->write(&headers_[i])) {
          state_[i] = kFree;
          queuedBytes_ -= n;
          failed = true;
          break;
        }
        next_ = (next_ + 1) % kBuffers;
        readPos_ += n;
        remaining_ -= n;
      }
      if (failed) {
        // No further sound until Close releases the device.
        failed_ = true;
        stopLocked();
        continue;
      }
      bool queued = false;
      for (auto& s : state_) queued = queued || s.load() == kQueued;
      if (!queued) stopLocked();  // the play is over
    }
  }

  enum : int { kFree = 0, kQueued = 1, kDone = 2 };

  CDecodedAudio& store_;
  std::shared_ptr<tonmere::WaveSystem> waves_;
  std::mutex m_;
  vy::Event event_;
  std::unique_ptr<vy::Thread> thread_;
  std::unique_ptr<tonmere::WaveOutDevice> device_;
  std::array<WAVEHDR, kBuffers> headers_{};
  std::array<std::unique_ptr<char[]>, kBuffers> buffers_;
  std::array<std::atomic<int>, kBuffers> state_{};
  bool open_ = false, playing_ = false, failed_ = false, played_ = false;
  int next_ = 0;
  std::int64_t readPos_ = 0, clockBase_ = 0, remaining_ = 0;
  std::atomic<std::int64_t> doneBytes_{0}, queuedBytes_{0};
  std::atomic<DWORD> frontTick_{0};
};

CDecodedAudio::CDecodedAudio(int rate, int channels, int blockSize)
    : rate_(rate), channels_(channels), blockSize_(blockSize > 0 ? blockSize : rate * channels * 8) {
  if (blockSize_ <= 0) blockSize_ = 64 * 1024;
}

// The refill thread reads the blocks through a reference to this store, so the player, which joins
// it, goes first.
CDecodedAudio::~CDecodedAudio() { player_.reset(); }

void CDecodedAudio::SetWaveSystem(std::shared_ptr<tonmere::WaveSystem> system) {
  if (!player_) waves_ = std::move(system);
}

// The time is turned into whole sample frames before the byte factor, so playback starts on a
// frame boundary: t 15 at scale 30 and 44100 Hz stereo is frame 22050, byte 88200.
bool CDecodedAudio::PlayFrom(int t, int scale) {
  if (scale <= 0) return false;
  if (!player_) player_ = std::make_unique<CAudioPlayer>(*this, waves_ ? waves_ : tonmere::sdlWaveSystem());
  const std::int64_t start = MulDiv64(rate_, t, scale) * channels_ * 2;
  return player_->play(start, total_ - start);
}

bool CDecodedAudio::PlaySpan(int t, int duration, int scale) {
  if (scale <= 0) return false;
  if (!player_) player_ = std::make_unique<CAudioPlayer>(*this, waves_ ? waves_ : tonmere::sdlWaveSystem());
  const std::int64_t start = MulDiv64(rate_, t, scale) * channels_ * 2;
  const std::int64_t span = MulDiv64(rate_, duration, scale) * channels_ * 2;
  return player_->play(start, std::min(span, total_ - start));
}

bool CDecodedAudio::Pause() { return player_ && player_->pause(); }
bool CDecodedAudio::Playing() const { return player_ && player_->playing(); }
int CDecodedAudio::GetPosition(int scale) { return player_ ? player_->position(scale) : -1; }
bool CDecodedAudio::Close() {
  if (player_) player_->close();
  return true;
}

}  // namespace scriblet

// Wave devices on SDL2's audio subsystem.  SDL pulls sound from a callback on
// its own thread; the callback plays the written blocks in order and reports
// each one as soon as it has been consumed.
#include <SDL.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "tonmere/wave_device.h"

namespace tonmere {
namespace {

class SdlAudio {
public:
  SdlAudio() {
    ok_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    if (!ok_) error_ = SDL_GetError();
  }
  ~SdlAudio() {
    if (ok_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

private:
  bool ok_ = false;
  std::string error_;
};

SDL_AudioDeviceID openDevice(int device, bool capture, const WAVEFORMATEX& format, SDL_AudioCallback cb, void* user,
                             std::string* error) {
  SDL_AudioSpec want{};
  want.freq = static_cast<int>(format.nSamplesPerSec);
  want.format = AUDIO_S16LSB;
  want.channels = static_cast<Uint8>(format.nChannels);
  // About 20 ms per callback, a power of two.
  int samples = 256;
  while (samples < want.freq / 50) samples *= 2;
  want.samples = static_cast<Uint16>(samples);
  want.callback = cb;
  want.userdata = user;
  const char* name = nullptr;
  if (device >= 0 && device < SDL_GetNumAudioDevices(capture ? 1 : 0))
    name = SDL_GetAudioDeviceName(device, capture ? 1 : 0);
  SDL_AudioSpec have{};
  SDL_AudioDeviceID id = SDL_OpenAudioDevice(name, capture ? 1 : 0, &want, &have, 0);
  if (id == 0 && error) *error = SDL_GetError();
  return id;
}

class SdlWaveOut : public WaveOutDevice {
public:
  SdlWaveOut(std::shared_ptr<SdlAudio> audio, BlockDone done) : audio_(std::move(audio)), done_(std::move(done)) {}
  ~SdlWaveOut() override {
    if (id_) SDL_CloseAudioDevice(id_);
  }
  bool open(int device, const WAVEFORMATEX& format, std::string* error) {
    id_ = openDevice(device, false, format, &SdlWaveOut::callback, this, error);
    if (!id_) return false;
    SDL_PauseAudioDevice(id_, 0);
    return true;
  }
  bool write(WAVEHDR* block) override {
    SDL_LockAudioDevice(id_);
    queue_.push_back(block);
    SDL_UnlockAudioDevice(id_);
    return true;
  }
  bool pause() override {
    SDL_PauseAudioDevice(id_, 1);
    return true;
  }
  bool restart() override {
    SDL_PauseAudioDevice(id_, 0);
    return true;
  }
  bool reset() override {
    SDL_LockAudioDevice(id_);
    std::deque<WAVEHDR*> back;
    back.swap(queue_);
    offset_ = 0;
    for (WAVEHDR* b : back) done_(b);
    SDL_UnlockAudioDevice(id_);
    return true;
  }
  std::string lastError() const override { return SDL_GetError(); }

private:
  static void callback(void* user, Uint8* stream, int len) { static_cast<SdlWaveOut*>(user)->fill(stream, len); }
  void fill(Uint8* stream, int len) {
    while (len > 0) {
      if (queue_.empty()) {
        std::memset(stream, 0, static_cast<size_t>(len));
        return;
      }
      WAVEHDR* b = queue_.front();
      int left = static_cast<int>(b->dwBufferLength) - offset_;
      int n = left < len ? left : len;
      std::memcpy(stream, b->lpData + offset_, static_cast<size_t>(n));
      stream += n;
      len -= n;
      offset_ += n;
      if (offset_ >= static_cast<int>(b->dwBufferLength)) {
        queue_.pop_front();
        offset_ = 0;
        done_(b);
      }
    }
  }

  std::shared_ptr<SdlAudio> audio_;
  BlockDone done_;
  SDL_AudioDeviceID id_ = 0;
  std::deque<WAVEHDR*> queue_;  // guarded by SDL's device lock
  int offset_ = 0;
};

class SdlWaveIn : public WaveInDevice {
public:
  SdlWaveIn(std::shared_ptr<SdlAudio> audio, BlockDone filled) : audio_(std::move(audio)), filled_(std::move(filled)) {}
  ~SdlWaveIn() override {
    if (id_) SDL_CloseAudioDevice(id_);
  }
  bool open(int device, const WAVEFORMATEX& format, std::string* error) {
    id_ = openDevice(device, true, format, &SdlWaveIn::callback, this, error);
    return id_ != 0;
  }
  bool add(WAVEHDR* block) override {
    SDL_LockAudioDevice(id_);
    block->dwBytesRecorded = 0;
    queue_.push_back(block);
    SDL_UnlockAudioDevice(id_);
    return true;
  }
  bool start() override {
    SDL_PauseAudioDevice(id_, 0);
    return true;
  }
  bool stop() override {
    SDL_PauseAudioDevice(id_, 1);
    return true;
  }
  bool reset() override {
    SDL_LockAudioDevice(id_);
    std::deque<WAVEHDR*> back;
    back.swap(queue_);
    for (WAVEHDR* b : back) filled_(b);
    SDL_UnlockAudioDevice(id_);
    return true;
  }
  std::string lastError() const override { return SDL_GetError(); }

private:
  static void callback(void* user, Uint8* stream, int len) { static_cast<SdlWaveIn*>(user)->take(stream, len); }
  void take(Uint8* stream, int len) {
    while (len > 0 && !queue_.empty()) {
      WAVEHDR* b = queue_.front();
      int room = static_cast<int>(b->dwBufferLength - b->dwBytesRecorded);
      int n = room < len ? room : len;
      std::memcpy(b->lpData + b->dwBytesRecorded, stream, static_cast<size_t>(n));
      b->dwBytesRecorded += static_cast<DWORD>(n);
      stream += n;
      len -= n;
      if (b->dwBytesRecorded >= b->dwBufferLength) {
        queue_.pop_front();
        filled_(b);
      }
    }
    // With no buffer in hand the sound is dropped, as a device without buffers does.
  }

  std::shared_ptr<SdlAudio> audio_;
  BlockDone filled_;
  SDL_AudioDeviceID id_ = 0;
  std::deque<WAVEHDR*> queue_;
};

class SdlWaveSystem : public WaveSystem {
public:
  SdlWaveSystem() : audio_(std::make_shared<SdlAudio>()) {}
  int outDeviceCount() override {
    if (!audio_->ok()) return 0;
    int n = SDL_GetNumAudioDevices(0);
    return n > 0 ? n : 0;
  }
  bool outFormats(int, DWORD* formats, std::string*) override {
    // SDL converts any 16-bit PCM form the device lacks.
    *formats = 0xFFFFFFFFu;
    return true;
  }
  std::unique_ptr<WaveOutDevice> openOut(int device, const WAVEFORMATEX& format, BlockDone done,
                                         std::string* error) override {
    if (!audio_->ok()) {
      if (error) *error = audio_->error();
      return nullptr;
    }
    auto d = std::make_unique<SdlWaveOut>(audio_, std::move(done));
    if (!d->open(device, format, error)) return nullptr;
    return d;
  }
  int inDeviceCount() override {
    if (!audio_->ok()) return 0;
    int n = SDL_GetNumAudioDevices(1);
    // Drivers that list nothing still offer their default device.
    return n > 0 ? n : 1;
  }
  bool inFormats(int, DWORD* formats, std::string*) override {
    *formats = 0xFFFFFFFFu;
    return true;
  }
  std::unique_ptr<WaveInDevice> openIn(int device, const WAVEFORMATEX& format, BlockDone filled,
                                       std::string* error) override {
    if (!audio_->ok()) {
      if (error) *error = audio_->error();
      return nullptr;
    }
    auto d = std::make_unique<SdlWaveIn>(audio_, std::move(filled));
    if (!d->open(device, format, error)) return nullptr;
    return d;
  }

private:
  std::shared_ptr<SdlAudio> audio_;
};

}  // namespace

std::shared_ptr<WaveSystem> sdlWaveSystem() { return std::make_shared<SdlWaveSystem>(); }

}  // namespace tonmere

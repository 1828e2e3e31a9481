// The wave devices TAudioIO plays and records through.  The real ones sit on
// SDL2's audio subsystem; tests put their own behind the same interface.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tonmere/wave_types.h"

namespace tonmere {

// Called from the device's own thread (or from inside reset()) for each block
// the device has finished with, oldest first.  It must not block.
using BlockDone = std::function<void(WAVEHDR* block)>;

class WaveOutDevice {
public:
  virtual ~WaveOutDevice() = default;  // closes the device; no callback runs afterwards
  // Queues a block behind those already written; false on failure.
  virtual bool write(WAVEHDR* block) = 0;
  virtual bool pause() = 0;
  virtual bool restart() = 0;
  // Every block not yet finished comes back as finished, at once.
  virtual bool reset() = 0;
  virtual std::string lastError() const = 0;
};

class WaveInDevice {
public:
  virtual ~WaveInDevice() = default;
  // Hands the device an empty buffer to fill.
  virtual bool add(WAVEHDR* block) = 0;
  virtual bool start() = 0;
  virtual bool stop() = 0;
  // Every buffer handed in comes back (as far as it was filled), at once.
  virtual bool reset() = 0;
  virtual std::string lastError() const = 0;
};

class WaveSystem {
public:
  static constexpr int kMapper = -1;  // the system's default device

  virtual ~WaveSystem() = default;
  virtual int outDeviceCount() = 0;
  // Native format bits (WAVE_FORMAT_*) of one output device; false with a
  // text when its capabilities cannot be read.
  virtual bool outFormats(int device, DWORD* formats, std::string* error) = 0;
  virtual std::unique_ptr<WaveOutDevice> openOut(int device, const WAVEFORMATEX& format, BlockDone done,
                                                 std::string* error) = 0;
  virtual int inDeviceCount() = 0;
  virtual bool inFormats(int device, DWORD* formats, std::string* error) = 0;
  virtual std::unique_ptr<WaveInDevice> openIn(int device, const WAVEFORMATEX& format, BlockDone filled,
                                               std::string* error) = 0;
};

// The SDL2 audio devices (SDL_AUDIODRIVER picks the driver).
std::shared_ptr<WaveSystem> sdlWaveSystem();

}  // namespace tonmere

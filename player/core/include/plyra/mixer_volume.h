// CMixerVolume: the playback volume and mute of the system mixer, on a 0..65535
// scale.  The device behind it is ALSA's simple mixer ("PCM", else
// "Master") of the default card; tests put a fake behind the same interface.
#pragma once

#include <cstdint>
#include <memory>

#include <platform/message.h>

#include "plyra/keep_volume.h"  // AOutVolume: keep the mixer's volume

namespace plyra {

class MixerDevice {
public:
  virtual ~MixerDevice() = default;
  virtual bool hasVolume() const = 0;
  virtual bool hasMute() const = 0;
  virtual bool readVolume(std::uint32_t* v) = 0;  // 0..65535
  virtual bool writeVolume(std::uint32_t v) = 0;
  virtual bool readMute(bool* on) = 0;
  virtual bool writeMute(bool on) = 0;
};

// The default card's mixer; null when there is no card or it has no usable
// playback volume.
std::unique_ptr<MixerDevice> OpenAlsaMixer();

class CMixerVolume {
public:
  CMixerVolume() = default;
  ~CMixerVolume();
  CMixerVolume(const CMixerVolume&) = delete;
  CMixerVolume& operator=(const CMixerVolume&) = delete;

  // 0 success; -2 no usable device.  The window gets no notices here: the
  // view reads the volume when it needs it.
  int Open(HWND window);
  int Open(std::unique_ptr<MixerDevice> device);
  // 0..65535; -1 a read error; -99 no volume control.
  long GetVolume();
  void SetVolume(std::uint32_t value);
  void SetMute(int on);
  // Closes without restoring; RestoreAndClose writes the values found at
  // Open back first.
  void Close();
  void RestoreAndClose();
  bool isOpen() const { return device_ != nullptr; }

private:
  std::unique_ptr<MixerDevice> device_;
  bool haveSavedVolume_ = false, haveSavedMute_ = false;
  std::uint32_t savedVolume_ = 0;
  bool savedMute_ = false;
};

// The view's volume rules.
// The volume to apply at start from the saved value: the saved one when it
// is a volume, else the mixer's current one.  -1 when there is none.
long StartVolume(std::uint32_t saved, CMixerVolume& mixer);
// Slider position (0..255) to volume and back.
inline std::uint32_t SliderToVolume(int position) { return static_cast<std::uint32_t>(position) * 256u; }
inline int VolumeToSlider(long volume) { return volume < 0 ? 0 : static_cast<int>(volume >> 8); }
// The value to save at exit: true with the current volume, false (nothing
// stored) when it cannot be read.
bool VolumeAtExit(CMixerVolume& mixer, std::uint32_t* store);

}  // namespace plyra

// The volume and mute of the player's own sound output.  Every block the
// player plays goes through the wave devices of VolumeWaveSystem, which play
// a copy scaled by the volume (silence while muted), so the blocks that come
// back — and the level meter computed from them — keep the movie's samples.
// OutputMixer puts this volume behind the mixer interface the view drives.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "plyra/mixer_volume.h"

namespace tonmere {
class WaveSystem;
}

namespace plyra {

class OutputVolume {
public:
  // 0..65535; 65535 plays the samples as they are.
  void setVolume(std::uint32_t v) { volume_.store(v > 65535 ? 65535 : v); }
  std::uint32_t volume() const { return volume_.load(); }
  void setMuted(bool on) { muted_.store(on); }
  bool muted() const { return muted_.load(); }
  // Copies `bytes` of 16-bit samples, scaled.
  void Scale(const char* src, char* dst, std::size_t bytes) const;

private:
  std::atomic<std::uint32_t> volume_{65535};
  std::atomic<bool> muted_{false};
};

std::shared_ptr<tonmere::WaveSystem> VolumeWaveSystem(std::shared_ptr<tonmere::WaveSystem> inner,
                                                      std::shared_ptr<OutputVolume> volume);
std::unique_ptr<MixerDevice> OutputMixer(std::shared_ptr<OutputVolume> volume);

}  // namespace plyra

/*
 * Gives playback a software volume and mute by standing between the player and another wave
 * system. Each written block is copied, scaled and sent to the inner device in place of the
 * original; when the copy has played, the caller gets its own block back. The mixer device changes
 * the same shared OutputVolume, so a new setting affects blocks written afterwards, not those
 * already queued.
 */
#include "plyra/output_volume.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <tonmere/wave_device.h>

namespace plyra {

void OutputVolume::Scale(const char* src, char* dst, std::size_t bytes) const {
  const std::uint32_t v = muted() ? 0 : volume();
  if (v == 65535) {
    std::memcpy(dst, src, bytes);
    return;
  }
  std::size_t i = 0;
  for (; i + 1 < bytes; i += 2) {
    std::int16_t s;
    std::memcpy(&s, src + i, 2);
    // Linear scaling, cut toward zero: 1000 at volume 32768 gives 500. The largest product, 32768
    // times 65535, still fits in 32 signed bits, which holds only while the volume is at most
    // 65535.
    const auto scaled = static_cast<std::int16_t>(static_cast<std::int32_t>(s) * static_cast<std::int32_t>(v) / 65535);
    std::memcpy(dst + i, &scaled, 2);
  }
  if (i < bytes) dst[i] = 0;  // half a sample: nothing to play
}

namespace {

// Plays a scaled copy of each block and hands the caller's own block back.
class VolumeOut : public tonmere::WaveOutDevice {
public:
  VolumeOut(std::shared_ptr<OutputVolume> volume, tonmere::BlockDone done)
      : volume_(std::move(volume)), done_(std::move(done)) {}
  // Members are destroyed in reverse order, so without this the map and the mutex would go before
  // the device, whose last notices still use them.
  ~VolumeOut() override { inner_.reset(); }  // no notice comes after this

  bool open(tonmere::WaveSystem& system, int device, const WAVEFORMATEX& format, std::string* error) {
    inner_ = system.openOut(
        device, format, [this](WAVEHDR* played) { finished(played); }, error);
    return inner_ != nullptr;
  }

  bool write(WAVEHDR* block) override {
    auto copy = std::make_unique<Copy>();
    copy->original = block;
    copy->data.resize(block->dwBufferLength);
    volume_->Scale(block->lpData, copy->data.data(), block->dwBufferLength);
    copy->hdr = *block;
    copy->hdr.lpData = copy->data.data();
    // The address stays valid when the unique_ptr moves into the map, and it is the key by which
    // finished finds the copy.
    WAVEHDR* hdr = &copy->hdr;
    {
      // Stored before the inner write, since the device may finish the block before write returns.
      // The lock is let go first so that finished can take it.
      std::lock_guard<std::mutex> lk(m_);
      copies_[hdr] = std::move(copy);
    }
    if (inner_->write(hdr)) return true;
    std::lock_guard<std::mutex> lk(m_);
    copies_.erase(hdr);
    return false;
  }
  bool pause() override { return inner_->pause(); }
  bool restart() override { return inner_->restart(); }
  bool reset() override { return inner_->reset(); }
  std::string lastError() const override { return inner_->lastError(); }

private:
  // The lpData of hdr points into data, so data must keep its size until the block comes back.
  struct Copy {
    WAVEHDR hdr;
    WAVEHDR* original = nullptr;
    std::vector<char> data;
  };

  void finished(WAVEHDR* played) {
    WAVEHDR* original = nullptr;
    {
      std::lock_guard<std::mutex> lk(m_);
      auto it = copies_.find(played);
      if (it == copies_.end()) return;
      original = it->second->original;
      // Only the flags and the byte count go back; the caller's samples were never changed.
      original->dwFlags = played->dwFlags;
      original->dwBytesRecorded = played->dwBytesRecorded;
      copies_.erase(it);
    }
    // Called with the lock released, so the receiver may write its next block from inside the
    // call.
    done_(original);
  }

  std::shared_ptr<OutputVolume> volume_;
  tonmere::BlockDone done_;
  std::unique_ptr<tonmere::WaveOutDevice> inner_;
  std::mutex m_;
  std::map<WAVEHDR*, std::unique_ptr<Copy>> copies_;
};

class VolumeSystem : public tonmere::WaveSystem {
public:
  VolumeSystem(std::shared_ptr<tonmere::WaveSystem> inner, std::shared_ptr<OutputVolume> volume)
      : inner_(std::move(inner)), volume_(std::move(volume)) {}
  int outDeviceCount() override { return inner_->outDeviceCount(); }
  bool outFormats(int device, DWORD* formats, std::string* error) override {
    return inner_->outFormats(device, formats, error);
  }
  std::unique_ptr<tonmere::WaveOutDevice> openOut(int device, const WAVEFORMATEX& format, tonmere::BlockDone done,
                                                  std::string* error) override {
    auto out = std::make_unique<VolumeOut>(volume_, std::move(done));
    if (!out->open(*inner_, device, format, error)) return nullptr;
    return out;
  }
  int inDeviceCount() override { return inner_->inDeviceCount(); }
  bool inFormats(int device, DWORD* formats, std::string* error) override {
    return inner_->inFormats(device, formats, error);
  }
  std::unique_ptr<tonmere::WaveInDevice> openIn(int device, const WAVEFORMATEX& format, tonmere::BlockDone filled,
                                                std::string* error) override {
    return inner_->openIn(device, format, std::move(filled), error);
  }

private:
  std::shared_ptr<tonmere::WaveSystem> inner_;
  std::shared_ptr<OutputVolume> volume_;
};

class OutputMixerDevice : public MixerDevice {
public:
  explicit OutputMixerDevice(std::shared_ptr<OutputVolume> v) : v_(std::move(v)) {}
  bool hasVolume() const override { return true; }
  bool hasMute() const override { return true; }
  bool readVolume(std::uint32_t* v) override { return *v = v_->volume(), true; }
  // A volume above 65535 is refused, not clamped, and the old setting stays.
  bool writeVolume(std::uint32_t v) override {
    if (v > 65535) return false;
    v_->setVolume(v);
    return true;
  }
  bool readMute(bool* on) override { return *on = v_->muted(), true; }
  bool writeMute(bool on) override { return v_->setMuted(on), true; }

private:
  std::shared_ptr<OutputVolume> v_;
};

}  // namespace

// Pass the same OutputVolume here and to OutputMixer, or the mixer's settings will not reach the
// sound.
std::shared_ptr<tonmere::WaveSystem> VolumeWaveSystem(std::shared_ptr<tonmere::WaveSystem> inner,
                                                      std::shared_ptr<OutputVolume> volume) {
  return std::make_shared<VolumeSystem>(std::move(inner), std::move(volume));
}

std::unique_ptr<MixerDevice> OutputMixer(std::shared_ptr<OutputVolume> volume) {
  return std::make_unique<OutputMixerDevice>(std::move(volume));
}

}  // namespace plyra

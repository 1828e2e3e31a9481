/*
 * Reads and sets the sound card's playback volume through ALSA's simple mixer, on a scale of 0 to
 * 65535 whatever range the card has. OpenAlsaMixer wraps a suitable control in a device, and
 * CMixerVolume owns that device and remembers the volume and mute found on opening.
 * RestoreAndClose puts those back, while Close merely lets go.
 */
#include "plyra/mixer_volume.h"

#include <alsa/asoundlib.h>

#include <cmath>

namespace plyra {

namespace {

class AlsaMixer : public MixerDevice {
public:
  // Takes over the mixer handle; the element belongs to it and must not be used after the handle
  // closes.
  AlsaMixer(snd_mixer_t* m, snd_mixer_elem_t* e) : mixer_(m), elem_(e) {
    snd_mixer_selem_get_playback_volume_range(elem_, &min_, &max_);
  }
  ~AlsaMixer() override { snd_mixer_close(mixer_); }
  bool hasVolume() const override { return max_ > min_; }
  bool hasMute() const override { return snd_mixer_selem_has_playback_switch(elem_); }
  bool readVolume(std::uint32_t* v) override {
    long raw = 0;
    if (snd_mixer_selem_get_playback_volume(elem_, SND_MIXER_SCHN_FRONT_LEFT, &raw) < 0) return false;
    // An empty range would make the division below divide by zero.
    if (max_ <= min_) return false;
    *v = static_cast<std::uint32_t>((raw - min_) * 65535 / (max_ - min_));
    return true;
  }
  bool writeVolume(std::uint32_t v) override {
    if (max_ <= min_ || v > 65535) return false;
    // Rounds to the nearest step, so a value may not read back unchanged: in a range of 0 to 87,
    // 32768 becomes step 44, which reads as 33144.
    const long raw = min_ + static_cast<long>(std::lround(double(v) * double(max_ - min_) / 65535.0));
    return snd_mixer_selem_set_playback_volume_all(elem_, raw) >= 0;
  }
  bool readMute(bool* on) override {
    // ALSA's switch is 1 for sounding and 0 for muted, the reverse of `on`.
    int sw = 1;
    if (snd_mixer_selem_get_playback_switch(elem_, SND_MIXER_SCHN_FRONT_LEFT, &sw) < 0) return false;
    *on = sw == 0;
    return true;
  }
  bool writeMute(bool on) override { return snd_mixer_selem_set_playback_switch_all(elem_, on ? 0 : 1) >= 0; }

private:
  snd_mixer_t* mixer_;
  snd_mixer_elem_t* elem_;
  long min_ = 0, max_ = 0;
};

// ALSA prints its own complaints about a missing card to standard error.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

std::unique_ptr<MixerDevice> OpenAlsaMixer() {
  snd_lib_error_set_handler(quietAlsa);
  snd_mixer_t* m = nullptr;
  if (snd_mixer_open(&m, 0) < 0) return nullptr;
  if (snd_mixer_attach(m, "default") < 0 || snd_mixer_selem_register(m, nullptr, nullptr) < 0 ||
      snd_mixer_load(m) < 0) {
    snd_mixer_close(m);
    return nullptr;
  }
  // "Master" is tried only when "PCM" is missing or has no playback volume. A control with an
  // empty range ends the search, since the mixer goes with its device.
  for (const char* name : {"PCM", "Master"}) {
    snd_mixer_selem_id_t* id;
    snd_mixer_selem_id_alloca(&id);
    snd_mixer_selem_id_set_index(id, 0);
    snd_mixer_selem_id_set_name(id, name);
    snd_mixer_elem_t* e = snd_mixer_find_selem(m, id);
    if (e && snd_mixer_selem_has_playback_volume(e)) {
      auto dev = std::make_unique<AlsaMixer>(m, e);
      if (dev->hasVolume()) return dev;
      return nullptr;  // the device closes the mixer
    }
  }
  snd_mixer_close(m);
  return nullptr;
}

CMixerVolume::~CMixerVolume() { Close(); }

int CMixerVolume::Open(HWND) { return Open(OpenAlsaMixer()); }

int CMixerVolume::Open(std::unique_ptr<MixerDevice> device) {
  // A device already open is closed without restoring its settings.
  Close();
  if (!device || !device->hasVolume()) return -2;
  device_ = std::move(device);
  haveSavedVolume_ = device_->readVolume(&savedVolume_);
  haveSavedMute_ = device_->hasMute() && device_->readMute(&savedMute_);
  return 0;
}

// Gives -99 without a usable device and -1 for a failed read, so callers need only test for a
// negative value.
long CMixerVolume::GetVolume() {
  if (!device_ || !device_->hasVolume()) return -99;
  std::uint32_t v = 0;
  if (!device_->readVolume(&v) || v > 65535) return -1;
  return static_cast<long>(v);
}

void CMixerVolume::SetVolume(std::uint32_t value) {
  if (device_ && value <= 65535) device_->writeVolume(value);
}

void CMixerVolume::SetMute(int on) {
  if (device_ && device_->hasMute()) device_->writeMute(on != 0);
}

void CMixerVolume::Close() {
  device_.reset();
  haveSavedVolume_ = haveSavedMute_ = false;
}

void CMixerVolume::RestoreAndClose() {
  if (device_) {
    if (haveSavedVolume_) device_->writeVolume(savedVolume_);
    if (haveSavedMute_) device_->writeMute(savedMute_);
  }
  Close();
}

long StartVolume(std::uint32_t saved, CMixerVolume& mixer) {
  // A saved value above 65535 counts as none saved, and the mixer's present volume is used.
  if (saved <= 65535) return static_cast<long>(saved);
  const long v = mixer.GetVolume();
  return v >= 0 ? v : -1;
}

bool VolumeAtExit(CMixerVolume& mixer, std::uint32_t* store) {
  const long v = mixer.GetVolume();
  // On failure *store keeps its old value.
  if (v < 0 || v > 65535) return false;
  if (store) *store = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace plyra

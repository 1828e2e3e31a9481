// The engine's level meter and audio-mode rules, and the view's mixer rules
// over a fake mixer.
#include <gtest/gtest.h>

#include <vector>

#include "plyra/level_meter.h"
#include "plyra/mixer_volume.h"
#include "plyra/play_engine.h"

namespace {

std::vector<char> block(int peak, int samples = 160) {
  std::vector<char> b(static_cast<std::size_t>(samples) * 2, 0);
  const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(peak));
  b[20] = static_cast<char>(v & 0xFF);
  b[21] = static_cast<char>(v >> 8);
  return b;
}

}  // namespace

TEST(LevelMeter, PeaksAndTheFall) {
  // the level of a block, and what a meter at 0 shows for it
  struct Case {
    int peak, level, shown;
  } cases[] = {{32767, 199, 199}, {-32768, 200, 200}, {16384, 139, 139}, {3276, 0, 0}, {3277, 0, 0}, {0, -703, -5}};
  for (const Case& c : cases) {
    plyra::LevelMeter m;
    m.reset(0);
    const auto b = block(c.peak);
    EXPECT_EQ(m.update(b.data(), static_cast<int>(b.size()), 1000), c.shown) << c.peak;
    EXPECT_EQ(m.levelHold(), c.level) << c.peak;
  }
  // After a loud block the shown level falls by 5 per silent block; the
  // hold keeps the peak.
  plyra::LevelMeter m;
  m.reset(-100);
  const auto loud = block(32767), quiet = block(0);
  EXPECT_EQ(m.update(loud.data(), static_cast<int>(loud.size()), 5000), 199);
  EXPECT_EQ(m.levelHold(), 199);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(m.update(quiet.data(), static_cast<int>(quiet.size()), 5000 + i), 199 - 5 * i);
  EXPECT_EQ(m.levelHold(), 199);
  // an empty block counts as silence
  plyra::LevelMeter e;
  e.reset(0);
  e.setShown(-700);
  EXPECT_EQ(e.update(nullptr, 0, 0), -703);
}

TEST(PlayEngine, AudioModesItCanPlay) {
  auto hdr = [](unsigned version, unsigned rateIndex, unsigned chMode) {
    return static_cast<int>(0xFFE00000u | (version << 19) | (1u << 17) | (9u << 12) | (rateIndex << 10) |
                            (chMode << 6));
  };
  struct Case {
    int mode;
    int result, rate, channels;
  } cases[] = {
      {hdr(3, 0, 1), 1, 44100, 2}, {hdr(3, 1, 3), 1, 48000, 1}, {hdr(3, 2, 1), 1, 32000, 2},
      {hdr(2, 0, 3), 1, 22050, 1}, {hdr(2, 1, 1), 1, 24000, 2}, {hdr(2, 2, 3), 1, 16000, 1},
      {hdr(3, 0, 0), 0, 0, 0},     {hdr(3, 0, 2), 0, 0, 0},     {hdr(3, 3, 1), 0, 0, 0},
      {hdr(0, 0, 1), 0, 0, 0},     {hdr(1, 0, 1), 0, 0, 0},     {plyra::kAudioUnknown, 0, 0, 0},
  };
  for (const Case& c : cases) {
    plyra::CPlayEngine e;
    EXPECT_EQ(e.SelectQcelpObject(c.mode), c.result) << std::hex << c.mode;
    if (c.result) {
      EXPECT_EQ(e.mp3SampleRate(), c.rate);
      EXPECT_EQ(e.mp3Channels(), c.channels);
    }
  }
  plyra::CPlayEngine e;
  for (int mode : {0, 1, 2, 3, -1}) EXPECT_EQ(e.SelectQcelpObject(mode), 1) << mode;
}

namespace {

struct FakeState {
  std::uint32_t volume = 40000;
  bool mute = false;
  bool readFails = false;
  int writes = 0;
};

class FakeMixer : public plyra::MixerDevice {
public:
  explicit FakeMixer(FakeState* s) : s_(s) {}
  bool hasVolume() const override { return true; }
  bool hasMute() const override { return true; }
  bool readVolume(std::uint32_t* v) override {
    if (s_->readFails) return false;
    *v = s_->volume;
    return true;
  }
  bool writeVolume(std::uint32_t v) override {
    s_->volume = v;
    ++s_->writes;
    return true;
  }
  bool readMute(bool* on) override {
    *on = s_->mute;
    return true;
  }
  bool writeMute(bool on) override {
    s_->mute = on;
    return true;
  }

private:
  FakeState* s_;
};

}  // namespace

TEST(Mixer, TheViewsRules) {
  FakeState st;
  plyra::CMixerVolume mixer;
  ASSERT_EQ(mixer.Open(std::make_unique<FakeMixer>(&st)), 0);
  // first start: no saved volume, the current one is kept
  EXPECT_EQ(plyra::StartVolume(plyra::kKeepVolume, mixer), 40000);
  EXPECT_EQ(plyra::StartVolume(1234, mixer), 1234);
  // a saved value that is no volume keeps the current one too
  EXPECT_EQ(plyra::StartVolume(0xFFFFFFFFu, mixer), 40000);
  mixer.SetVolume(plyra::SliderToVolume(255));
  EXPECT_EQ(st.volume, 65280u);
  EXPECT_EQ(plyra::VolumeToSlider(mixer.GetVolume()), 255);
  mixer.SetVolume(70000);  // out of range: nothing written
  EXPECT_EQ(st.volume, 65280u);
  mixer.SetMute(1);
  EXPECT_TRUE(st.mute);
  std::uint32_t stored = 77;
  EXPECT_TRUE(plyra::VolumeAtExit(mixer, &stored));
  EXPECT_EQ(stored, 65280u);
  st.readFails = true;
  stored = 77;
  EXPECT_EQ(mixer.GetVolume(), -1);
  EXPECT_FALSE(plyra::VolumeAtExit(mixer, &stored));
  EXPECT_EQ(stored, 77u);
  // restore writes back what Open found
  st.readFails = false;
  mixer.RestoreAndClose();
  EXPECT_EQ(st.volume, 40000u);
  EXPECT_FALSE(st.mute);
  EXPECT_EQ(mixer.GetVolume(), -99);
}

TEST(Mixer, NoDeviceIsAnOpenError) {
  plyra::CMixerVolume mixer;
  EXPECT_EQ(mixer.Open(nullptr), -2);
  EXPECT_EQ(mixer.GetVolume(), -99);
  mixer.SetVolume(100);  // no effect, no crash
  mixer.SetMute(1);
  // this machine has no sound card
  if (!plyra::OpenAlsaMixer()) {
    EXPECT_EQ(mixer.Open(HWND{}), -2);
  }
}

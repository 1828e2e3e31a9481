// The player's output volume: the device plays a scaled copy of each block
// (silence while muted) and hands back the caller's block with its samples
// as they were; the mixer interface reads and sets the same volume.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <plyra/mixer_volume.h>
#include <plyra/output_volume.h>
#include <tonmere/wave_device.h>

namespace {

using namespace plyra;

// Output devices that keep what they were given to play and finish blocks
// when told.
struct Played {
  // The test owns this record and the devices only point to it. blocks holds copies of the
  // samples, while pending holds the headers written and not yet handed back.
  std::vector<std::vector<std::int16_t>> blocks;
  std::vector<WAVEHDR*> pending;
  tonmere::BlockDone done;
};

// write only records, so no block is finished until reset hands back everything pending in the
// order it was written.
class RecordingOut : public tonmere::WaveOutDevice {
public:
  explicit RecordingOut(Played* p) : p_(p) {}
  bool write(WAVEHDR* b) override {
    std::vector<std::int16_t> s(b->dwBufferLength / 2);
    std::memcpy(s.data(), b->lpData, s.size() * 2);
    p_->blocks.push_back(s);
    p_->pending.push_back(b);
    return true;
  }
  bool pause() override { return true; }
  bool restart() override { return true; }
  bool reset() override {
    // The list is taken out first, so a done callback that writes a new block cannot disturb the
    // loop.
    auto pending = std::move(p_->pending);
    p_->pending.clear();
    for (WAVEHDR* b : pending) {
      // Set before the callback, since the receiver may look at the flag at once.
      b->dwFlags |= WHDR_DONE;
      p_->done(b);
    }
    return true;
  }
  std::string lastError() const override { return {}; }

private:
  Played* p_;
};

class RecordingSystem : public tonmere::WaveSystem {
public:
  explicit RecordingSystem(Played* p) : p_(p) {}
  int outDeviceCount() override { return 1; }
  bool outFormats(int, DWORD* f, std::string*) override { return *f = 0xFFF, true; }
  std::unique_ptr<tonmere::WaveOutDevice> openOut(int, const WAVEFORMATEX&, tonmere::BlockDone done,
                                                  std::string*) override {
    // This is the callback of the volume layer, not the test's own, so finished blocks pass back
    // through that layer.
    p_->done = std::move(done);
    return std::make_unique<RecordingOut>(p_);
  }
  int inDeviceCount() override { return 0; }
  bool inFormats(int, DWORD*, std::string*) override { return false; }
  std::unique_ptr<tonmere::WaveInDevice> openIn(int, const WAVEFORMATEX&, tonmere::BlockDone, std::string*) override {
    return nullptr;
  }

private:
  Played* p_;
};

TEST(OutputVolume, PlaysAScaledCopyAndHandsTheBlockBackAsItWas) {
  Played played;
  auto volume = std::make_shared<OutputVolume>();
  auto system = VolumeWaveSystem(std::make_shared<RecordingSystem>(&played), volume);
  std::vector<WAVEHDR*> back;
  std::string error;
  auto out = system->openOut(
      tonmere::WaveSystem::kMapper, WAVEFORMATEX{}, [&](WAVEHDR* b) { back.push_back(b); }, &error);
  ASSERT_NE(out, nullptr);

  // Both ends of the 16-bit range are included, and 1 shows what happens to a half.
  std::vector<std::int16_t> samples = {32767, -32768, 1000, -1000, 0, 1};
  auto send = [&](WAVEHDR& h) {
    // All headers share one sample buffer, so scaling in place would spoil the later cases as well
    // as the final comparison.
    h.lpData = reinterpret_cast<char*>(samples.data());
    h.dwBufferLength = static_cast<DWORD>(samples.size() * 2);
    ASSERT_TRUE(out->write(&h));
  };
  // 32768 is about half of full volume: 32767 becomes 16383 and 1 becomes 0, so fractions are
  // dropped. 65535 must leave the samples exactly as they are.
  struct Case {
    std::uint32_t volume;
    bool muted;
    std::vector<std::int16_t> expected;
  } cases[] = {
      {65535, false, {32767, -32768, 1000, -1000, 0, 1}},
      {32768, false, {16383, -16384, 500, -500, 0, 0}},
      {0, false, {0, 0, 0, 0, 0, 0}},
      {65535, true, {0, 0, 0, 0, 0, 0}},
  };
  // Sized once and never grown, because the addresses of the headers are compared after the reset.
  std::vector<WAVEHDR> headers(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    volume->setVolume(cases[i].volume);
    volume->setMuted(cases[i].muted);
    send(headers[i]);
    EXPECT_EQ(played.blocks.back(), cases[i].expected) << i;
  }
  ASSERT_TRUE(out->reset());
  // Must hold before the loop below, which uses each returned block's position to find its header.
  ASSERT_EQ(back.size(), std::size(cases));
  for (size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i], &headers[i]) << "the caller's own block comes back, in order";
    EXPECT_TRUE(back[i]->dwFlags & WHDR_DONE);
  }
  EXPECT_EQ(samples, (std::vector<std::int16_t>{32767, -32768, 1000, -1000, 0, 1})) << "the movie's samples are kept";
}

// The mixer and the test share one OutputVolume, so a change made through the mixer shows at once
// in the object. A new volume starts at 65535, slider position 128 gives 32768, and kKeepVolume
// returns the mixer's present value.
TEST(OutputVolume, TheMixerSetsIt) {
  auto volume = std::make_shared<OutputVolume>();
  CMixerVolume mixer;
  ASSERT_EQ(mixer.Open(OutputMixer(volume)), 0);
  EXPECT_EQ(mixer.GetVolume(), 65535);
  mixer.SetVolume(SliderToVolume(128));
  EXPECT_EQ(volume->volume(), 32768u);
  mixer.SetMute(1);
  EXPECT_TRUE(volume->muted());
  mixer.SetMute(0);
  EXPECT_FALSE(volume->muted());
  EXPECT_EQ(StartVolume(kKeepVolume, mixer), 32768);
}

}  // namespace

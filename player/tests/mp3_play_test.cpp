// MP3 movies through the engine: lintel -> GStreamer's MP3 parser and
// decoder -> sonatap -> the wave output (SDL's dummy driver).
#include <gtest/gtest.h>

#include "play_check.h"
#include "plyra/movie_info.h"
#include "plyra/mp3_codec.h"
#include "plyra/texts.h"
#include "platform/codepage.h"
#include "tonmere/audio_io.h"

using namespace plyratest;

namespace {
bwtest::TempDir& dir() {
  static bwtest::TempDir d;
  return d;
}
}  // namespace

// The cases mix MPEG-1 and MPEG-2 rates, mono and stereo, and one movie without pictures. ffmpeg's
// decode of the same movie gives the expected amount of sound.
TEST(Mp3Play, EveryRatePlaysToTheEndOnItsOwnClock) {
  struct Case {
    int rate, channels, kbps;
    bool video;
  } cases[] = {{44100, 2, 128, true}, {22050, 1, 64, true}, {16000, 1, 32, false}, {48000, 2, 128, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch");
    const Mp3Stream a = makeMp3(dir().path(), c.rate, c.channels, c.kbps, 1.5);
    MovieRecipe recipe;
    recipe.seconds = 1.5;
    recipe.video = c.video;
    // The recipe holds only a pointer, so the stream must live until makeMovie has returned.
    recipe.mp3 = &a;
    const Movie m = makeMovie(dir().path(), "mp3-" + std::to_string(c.rate) + ".qvz", recipe);
    const PlayResult r = playToEnd(m.path);
    ASSERT_TRUE(r.played) << r.error;
    EXPECT_TRUE(r.ended);
    if (c.video) {
      EXPECT_EQ(r.pictures, static_cast<int>(m.video.samples.size()));
    }
    const Bytes ref = ffmpegAudio(m.path);
    // every frame played, also when the whole sound fitted into the first refills
    EXPECT_EQ(r.pcm.size(), ref.size());
    EXPECT_EQ(r.pcm.size() % (2 * c.channels), 0u);
    // Bytes become sample frames, then milliseconds: 264600 bytes of 44100 Hz stereo are 66150
    // frames, or 1500 ms. The clock has to follow the stream's true rate, not the one
    // AnnouncedMp3Rate gives.
    const std::uint64_t playedMs = r.pcm.size() / (2 * c.channels) * 1000 / c.rate;
    EXPECT_NEAR(static_cast<double>(r.clockMs), static_cast<double>(playedMs), 1.0);
    EXPECT_GT(r.soundBlocks, 0);
  }
}

TEST(Mp3Play, StereoHeaderIsRefusedAndNothingPlays) {
  const Mp3Stream a = makeMp3(dir().path(), 44100, 2, 128, 0.5, "-joint_stereo 0");
  // Bits 6 and 7 are the channel mode and 0 is plain stereo; without it the test would prove
  // nothing.
  ASSERT_EQ((a.header >> 6) & 3, 0u) << "ffmpeg wrote joint stereo";
  MovieRecipe recipe;
  recipe.seconds = 0.5;
  recipe.mp3 = &a;
  const Movie m = makeMovie(dir().path(), "stereo.qvz", recipe);
  const PlayResult r = playToEnd(m.path);
  // The refusal comes when playing starts, so loading must still succeed.
  ASSERT_TRUE(r.loaded) << r.error;
  EXPECT_FALSE(r.played);
  EXPECT_NE(r.error.find(vy::cp932ToUtf8(plyra::AudioModeRefused())), std::string::npos) << r.error;
}

// Each rate maps to 11025, 22050 or 44100: the next one up, except that 48000 comes down to 44100.
TEST(Mp3Play, AnnouncedRates) {
  EXPECT_EQ(plyra::AnnouncedMp3Rate(8000), 11025);
  EXPECT_EQ(plyra::AnnouncedMp3Rate(11025), 11025);
  EXPECT_EQ(plyra::AnnouncedMp3Rate(16000), 22050);
  EXPECT_EQ(plyra::AnnouncedMp3Rate(22050), 22050);
  EXPECT_EQ(plyra::AnnouncedMp3Rate(24000), 44100);
  EXPECT_EQ(plyra::AnnouncedMp3Rate(48000), 44100);
}

TEST(Mp3Play, StopWhileTheQueueCannotDrainEndsTheCallback) {
  const Mp3Stream a = makeMp3(dir().path(), 44100, 2, 128, 2.0);
  MovieRecipe recipe;
  recipe.seconds = 2.0;
  recipe.video = false;
  recipe.mp3 = &a;
  const Movie m = makeMovie(dir().path(), "stop-mp3.qvz", recipe);
  plyra::HeadlessPlayer p;
  std::string err;
  ASSERT_TRUE(p.Load(m.path, &err)) << err;
  ASSERT_TRUE(p.Play(&err)) << err;
  TAudioIO* io = p.engine().audioIO();
  // Waits until blocks are queued, so the sound callback is known to be running before the pause.
  ASSERT_TRUE(p.owner().pumpUntil([&] { return io->GetWaveOutCount() >= 10; }, 10000));
  // paused, nothing plays: the callback waits for room once the queue is full
  p.Pause();
  io->SetWOutCountMax(io->GetWaveOutCount());
  // The condition is never true, so this just runs the message loop for the given time and lets
  // the callback reach its wait.
  p.owner().pumpUntil([] { return false; }, 300);
  p.Stop();
  // Stop has to release the waiting callback before the codec can go; otherwise it would hang
  // here.
  EXPECT_EQ(p.engine().audioCodec(), nullptr);
  EXPECT_FALSE(io->GetWaveOutEnable());
}

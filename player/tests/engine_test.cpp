// The engine with the real reader, decoder, QCELP coder and wave output
// (SDL's dummy driver) over movies our writer makes.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <boxwell/mp4_read.h>
#include <platform/tempfile.h>
#include <platform/msgbox.h>
#include <tonmere/audio_io.h>
#include <tonmere/wave_device.h>

#include "play_check.h"

using namespace plyratest;

namespace {

// Keeps one temporary folder for the whole suite, created before the first test. Since the tests
// share it, each movie needs a file name of its own.
class Engine : public ::testing::Test {
protected:
  static void SetUpTestSuite() { dir_ = new bwtest::TempDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static bwtest::TempDir* dir_;
};
bwtest::TempDir* Engine::dir_ = nullptr;

// One picture at 15 per second.
constexpr std::uint64_t kPictureMs = 67;

}  // namespace

TEST_F(Engine, QcelpAndVideoOnlyMoviesPlayToTheEnd) {
  struct Case {
    const char* name;
    // Handed on as the recipe's qcelpMode; a value below 0 makes the checks further down expect no
    // sound.
    int qcelp;
    double seconds;
    bool video;
  } cases[] = {{"full.qvz", 1, 2.0, true},
               {"half-variable.qvz", 2, 1.5, true},
               {"video-only.qvz", -1, 1.5, true},
               // all its sound goes into the first refill
               {"short-sound-only.qvz", 0, 0.4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MovieRecipe recipe;
    recipe.seconds = c.seconds;
    recipe.qcelpMode = c.qcelp;
    recipe.video = c.video;
    const Movie m = makeMovie(dir_->path(), c.name, recipe);
    const PlayResult r = playToEnd(m.path);
    ASSERT_TRUE(r.played) << r.error;
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.pictures, static_cast<int>(m.video.samples.size()));
    if (c.qcelp < 0) {
      // no sound: no clock steps, the pictures follow the wall clock
      EXPECT_EQ(r.soundBlocks, 0);
      EXPECT_EQ(r.clockMs, 0u);
      // With 20 samples the last picture is due at 19 * 67 = 1273 ms, and anything from 1139 ms
      // passes. The allowance is added on the left, so no unsigned subtraction can wrap.
      EXPECT_GE(r.lastPictureMs + 2 * kPictureMs, (m.video.samples.size() - 1) * kPictureMs);
      continue;
    }
    const Bytes ref = ffmpegAudio(m.path);
    EXPECT_EQ(r.pcm.size(), ref.size());
    EXPECT_TRUE(r.pcm == ref) << "played PCM differs from ffmpeg's decode";
    // Two bytes a sample at 8000 samples a second: 32000 bytes are 16000 samples, or 2000 ms.
    const std::uint64_t soundMs = ref.size() / 2 * 1000 / 8000;
    EXPECT_NEAR(static_cast<double>(r.clockMs), static_cast<double>(soundMs), kPictureMs);
    // A block is 320 bytes, which is 160 samples or 20 ms, so 32000 bytes make 100 blocks.
    EXPECT_EQ(r.soundBlocks, static_cast<int>(ref.size() / 320));
  }
}

TEST_F(Engine, VideoSampleLargerThanTheTransferBufferPlays) {
  MovieRecipe recipe;
  recipe.seconds = 0.6;
  recipe.width = 352;
  recipe.height = 288;
  // Noise leaves the encoder little to compress, and -g 1 makes each picture a key frame, so no
  // sample shrinks by leaning on the one before it.
  recipe.videoExtra = "-threads 1 -q:v 1 -g 1 -vf noise=alls=20:allf=t";
  recipe.qcelpMode = 1;
  recipe.framesPerChunk = 5;  // the writer's chunk slots hold the pictures of one sound chunk
  const Movie m = makeMovie(dir_->path(), "big.qvz", recipe);
  std::size_t biggest = 0;
  for (const auto& s : m.video.samples) biggest = std::max(biggest, s.size());
  // Checks the movie rather than the player: without a sample over 65536 bytes, the playback below
  // would not reach the case under test.
  ASSERT_GT(biggest, 65536u);
  const PlayResult r = playToEnd(m.path);
  ASSERT_TRUE(r.played) << r.error;
  EXPECT_TRUE(r.ended);
  // Every picture is large: the video went on past the first to the last
  // one's time.  (A slow build may drop a picture that comes too late for
  // the sound clock, as on any late display, so the count is not asked.)
  EXPECT_GT(r.pictures, 1);
  EXPECT_GE(r.lastPictureMs + 2 * kPictureMs, (m.video.samples.size() - 1) * kPictureMs);
}

TEST_F(Engine, StopWithBlocksQueuedHandlesNoNoticeAfterwards) {
  MovieRecipe recipe;
  recipe.seconds = 3.0;
  recipe.qcelpMode = 1;
  const Movie m = makeMovie(dir_->path(), "stop.qvz", recipe);
  plyra::HeadlessPlayer p;
  std::string err;
  ASSERT_TRUE(p.Load(m.path, &err)) << err;
  ASSERT_TRUE(p.Play(&err)) << err;
  // Waits on a count instead of a fixed time, so the stop comes after sound has been going out, on
  // slow machines too.
  ASSERT_TRUE(p.owner().pumpUntil([&] { return p.engine().audioIO()->GetWaveOutCount() >= 20; }, 10000));
  p.Stop();
  EXPECT_FALSE(p.engine().running());
  // A stop has to let go of the decoder, the codec and the reader; the second Play below must get
  // them again without another Load.
  EXPECT_EQ(p.engine().decoder(), nullptr);
  EXPECT_EQ(p.engine().audioCodec(), nullptr);
  EXPECT_EQ(p.engine().reader(), nullptr);
  // The condition never holds, so this pumps for the full 300 ms and gives late notices the time
  // to turn up before the zero checks.
  p.owner().pumpUntil([] { return false; }, 300);
  EXPECT_EQ(p.handledAfterStop(), 0);
  EXPECT_EQ(p.owner().pending(), 0);
  // the engine plays again after a stop
  ASSERT_TRUE(p.Play(&err)) << err;
  EXPECT_TRUE(p.owner().pumpUntil([&] { return p.sink().count() > 2; }, 10000));
  p.Stop();
}

TEST_F(Engine, PauseHoldsTheClockAndResumeGoesOn) {
  MovieRecipe recipe;
  recipe.seconds = 1.5;
  recipe.qcelpMode = 0;
  const Movie m = makeMovie(dir_->path(), "pause.qvz", recipe);
  plyra::HeadlessPlayer p;
  std::string err;
  ASSERT_TRUE(p.Load(m.path, &err)) << err;
  ASSERT_TRUE(p.Play(&err)) << err;
  // Pausing at 300 ms of a 1500 ms movie leaves plenty to play after the resume.
  ASSERT_TRUE(p.owner().pumpUntil([&] { return p.engine().clockMs() >= 300; }, 10000));
  p.Pause();
  p.owner().pumpUntil([] { return false; }, 300);  // blocks already done may still come in
  // Read only after the first wait, since blocks finished around the pause may still move the
  // clock. The second wait then shows that it stands still.
  const auto held = p.engine().clockMs();
  p.owner().pumpUntil([] { return false; }, 300);
  EXPECT_EQ(p.engine().clockMs(), held);
  // The same call resumes: Pause is a toggle.
  p.Pause();
  EXPECT_TRUE(p.Run(0, 15000));
  p.Stop();
}

namespace {
// A machine without any wave device.
class NoWaveDevices : public tonmere::WaveSystem {
public:
  int outDeviceCount() override { return 0; }
  bool outFormats(int, DWORD*, std::string* e) override {
    *e = "no device";
    return false;
  }
  // The test below searches the message box for this very text, so the two must change together.
  std::unique_ptr<tonmere::WaveOutDevice> openOut(int, const WAVEFORMATEX&, tonmere::BlockDone,
                                                  std::string* e) override {
    *e = "no wave output device";
    return nullptr;
  }
  int inDeviceCount() override { return 0; }
  bool inFormats(int, DWORD*, std::string* e) override {
    *e = "no device";
    return false;
  }
  std::unique_ptr<tonmere::WaveInDevice> openIn(int, const WAVEFORMATEX&, tonmere::BlockDone, std::string* e) override {
    *e = "no wave input device";
    return nullptr;
  }
};
}  // namespace

TEST_F(Engine, WithoutAWaveDeviceThePicturesStillPlayToTheEnd) {
  MovieRecipe recipe;
  recipe.seconds = 1.0;
  recipe.qcelpMode = 1;
  const Movie m = makeMovie(dir_->path(), "no-device.qvz", recipe);
  plyra::HeadlessPlayer p(std::make_shared<NoWaveDevices>());
  int pictures = 0, sounds = 0;
  p.SetEventSink([&](const plyra::PlayEvent& e) {
    // Each comparison adds 1 or 0, so the two counters sort the events by kind.
    pictures += e.kind == plyra::PlayEvent::Picture;
    sounds += e.kind == plyra::PlayEvent::Sound;
  });
  std::string err;
  ASSERT_TRUE(p.Load(m.path, &err)) << err;
  ASSERT_TRUE(p.Play(&err)) << err;
  EXPECT_TRUE(p.Run(0, 15000));
  p.Stop();
  // The movie has a sound track, yet no sound event may come, and the missing device must not cost
  // a single picture.
  EXPECT_EQ(pictures, static_cast<int>(m.video.samples.size()));
  EXPECT_EQ(sounds, 0);
  EXPECT_NE(vy::lastPrintedMessageBox().find("no wave output device"), std::string::npos);
}

namespace {
// Records the calls the player makes.
class RecordingRenderer : public plyra::CaptionRenderer {
public:
  // Left out of the record, so the exact call list compared below does not depend on these two.
  void SetTextForm(const plyra::TEXTFORM*, const char*) override {}
  void LoadImageFont(const char*, bool) override {}
  void SetCUML(const char* m) override {
    std::lock_guard<std::mutex> g(m_);
    // A null pointer gets a visible text, because building a std::string from null is undefined.
    markup = m ? m : "(null)";
    calls.push_back("SetCUML");
  }
  void Play() override { note("Play"); }
  void SetSyncPoint(std::uint32_t ms, bool restart) override {
    // Only the restart goes into the call list. The ordinary sync points are counted instead, as
    // their number varies with timing and would make an exact comparison impossible.
    if (restart) {
      note("SetSyncPoint(restart)");
      return;
    }
    // Stores the new time and fetches the previous one in a single step. Equal times are accepted;
    // 400 followed by 380 sets the flag, and it stays set.
    const std::uint32_t last = lastSync.exchange(ms);
    if (ms < last) backwards = true;
    ++syncs;
  }
  void OnPaint() override { ++paints; }
  void Pause() override { note("Pause"); }
  void Stop() override { note("Stop"); }
  std::string ShownText() const override { return {}; }

  std::vector<std::string> calls;
  std::string markup;
  // These are changed without taking m_, so they have to be atomic.
  std::atomic<int> syncs{0}, paints{0};
  std::atomic<std::uint32_t> lastSync{0};
  std::atomic<bool> backwards{false};

private:
  void note(const char* c) {
    std::lock_guard<std::mutex> g(m_);
    calls.push_back(c);
  }
  std::mutex m_;
};
}  // namespace

TEST_F(Engine, CaptionRendererGetsTheMarkupAndTheClock) {
  MovieRecipe recipe;
  recipe.seconds = 1.0;
  recipe.qcelpMode = 1;
  recipe.caption = "<cuml>caption</cuml>";
  const Movie m = makeMovie(dir_->path(), "captions.qvz", recipe);
  RecordingRenderer rr;
  {
    // The inner scope destroys the player before the checks, which read calls and markup without
    // the lock. The renderer is declared outside because the player is given its address and must
    // not outlive it.
    plyra::HeadlessPlayer p;
    p.SetRenderer(&rr);
    std::string err;
    ASSERT_TRUE(p.Load(m.path, &err)) << err;
    ASSERT_TRUE(p.Play(&err)) << err;
    EXPECT_TRUE(p.Run(0, 15000));
    p.Stop();
  }
  EXPECT_EQ(rr.markup, "<cuml>caption</cuml>");
  const std::vector<std::string> want = {"SetCUML", "Play", "SetSyncPoint(restart)", "Pause", "Stop"};
  EXPECT_EQ(rr.calls, want);  // the end pauses, then the stop
  // Loose lower bounds, since the exact numbers depend on how fast the machine runs.
  EXPECT_GT(rr.syncs.load(), 10);
  EXPECT_GT(rr.paints.load(), 3);
  EXPECT_FALSE(rr.backwards.load());
}

TEST_F(Engine, ClosingWhilePlayingDiscardsTheQueuedNotices) {
  MovieRecipe recipe;
  recipe.seconds = 2.0;
  recipe.qcelpMode = 1;
  const Movie m = makeMovie(dir_->path(), "close.qvz", recipe);
  // Closes at three moments, right after Play and after 200 and 600 ms, all well inside the 2
  // second movie.
  for (int wait : {0, 200, 600}) {
    plyra::HeadlessPlayer p;
    std::string err;
    ASSERT_TRUE(p.Load(m.path, &err)) << err;
    ASSERT_TRUE(p.Play(&err)) << err;
    p.owner().pumpUntil([] { return false; }, static_cast<DWORD>(wait));
    // the player goes away as the view does: the engine closes with
    // notices still queued, and none of them is handled
    p.engine().Close();
    EXPECT_EQ(p.owner().pending(), 0) << wait;
    // Pumping once more proves that nothing is delivered late, beyond the queue merely reporting
    // itself empty.
    EXPECT_EQ(p.owner().pump(), 0) << wait;
    EXPECT_EQ(p.engine().audioIO(), nullptr);
  }
}

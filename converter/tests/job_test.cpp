// The conversion job with the real encoder, QCELP coder and movie writer,
// fed by a synthetic media source, through the dialog logic.
#include <gtest/gtest.h>

#include "kobalt/headless.h"
#include "movie_check.h"
#include "platform/tempfile.h"
#include "synthetic_source.h"

using namespace kobalt;
using namespace kobalt::test;

namespace {

class JobTest : public ::testing::Test {
protected:
  void SetUp() override { dir = vy::makeTempFolder("kobalt-job-"); }
  void TearDown() override { vy::removeTree(dir); }
  HeadlessResult run(HeadlessOptions::Use use, char size, SyntheticSource::Clip clip,
                     bool noSound = false, int stopAfterMs = 0) {
    HeadlessOptions o;
    o.use = use;
    o.size = size;
    o.quality = 1;
    o.noSound = noSound;
    o.input = dir + "/in.avi";
    std::FILE* f = std::fopen(o.input.c_str(), "wb");
    std::fclose(f);
    o.output = dir + "/out.qvz";
    o.stopAfterMs = stopAfterMs;
    accepted = clip.accepted;
    o.makeSource = [clip](HWND owner, IConvertJob* job) {
      return std::unique_ptr<JobSource>(std::make_unique<SyntheticSource>(owner, job, clip));
    };
    return runHeadless(o);
  }
  std::string dir;
  std::shared_ptr<std::atomic<int>> accepted;
};

TEST_F(JobTest, UsesAndSizesGiveMoviesThatFitAndPlay) {
  struct Case {
    HeadlessOptions::Use use;
    char size;
    int w, h;
    std::uintmax_t maxBytes;
  } cases[] = {
      {HeadlessOptions::kMail, 'S', 96, 80, 100000},
      {HeadlessOptions::kStreaming, 'M', 128, 96, 140000},
      {HeadlessOptions::kDownload, 'L', 176, 144, 240000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    SyntheticSource::Clip clip;
    clip.lengthMs = 4000;
    clip.accepted = std::make_shared<std::atomic<int>>(0);
    const HeadlessResult r = run(c.use, c.size, clip);
    ASSERT_TRUE(r.ok) << r.message;
    const MovieFacts f = examine(r.output);
    expectClean(r.output);
    EXPECT_EQ(f.videoCodec, "mpeg4");
    EXPECT_EQ(f.width, c.w);
    EXPECT_EQ(f.height, c.h);
    EXPECT_EQ(f.audioCodec, "qcelp");
    EXPECT_EQ(f.sampleRate, 8000);
    EXPECT_EQ(f.channels, 1);
    EXPECT_NEAR(f.duration, 4.0, 0.5);
    EXPECT_TRUE(f.firstKey);
    EXPECT_TRUE(f.increasing);
    EXPECT_GE(f.videoPackets, 8);
    // One picture at a time: the encoder takes every picture it is offered,
    // from the first on (one refused at the start would shift the video's
    // times), and every accepted picture became exactly one sample.
    EXPECT_EQ(clip.refused->load(), 0);
    EXPECT_EQ(f.videoPackets, accepted->load());
    EXPECT_LE(f.bytes, c.maxBytes);
  }
}

TEST_F(JobTest, NoSoundAndSoundOnly) {
  SyntheticSource::Clip clip;
  clip.lengthMs = 3000;
  HeadlessResult r = run(HeadlessOptions::kDownload, 'M', clip, true);
  ASSERT_TRUE(r.ok) << r.message;
  MovieFacts f = examine(r.output);
  expectClean(r.output);
  EXPECT_EQ(f.videoCodec, "mpeg4");
  EXPECT_EQ(f.audioCodec, "");

  clip.video = false;
  r = run(HeadlessOptions::kStreaming, 'S', clip, true);  // the no-sound tick is dropped
  ASSERT_TRUE(r.ok) << r.message;
  f = examine(r.output);
  expectClean(r.output);
  EXPECT_EQ(f.videoCodec, "");
  EXPECT_EQ(f.audioCodec, "qcelp");
  EXPECT_NEAR(f.duration, 3.0, 0.3);
}

TEST_F(JobTest, HardPicturesStayOneSampleEach) {
  SyntheticSource::Clip clip;
  clip.lengthMs = 2000;
  clip.noisy = true;
  const HeadlessResult r = run(HeadlessOptions::kDownload, 'L', clip);
  ASSERT_TRUE(r.ok) << r.message;
  const MovieFacts f = examine(r.output);
  expectClean(r.output);
  EXPECT_TRUE(f.firstKey);
  EXPECT_TRUE(f.increasing);
  EXPECT_EQ(f.videoPackets, accepted->load());
}

TEST_F(JobTest, StopEndsWithAPlayableMovie) {
  SyntheticSource::Clip clip;
  clip.lengthMs = 30000;
  clip.frameDelayMs = 20;
  const HeadlessResult r = run(HeadlessOptions::kDownload, 'M', clip, false, 1000);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "ファイル変換を中断しました。");
  const MovieFacts f = examine(r.output);
  expectClean(r.output);
  EXPECT_EQ(f.videoCodec, "mpeg4");
  EXPECT_LT(f.duration, 30.0);
}

}  // namespace

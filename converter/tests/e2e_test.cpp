// Whole conversions: the dialog logic, the job, the real media source,
// encoder, QCELP coder and movie writer, on sources that ffmpeg makes at test
// time and on the shared clips.  Every movie is checked with ffprobe/ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>

#include "kobalt/headless.h"
#include "movie_check.h"
#include "platform/module.h"
#include "platform/tempfile.h"
#include "vytest/media.h"

using namespace kobalt;
using namespace kobalt::test;
namespace fs = std::filesystem;

namespace {

std::string gDir;

std::string make(const std::string& name, const std::string& args) {
  const std::string path = gDir + "/" + name;
  if (!fs::exists(path)) {
    const std::string out = sh("ffmpeg -v error -y " + args + " " + q(path) + " 2>&1");
    EXPECT_EQ(out, "") << name;
  }
  return path;
}

const char* kVideo = "-f lavfi -i testsrc2=size=320x240:rate=30:duration=";
const char* kTone = "-f lavfi -i sine=frequency=300:sample_rate=44100:duration=";

std::string src(const std::string& name, int seconds, const std::string& codecs, bool video = true,
                bool audio = true) {
  std::string args;
  if (video) args += std::string(kVideo) + std::to_string(seconds) + " ";
  if (audio) args += std::string(kTone) + std::to_string(seconds) + " ";
  return make(name, args + codecs);
}

class E2E : public ::testing::Test {
protected:
  static void SetUpTestSuite() { gDir = vy::makeTempFolder("kobalt-e2e-"); }
  static void TearDownTestSuite() { vy::removeTree(gDir); }

  HeadlessResult convert(const std::string& in, HeadlessOptions::Use use, char size,
                         bool noSound = false) {
    HeadlessOptions o;
    o.use = use;
    o.size = size;
    o.quality = 1;
    o.noSound = noSound;
    o.input = in;
    o.output = gDir + "/out-" + std::to_string(++count) + ".qvz";
    return runHeadless(o);
  }
  int count = 0;
};

struct Budget {
  HeadlessOptions::Use use;
  double limitS;
  std::uintmax_t bytes;
};
const Budget kMail{HeadlessOptions::kMail, 20.0, 100000};
const Budget kStream{HeadlessOptions::kStreaming, 30.0, 140000};
const Budget kDown{HeadlessOptions::kDownload, 30.0, 240000};

void expectMovie(const HeadlessResult& r, int w, int h, bool sound, double seconds,
                 const Budget& b) {
  ASSERT_TRUE(r.ok) << r.message;
  expectClean(r.output);
  const MovieFacts f = examine(r.output);
  if (w) {
    EXPECT_EQ(f.videoCodec, "mpeg4");
    EXPECT_EQ(f.width, w);
    EXPECT_EQ(f.height, h);
    EXPECT_TRUE(f.firstKey);
    EXPECT_TRUE(f.increasing);
  } else {
    EXPECT_EQ(f.videoCodec, "");
  }
  if (sound) {
    EXPECT_EQ(f.audioCodec, "qcelp");
    EXPECT_EQ(f.sampleRate, 8000);
    EXPECT_EQ(f.channels, 1);
  } else {
    EXPECT_EQ(f.audioCodec, "");
  }
  EXPECT_LE(f.duration, b.limitS + 0.1);
  EXPECT_NEAR(f.duration, seconds, 0.5);
  EXPECT_LE(f.bytes, b.bytes);
}

TEST_F(E2E, ThreeUsesByThreeSizes) {
  const std::string in = src("clip.avi", 5, "-c:v mpeg4 -q:v 3 -c:a pcm_s16le");
  struct {
    Budget b;
    char size;
    int w, h;
  } cases[] = {
      {kMail, 'S', 96, 80},    {kMail, 'M', 128, 96},    {kStream, 'S', 96, 80},
      {kStream, 'M', 128, 96}, {kStream, 'L', 176, 144}, {kDown, 'S', 96, 80},
      {kDown, 'M', 128, 96},   {kDown, 'L', 176, 144},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.b.use << c.size);
    expectMovie(convert(in, c.b.use, c.size), c.w, c.h, true, 5.0, c.b);
  }
}

TEST_F(E2E, SourceKinds) {
  struct {
    std::string in;
    int w, h;
    bool sound;
  } cases[] = {
      {src("tone.wav", 4, "-c:a pcm_s16le", false, true), 0, 0, true},
      {src("movie.MOV", 4, "-c:v libx264 -pix_fmt yuv420p -c:a aac"), 128, 96, true},
      {src("movie.mpg", 4, "-c:v mpeg2video -q:v 4 -c:a mp2 -f mpeg"), 128, 96, true},
      {src("song.mp3", 4, "-c:a libmp3lame -b:a 64k", false, true), 0, 0, true},
      {src("clip.wmv", 4, "-c:v wmv2 -q:v 4 -c:a wmav2"), 128, 96, true},
      {src("SILENT.AVI", 4, "-c:v mjpeg -q:v 4", true, false), 128, 96, false},
  };
  // Each kind through every use, the sizes taken in turn.
  struct Combo {
    Budget b;
    char size;
    int w, h;
  };
  const Combo combos[] = {{kMail, 'S', 96, 80},  {kStream, 'M', 128, 96},  {kDown, 'L', 176, 144},
                          {kMail, 'M', 128, 96}, {kStream, 'L', 176, 144}, {kDown, 'S', 96, 80}};
  int turn = 0;
  for (const auto& c : cases) {
    for (int u = 0; u < 3; ++u) {
      const Combo& m = combos[(turn + u) % 6];
      SCOPED_TRACE(testing::Message() << c.in << " " << m.b.use << m.size);
      expectMovie(convert(c.in, m.b.use, m.size), c.w ? m.w : 0, c.h ? m.h : 0, c.sound, 4.0, m.b);
    }
    turn += 3;
  }
}

TEST_F(E2E, NoSoundAndTheMailLimit) {
  const std::string in = src("clip.avi", 5, "-c:v mpeg4 -q:v 3 -c:a pcm_s16le");
  expectMovie(convert(in, HeadlessOptions::kDownload, 'L', true), 176, 144, false, 5.0, kDown);
  const std::string longer = src("long.avi", 24, "-c:v mpeg4 -q:v 5 -c:a pcm_s16le");
  expectMovie(convert(longer, HeadlessOptions::kMail, 'S'), 96, 80, true, 20.0, kMail);
}

TEST_F(E2E, SharedClips) {
  const std::string dir = vytest::MediaDir();
  const std::string foreman = dir + "/foreman_cif_h264.mp4";
  if (!vytest::HasMedia("foreman_cif_h264.mp4"))
    GTEST_SKIP() << vytest::MissingMedia("foreman_cif_h264.mp4");
  struct {
    Budget b;
    char size;
    int w, h;
  } cases[] = {{kMail, 'S', 96, 80},    {kMail, 'M', 128, 96},    {kStream, 'S', 96, 80},
               {kStream, 'M', 128, 96}, {kStream, 'L', 176, 144}, {kDown, 'S', 96, 80},
               {kDown, 'M', 128, 96},   {kDown, 'L', 176, 144}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.b.use << c.size);
    expectMovie(convert(foreman, c.b.use, c.size), c.w, c.h, false, 2.0, c.b);
  }
  // A WebM (VP8 and Vorbis) longer than every limit: cut at each use's limit.
  const std::string webm = dir + "/echo-hereweare.webm";
  if (fs::exists(webm)) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "webm " << c.b.use << c.size);
      expectMovie(convert(webm, c.b.use, c.size), c.w, c.h, true, c.b.limitS, c.b);
    }
  }
}

TEST_F(E2E, WithoutTheSoundGrabberTheUserIsToldTheMovieIsSilent) {
  // A program folder that lacks the sound plug-in.
  const std::string in = src("clip.avi", 5, "-c:v mpeg4 -q:v 3 -c:a pcm_s16le");
  const std::string bin = gDir + "/bare";
  fs::create_directories(bin);
  for (const char* f : {"kobalt-convert", "vy_enc.dat"})
    fs::copy_file(vy::programFolder() + "/" + f, bin + "/" + f,
                  fs::copy_options::overwrite_existing);
  const std::string out = gDir + "/bare.qvz";
  const std::string said = sh(q(bin + "/kobalt-convert") + " --use streaming --size M " + q(in) +
                              " " + q(out) + " 2>&1");
  EXPECT_NE(said.find("音声の符号化を準備できませんでした。音声無しで変換します。"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("ファイル変換が完了しました。"), std::string::npos) << said;
  const MovieFacts f = examine(out);
  EXPECT_EQ(f.videoCodec, "mpeg4");
  EXPECT_EQ(f.audioCodec, "");
  expectClean(out);
}

TEST_F(E2E, TheToolTakesRelativePathsFromTheCurrentFolder) {
  const std::string in = src("clip.avi", 5, "-c:v mpeg4 -q:v 3 -c:a pcm_s16le");
  const std::string here = gDir + "/here";
  fs::create_directories(here + "/sub");
  const std::string tool = vy::programFolder() + "/kobalt-convert";
  for (const std::string out : {"rel.qvz", "sub/rel.qvz", "./sub/../dot.qvz"}) {
    const std::string said = sh("cd " + q(here) + " && " + q(tool) +
                                " --use streaming --size S ../clip.avi " + q(out) + " 2>&1");
    const std::string want = (fs::path(here) / out).lexically_normal().string();
    EXPECT_NE(said.find(want), std::string::npos) << out << ": " << said;
    EXPECT_EQ(examine(want).videoCodec, "mpeg4") << out;
    EXPECT_FALSE(fs::exists(fs::path(gDir) / fs::path(out).filename()))
        << out << " landed beside the source";
  }
}

TEST_F(E2E, ConversionsRunningAtOnceMakeTheSameMovie) {
  // Picture times come from the source, never from how the threads of a busy
  // machine happen to run.
  const std::string in = src("clip.avi", 5, "-c:v mpeg4 -q:v 3 -c:a pcm_s16le");
  const std::string tool = vy::programFolder() + "/kobalt-convert";
  constexpr int kRuns = 6;
  std::string cmd;
  for (int i = 0; i < kRuns; ++i)
    cmd += q(tool) + " --use streaming --size M " + q(in) + " " +
           q(gDir + "/same-" + std::to_string(i) + ".qvz") + " >/dev/null 2>&1 & ";
  sh(cmd + "wait");
  std::string first;
  for (int i = 0; i < kRuns; ++i) {
    const std::string movie = gDir + "/same-" + std::to_string(i) + ".qvz";
    const std::string packets =
        sh("ffprobe -v error -show_entries packet=stream_index,pts,size "
           "-of csv=p=0 " +
           q(movie));
    ASSERT_FALSE(packets.empty()) << movie;
    if (i == 0)
      first = packets;
    else
      EXPECT_EQ(packets, first) << movie;
  }
}

TEST_F(E2E, SparsePicturesConvert) {
  // 30 s of sound under one still picture, under pictures 4 s and 8 s
  // apart, and under two pictures a second with a 20 s gap (6.5 s to 27 s).
  const std::string sound = std::string(kTone) + "30 ";
  const std::string codecs = " -c:v mpeg4 -q:v 3 -c:a pcm_s16le";
  const std::string pictures = "-f lavfi -i testsrc2=size=320x240:";
  const std::string sources[] = {
      make("still.avi", pictures + "rate=1,trim=end_frame=1 " + sound + codecs),
      make("every4.avi", pictures + "rate=1/4:duration=30 " + sound + codecs),
      make("every8.avi", pictures + "rate=1/8:duration=30 " + sound + codecs),
      make("gap.avi", pictures + "rate=2:duration=30 " + sound +
                          "-vf select='lt(t\\,7)+gte(t\\,27)' -fps_mode passthrough" + codecs),
  };
  struct {
    Budget b;
    char size;
    int w, h;
  } cases[] = {{kDown, 'L', 176, 144}, {kStream, 'M', 128, 96}, {kMail, 'S', 96, 80}};
  for (const std::string& in : sources) {
    const std::vector<double> want = pictureTimes(in);
    ASSERT_FALSE(want.empty()) << in;
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << in << " " << c.b.use << c.size);
      const HeadlessResult r = convert(in, c.b.use, c.size);
      expectMovie(r, c.w, c.h, true, c.b.limitS, c.b);
      if (!r.ok) continue;
      // The sound whole, up to the limit, and every picture at its time, to
      // within a tick of the encoder's 1001/30000 s.
      EXPECT_NEAR(streamSeconds(r.output, "a"), c.b.limitS, 0.05);
      EXPECT_NEAR(streamSeconds(r.output, "v"), c.b.limitS, 0.1);
      const std::vector<double> got = pictureTimes(r.output);
      for (double t : want) {
        if (t >= c.b.limitS) continue;
        const bool found = std::any_of(got.begin(), got.end(),
                                       [t](double g) { return std::abs(g - t) <= 1001.0 / 30000; });
        EXPECT_TRUE(found) << "no picture at " << t << " s";
      }
    }
  }
}

TEST_F(E2E, FlatFieldsKeepTheirLevels) {
  // Flat grey pictures in a lossless file: each level comes out of the movie
  // as it went in, to within one level (the mean of the pictures' centres, as
  // ffmpeg decodes them; the first pictures of a movie are coarser).
  const int levels[] = {16, 64, 128, 200, 235};
  struct {
    Budget b;
    char size;
  } cases[] = {{kDown, 'L'}, {kStream, 'M'}, {kMail, 'S'}};
  for (int level : levels) {
    const std::string in =
        make("flat" + std::to_string(level) + ".avi",
             "-f lavfi -i color=c=black:size=320x240:rate=15:duration=3,format=yuv420p,lutyuv=y=" +
                 std::to_string(level) + ":u=128:v=128 " + kTone + "3 -c:v ffv1 -c:a pcm_s16le");
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "Y " << level << " " << c.b.use << c.size);
      const HeadlessResult r = convert(in, c.b.use, c.size);
      ASSERT_TRUE(r.ok) << r.message;
      std::istringstream s(sh("ffmpeg -v error -i " + q(r.output) +
                              " -vf crop=iw/2:ih/2,signalstats,metadata=print:key=lavfi."
                              "signalstats.YAVG:file=- -f null - 2>&1"));
      double sum = 0;
      int pictures = 0;
      for (std::string line; std::getline(s, line);) {
        const auto at = line.find("YAVG=");
        if (at == std::string::npos) continue;
        sum += std::atof(line.c_str() + at + 5);
        ++pictures;
      }
      ASSERT_GT(pictures, 10);
      EXPECT_NEAR(sum / pictures, level, 1.0);
    }
  }
}

// The mean level (dB) of a file's sound as ffmpeg decodes it.
double meanVolume(const std::string& path) {
  const std::string out =
      sh("ffmpeg -hide_banner -nostats -i " + q(path) + " -vn -af volumedetect -f null - 2>&1");
  const auto at = out.find("mean_volume:");
  return at == std::string::npos ? 0.0 : std::atof(out.c_str() + at + 12);
}

TEST_F(E2E, SoundThatNoDecoderTakesIsWarnedOf) {
  // The demuxer hands this sound stream over, but GStreamer has no decoder
  // for FLAC inside AVI: the movie is made without sound, and the user is
  // told so.
  const std::string in = src("sound-flac.avi", 3, "-c:v mpeg4 -q:v 4 -c:a flac");
  const HeadlessResult r = convert(in, HeadlessOptions::kStreaming, 'M');
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_NE(std::find(r.messages.begin(), r.messages.end(),
                      "音声の符号化を準備できませんでした。音声無しで変換します。"),
            r.messages.end());
  EXPECT_EQ(examine(r.output).audioCodec, "");
  expectClean(r.output);
}

TEST_F(E2E, VorbisInsideAviKeepsItsSound) {
  // ffmpeg's Vorbis under its own AVI tag, which GStreamer's demuxer does not
  // know: the movie has the whole sound, at the source's level, and no
  // warning. Mono and stereo, with pictures that GStreamer decodes (MJPEG).
  for (const char* layout : {"-ac 1", "-ac 2 -ar 22050"}) {
    SCOPED_TRACE(layout);
    const std::string in = make(
        std::string("vorbis") + (layout[4] == '1' ? "1" : "2") + ".avi",
        std::string(kVideo) + "3 " + kTone + "3 -c:v mjpeg -q:v 4 " + "-c:a libvorbis " + layout);
    const HeadlessResult r = convert(in, HeadlessOptions::kStreaming, 'M');
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.messages.size(), 1u) << r.message;  // only that the conversion completed
    expectClean(r.output);
    EXPECT_EQ(examine(r.output).audioCodec, "qcelp");
    EXPECT_NEAR(streamSeconds(r.output, "a"), 3.0, 0.1);
    EXPECT_NEAR(streamSeconds(r.output, "v"), 3.0, 0.1);
    EXPECT_NEAR(meanVolume(r.output), meanVolume(in), 2.0);
  }
}

TEST_F(E2E, SoundOrPicturesThatStartLateStayInStep) {
  // 10 s files whose sound, or whose pictures, start 3 s in.
  const std::string lateSound =
      make("late-sound.mkv", std::string(kVideo) + "10 -itsoffset 3 " + kTone +
                                 "7 -map 0:v -map 1:a -c:v mpeg4 -q:v 5 -c:a pcm_s16le");
  const std::string latePictures =
      make("late-pictures.mkv", "-itsoffset 3 " + std::string(kVideo) + "7 " + kTone +
                                    "10 -map 0:v -map 1:a -c:v mpeg4 -q:v 5 -c:a pcm_s16le");
  for (const std::string& in : {lateSound, latePictures}) {
    SCOPED_TRACE(in);
    const HeadlessResult r = convert(in, HeadlessOptions::kDownload, 'M');
    ASSERT_TRUE(r.ok) << r.message;
    expectClean(r.output);
    // Both tracks last the whole 10 s: neither the sound nor the pictures
    // were moved to the start.
    std::istringstream tracks(
        sh("ffprobe -v error -show_entries stream=codec_type,duration -of csv=p=0 " + q(r.output)));
    std::string line;
    int seen = 0;
    while (std::getline(tracks, line)) {
      const auto comma = line.find(',');
      ASSERT_NE(comma, std::string::npos) << line;
      EXPECT_NEAR(std::atof(line.c_str() + comma + 1), 10.0, 0.25) << line;
      ++seen;
    }
    EXPECT_EQ(seen, 2);
  }
  // The late sound is silence until 3 s, the tone after.
  const HeadlessResult r = convert(lateSound, HeadlessOptions::kStreaming, 'S');
  ASSERT_TRUE(r.ok) << r.message;
  auto level = [&](const char* from, const char* length) {
    const std::string out = sh("ffmpeg -hide_banner -nostats -ss " + std::string(from) + " -t " +
                               length + " -i " + q(r.output) + " -af volumedetect -f null - 2>&1");
    const auto at = out.find("max_volume:");
    return at == std::string::npos ? 0.0 : std::atof(out.c_str() + at + 11);
  };
  EXPECT_LT(level("0.2", "2.5"), -50.0);
  EXPECT_GT(level("3.5", "2"), -30.0);
}

}  // namespace

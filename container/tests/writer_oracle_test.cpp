// Every file the writer produces must open cleanly in ffprobe/ffmpeg and give
// back the samples handed in, with the times and key flags of its tables.
#include <gtest/gtest.h>

#include <sstream>

#include "boxwell/mp4_write.h"
#include "test_util.h"

using namespace boxwell;
using namespace bwtest;

namespace {

// The name does double duty: it is the stem of the file written to the temp folder and the suffix
// gtest shows, so it must be unique and hold letters, digits and underscores alone. audioMode goes
// to the writer unchanged and also picks the packets: 0 trims them, 2 and up swaps in variable
// ones, 1 keeps those from avInput.
struct Case {
  const char* name;
  bool audio, video;
  int audioMode;
};

// The coded pictures are made once and shared by the cases. Without the tools video_ stays null,
// which is what the test looks at to skip itself.
class WriterOracle : public ::testing::TestWithParam<Case> {
protected:
  static void SetUpTestSuite() {
    if (!haveTool("ffmpeg") || !haveTool("ffprobe")) return;
    dir_ = new TempDir;
    video_ = new VideoStream(makeVideo(dir_->path(), 128, 96, 15, 3));
  }
  static void TearDownTestSuite() {
    delete video_;
    delete dir_;
    video_ = nullptr;
    dir_ = nullptr;
  }
  static TempDir* dir_;
  static VideoStream* video_;
};
TempDir* WriterOracle::dir_ = nullptr;
VideoStream* WriterOracle::video_ = nullptr;

// The first value of a key wins. With two streams the second codec_name would be lost, so the test
// uses this map for the format tags and sorts the stream lines itself. The cut is at the first
// '=', so a value may contain more of them.
std::map<std::string, std::string> keyValues(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos && !kv.count(line.substr(0, eq))) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

struct Packet {
  long long pts, duration;
  bool key;
};
// A line such as "6000,6000,K__" must yield all three fields. One with N/A for a time fails the
// scan and is dropped, which then shows up as a wrong packet count in the caller. The path is put
// between single quotes, so it must not contain one.
std::vector<Packet> packets(const std::string& file, const char* stream) {
  RunResult r = run(std::string("ffprobe -v error -select_streams ") + stream +
                    " -show_entries packet=pts,duration,flags -of csv=p=0 '" + file + "'");
  std::vector<Packet> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    Packet p{};
    char flags[16] = {};
    if (std::sscanf(line.c_str(), "%lld,%lld,%15s", &p.pts, &p.duration, flags) == 3) {
      p.key = flags[0] == 'K';
      out.push_back(p);
    }
  }
  return out;
}

TEST_P(WriterOracle, FfmpegReadsBackWhatWasWritten) {
  if (!video_) GTEST_SKIP() << "ffmpeg/ffprobe not available";
  const Case c = GetParam();
  MovieInput in = avInput(*video_, 200);  // 4 s of sound after 3 s of pictures
  in.audioMode = c.audioMode;
  if (c.audioMode >= 2) in.audio = qcelpVariablePackets(200);
  // The trimming changes in.audio itself before the write, so the later comparison expects the
  // 17-byte packets and not the ones avInput made.
  if (c.audioMode == 0)
    for (Bytes& p : in.audio) p.resize(17), p[0] = 3;
  if (!c.audio) in.audio.clear();
  if (!c.video) in.video.clear();
  const std::string file = dir_->file(std::string(c.name) + ".qvz");
  ASSERT_EQ(writeMovie(file, in), kWriteOk);

  RunResult probe =
      run("ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,sample_rate"
          ":format_tags=major_brand,compatible_brands -of default=nw=1 '" +
          file + "'");
  EXPECT_EQ(probe.status, 0);
  // With -v error ffprobe prints nothing but errors, so an empty stderr means it had no complaint
  // about the file's structure.
  EXPECT_EQ(probe.err, "");
  const auto kv = keyValues(probe.out);
  EXPECT_EQ(kv.at("TAG:major_brand"), "isom");
  EXPECT_EQ(kv.at("TAG:compatible_brands"), "mp41");
  std::istringstream lines(probe.out);
  std::string line, type;
  std::map<std::string, std::map<std::string, std::string>> streams;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // codec_name arrives before codec_type, so its owner is not known yet. The line
    // codec_name=mpeg4 clears the type and is stored under "pending"; codec_type=video then sets
    // the type and moves the stored pair to "video", and width=128 goes there directly. Without
    // the clearing, the second stream's name would overwrite that of the first.
    if (line.substr(0, eq) == "codec_name") type.clear();
    if (line.substr(0, eq) == "codec_type") type = line.substr(eq + 1);
    streams[type.empty() ? "pending" : type][line.substr(0, eq)] = line.substr(eq + 1);
    if (!type.empty() && streams.count("pending")) {
      for (auto& [k, v] : streams["pending"]) streams[type][k] = v;
      streams.erase("pending");
    }
  }
  // Counted before the lookups below, because operator[] would create a missing entry.
  EXPECT_EQ(streams.count("video"), c.video ? 1u : 0u);
  EXPECT_EQ(streams.count("audio"), c.audio ? 1u : 0u);
  if (c.video) {
    EXPECT_EQ(streams["video"]["codec_name"], "mpeg4");
    EXPECT_EQ(streams["video"]["width"], "128");
    EXPECT_EQ(streams["video"]["height"], "96");
  }
  if (c.audio) {
    EXPECT_EQ(streams["audio"]["codec_name"], "qcelp");
    EXPECT_EQ(streams["audio"]["sample_rate"], "8000");
  }

  if (c.video) {
    RunResult copy = run("ffmpeg -nostdin -v error -i '" + file + "' -map 0:v -c copy -f m4v -");
    EXPECT_EQ(copy.err, "");
    Bytes want = concat(in.video);
    // The copied stream closes with this four-byte code, which is not among the packets handed to
    // the writer.
    want.insert(want.end(), {0, 0, 1, 0xB1});
    EXPECT_TRUE(Bytes(copy.out.begin(), copy.out.end()) == want);
    // times from stts (2000 ticks of 1/30000 s = 6000 at 90 kHz), keys from stss
    const std::vector<Packet> pk = packets(file, "v");
    // An ASSERT, since the loop below indexes in.key by packet number and must not run on a wrong
    // count.
    ASSERT_EQ(pk.size(), in.video.size());
    for (std::size_t i = 0; i < pk.size(); ++i) {
      EXPECT_EQ(pk[i].pts, static_cast<long long>(i) * 6000) << i;
      EXPECT_EQ(pk[i].duration, 6000) << i;
      EXPECT_EQ(pk[i].key, static_cast<bool>(in.key[i])) << i;
    }
  }
  if (c.audio) {
    RunResult copy = run("ffmpeg -nostdin -v error -i '" + file + "' -map 0:a -c copy -f data -");
    EXPECT_EQ(copy.err, "");
    EXPECT_TRUE(Bytes(copy.out.begin(), copy.out.end()) == concat(in.audio));
    const std::vector<Packet> pk = packets(file, "a");
    ASSERT_EQ(pk.size(), in.audio.size());
    // A packet lasts 160 samples, 20 ms at 8000 Hz: packet 3 starts at 480, and 200 packets make
    // the 4 s.
    for (std::size_t i = 0; i < pk.size(); ++i) EXPECT_EQ(pk[i].pts, static_cast<long long>(i) * 160) << i;
    // the sound decodes without complaint
    RunResult dec = run("ffmpeg -nostdin -v error -i '" + file + "' -map 0:a -f null -");
    EXPECT_EQ(dec.err, "");
  }
  if (c.video) {
    // The stream copy above never decodes a picture, so damaged decoder settings would only show
    // here.
    RunResult dec = run("ffmpeg -nostdin -v error -i '" + file + "' -map 0:v -f null -");
    EXPECT_EQ(dec.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(All, WriterOracle,
                         ::testing::Values(Case{"av_14k", true, true, 1}, Case{"av_6k8", true, true, 0},
                                           Case{"av_variable", true, true, 3}, Case{"video_only", false, true, 1},
                                           Case{"audio_only", true, false, 1},
                                           Case{"audio_only_variable", true, false, 2}),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace

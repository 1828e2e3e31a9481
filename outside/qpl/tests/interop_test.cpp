// Streams we code against the independent decoder: ffprobe and ffmpeg read
// our QCP files, the decoded sound matches the input (tone correlation,
// segmental SNR on real speech), and our objects decode exactly as ffmpeg.
#include <gtest/gtest.h>

#include <platform/tempfile.h>

#include <fstream>

#include "qcp_file.h"
#include "test_support.h"
#include "wav_file.h"

using namespace qpltest;

namespace {

class QplInterop : public ::testing::Test {
protected:
  void SetUp() override {
    if (run("ffmpeg -version") != 0 || run("ffprobe -version") != 0) GTEST_SKIP() << "ffmpeg not installed";
    dir_ = vy::makeTempFolder("qpl-interop");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (!dir_.empty()) vy::removeTree(dir_);
  }

  // Codes pcm with an object of `kind` into a QCP file; returns its path.
  std::string encodeToQcp(const Kind& kind, const Pcm& pcm, const std::string& name) {
    IQPLPvCodec* enc = create(kind, QPL_ENCODE);
    EXPECT_NE(enc, nullptr);
    if (!enc) return {};
    qpl::QcpStream s;
    s.variable = kind.variable;
    s.packetSize = kind.packet;
    s.packets = encodeAll(enc, pcm);
    enc->Release();
    const std::string path = dir_ + "/" + name + ".qcp";
    std::string err;
    EXPECT_TRUE(qpl::writeQcpFile(path, s, &err)) << err;
    return path;
  }

  // ffmpeg's decode of a file as samples; fails the test on any message.
  Pcm ffmpegDecode(const std::string& qcp) {
    const std::string raw = qcp + ".raw";
    std::string out;
    EXPECT_EQ(run("ffmpeg -v error -y -i '" + qcp + "' -f s16le '" + raw + "'", &out), 0);
    EXPECT_EQ(out, "") << "ffmpeg said: " << out;
    Pcm pcm;
    EXPECT_TRUE(readRaw(raw, pcm));
    return pcm;
  }

  std::string dir_;
};

}  // namespace

// The encoding tool writes files ffprobe recognises and ffmpeg decodes
// silently, from a 16 kHz recording (resampled by the tool).
TEST_F(QplInterop, ToolFilesAreReadByFfmpeg) {
  const std::string tool = std::string(VY_BIN_DIR) + "/qcelp-encode";
  if (!std::ifstream(tool)) GTEST_SKIP() << "qcelp-encode not built";
  auto clips = speechClips();
  std::string input = dir_ + "/in.wav";
  if (!clips.empty()) {
    input = clips[0];
  } else {
    ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i 'sine=f=700:r=16000:d=2' -c:a pcm_s16le '" + input + "'"), 0);
  }
  for (const char* rate : {"full", "half", "variable"}) {
    SCOPED_TRACE(rate);
    const std::string qcp = dir_ + "/tool-" + rate + ".qcp";
    std::string out;
    ASSERT_EQ(run("'" + tool + "' --rate " + rate + " '" + input + "' '" + qcp + "'", &out), 0) << out;
    ASSERT_EQ(run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of compact=p=0 '" + qcp + "'",
                  &out),
              0);
    EXPECT_EQ(out, "codec_name=qcelp|sample_rate=8000|channels=1\n");
    const Pcm pcm = ffmpegDecode(qcp);
    EXPECT_GT(pcm.size(), 8000u);
  }
  // Usage errors and unreadable input are reported, not crashed on.
  std::string out;
  EXPECT_NE(run("'" + tool + "' --rate quarter '" + input + "' '" + dir_ + "/x.qcp'", &out), 0);
  EXPECT_NE(run("'" + tool + "' --rate full '" + dir_ + "/missing.wav' '" + dir_ + "/x.qcp'", &out), 0);
  EXPECT_NE(out.find("missing.wav"), std::string::npos) << out;
}

TEST_F(QplInterop, ToneSurvivesBothRates) {
  const Pcm in = tone(8000 * 2, 1000, 12000);
  for (const int k : {0, 2}) {
    SCOPED_TRACE(kKinds[k].name);
    const Pcm dec = ffmpegDecode(encodeToQcp(kKinds[k], in, "tone"));
    double corr = 0;
    alignDelay(in, dec, 320, &corr);
    EXPECT_GE(corr, 0.9);
  }
}

TEST_F(QplInterop, SpeechQuality) {
  const auto clips = speechClips();
  if (clips.empty()) GTEST_SKIP() << "pocketsphinx-testdata not installed";
  double total[2] = {}, worst[2] = {100, 100};
  for (const auto& clip : clips) {
    Pcm in;
    ASSERT_TRUE(loadSpeech8k(clip, dir_, in));
    for (const int r : {0, 1}) {
      const Kind& kind = kKinds[r ? 0 : 2];
      const Pcm dec = ffmpegDecode(encodeToQcp(kind, in, "speech"));
      double corr = 0;
      const int delay = alignDelay(in, dec, 320, &corr);
      const double snr = segmentalSnr(in, dec, delay);
      std::printf("%s %s: segmental SNR %.2f dB (delay %d, correlation %.3f)\n",
                  clip.substr(clip.rfind('-') + 1).c_str(), kind.name, snr, delay, corr);
      total[r] += snr;
      worst[r] = std::min(worst[r], snr);
    }
  }
  std::printf("mean segmental SNR: full %.2f dB, half %.2f dB\n", total[0] / clips.size(), total[1] / clips.size());
  EXPECT_GE(worst[0], 5.0);
  EXPECT_GE(worst[1], 3.0);
}

TEST_F(QplInterop, OurDecodingMatchesFfmpeg) {
  Pcm in;
  const auto clips = speechClips();
  if (clips.empty() || !loadSpeech8k(clips.back(), dir_, in)) {
    in = tone(8000, 300, 8000);
    const Pcm n = noise(8000, 4000, 9);
    in.insert(in.end(), n.begin(), n.end());
  }
  in.insert(in.end(), 160 * 20, 0);  // trailing silence: rate 1/8 in the variable streams
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const std::string qcp = encodeToQcp(kind, in, "match");
    const Pcm ref = ffmpegDecode(qcp);
    qpl::QcpStream s;
    std::string err;
    ASSERT_TRUE(qpl::readQcpFile(qcp, s, &err)) << err;
    IQPLPvCodec* dec = create(kind, QPL_DECODE);
    ASSERT_NE(dec, nullptr);
    Pcm ours;
    for (const auto& p : s.packets) {
      std::int16_t out[160];
      EXPECT_EQ(dec->Process(1, p.data(), out), 320);
      ours.insert(ours.end(), out, out + 160);
    }
    dec->Release();
    EXPECT_EQ(ours, ref);
  }
}

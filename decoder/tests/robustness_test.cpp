// Streams with tools we do not decode, and damaged streams: nothing crashes
// or hangs, and every picture we do show is one that ffmpeg shows too (the
// rest is refused, skipped or dropped).
#include <gtest/gtest.h>

#include <random>

#include "stream_decoder.h"
#include "test_util.h"

namespace {

const char* kSource = "testsrc2=size=176x144:rate=15";

struct Case {
  const char* name;
  const char* codec;
  const char* format;
  const char* options;
  int minPictures;  // at least this many shown
  int maxPictures;  // at most (-1: as many as ffmpeg)
};

// Each of our pictures must be close to one of ffmpeg's, in order.
void expectNoGarbage(const vmtest::ThreadDecode& ours, const std::vector<uint8_t>& ref, int w, int h) {
  const size_t luma = size_t(w) * h, frame = luma + 2 * size_t(w / 2) * (h / 2);
  size_t next = 0;
  for (size_t i = 0; i < ours.pictures.size(); ++i) {
    bool found = false;
    for (size_t k = next; k < ref.size() / frame; ++k) {
      if (vmtest::psnr(ours.pictures[i].yuv.data(), ref.data() + k * frame, luma) >= 38.0) {
        next = k + 1;
        found = true;
        break;
      }
    }
    EXPECT_TRUE(found) << "picture " << i << " matches none of ffmpeg's";
  }
}

class Unsupported : public ::testing::TestWithParam<Case> {};

TEST_P(Unsupported, RefusedSkippedOrDropped) {
  const Case& c = GetParam();
  std::string path = vmtest::makeStream(c.name, kSource, std::string(c.options) + " -frames:v 20", c.codec, c.format);
  ASSERT_FALSE(path.empty());
  std::vector<uint8_t> stream = vmtest::readFile(path);
  vmtest::ThreadDecode ours = vmtest::decodeWithThread(stream);
  EXPECT_TRUE(ours.ended);
  EXPECT_GE(int(ours.pictures.size()), c.minPictures);
  if (c.maxPictures >= 0) {
    EXPECT_LE(int(ours.pictures.size()), c.maxPictures);
  }
  if (!ours.pictures.empty()) {
    EXPECT_EQ(ours.width, 176);
    EXPECT_EQ(ours.height, 144);
    expectNoGarbage(ours, vmtest::ffmpegDecode(path), 176, 144);
  }
}

const Case kCases[] = {
    // Video packets: VOPs that carry resync markers are dropped whole.
    {"resync_markers", "mpeg4", "m4v", "-g 10 -q:v 4 -ps 200", 0, 19},
    // Only the resync flag: decoded as usual.
    {"resync_flag_only", "mpeg4", "m4v", "-g 10 -q:v 12 -ps 100000", 20, 20},
    {"data_partitioning", "mpeg4", "m4v", "-g 10 -q:v 4 -data_partitioning 1 -ps 400", 0, 0},
    {"short_header", "h263", "h263", "-g 10 -q:v 4", 0, 0},
    // B-VOPs are skipped; the I- and P-VOPs still decode.
    {"b_frames", "mpeg4", "m4v", "-g 10 -q:v 4 -bf 2", 5, 10},
    {"quarter_pel", "mpeg4", "m4v", "-g 10 -q:v 4 -flags +qpel", 0, 0},
    {"mpeg_quant", "mpeg4", "m4v", "-g 10 -q:v 4 -mpeg_quant 1", 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Ffmpeg, Unsupported, ::testing::ValuesIn(kCases),
                         [](const auto& c) { return std::string(c.param.name); });

class Damaged : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    path_ = vmtest::makeStream("damaged_src", kSource, "-g 10 -q:v 5 -frames:v 20");
    if (!path_.empty()) {
      stream_ = vmtest::readFile(path_);
      ref_ = vmtest::ffmpegDecode(path_);
    }
  }
  static std::string path_;
  static std::vector<uint8_t> stream_, ref_;
};
std::string Damaged::path_;
std::vector<uint8_t> Damaged::stream_, Damaged::ref_;

TEST_F(Damaged, TruncatedStreamsKeepTheirWholePictures) {
  ASSERT_FALSE(stream_.empty());
  for (size_t cut : {size_t(3), size_t(40), stream_.size() / 3, stream_.size() / 2 + 17, stream_.size() - 5}) {
    std::vector<uint8_t> part(stream_.begin(), stream_.begin() + long(cut));
    vmtest::ThreadDecode ours = vmtest::decodeWithThread(part);
    EXPECT_TRUE(ours.ended) << cut;
    EXPECT_LT(ours.pictures.size(), 20u) << cut;
    expectNoGarbage(ours, ref_, 176, 144);
  }
}

TEST_F(Damaged, RandomBitFlipsNeitherCrashNorHang) {
  ASSERT_FALSE(stream_.empty());
  std::mt19937 rng(1234);
  for (int round = 0; round < 12; ++round) {
    std::vector<uint8_t> bad = stream_;
    int flips = 1 + round * 3;
    for (int i = 0; i < flips; ++i) {
      size_t at = rng() % bad.size();
      bad[at] ^= uint8_t(1u << (rng() % 8));
    }
    vidmelt::StreamResult r = vidmelt::decodeStream(bad.data(), bad.size());
    EXPECT_LE(r.pictures.size(), 24u);
    for (const auto& p : r.pictures) {
      EXPECT_EQ(p.y.size(), size_t(p.width) * p.height);
      EXPECT_LE(p.width, 2048);
    }
    if (round % 4 == 0) {
      vmtest::ThreadDecode ours = vmtest::decodeWithThread(bad);
      EXPECT_TRUE(ours.ended) << "round " << round;
    }
  }
}

}  // namespace

// Our encoder's streams, decoded by us, give back the encoder's own
// reconstruction byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"
#include "vidraft/encode_driver.h"

namespace {

// One encoder setting per test; acPred and allIntra are 0 or 1 flags that go straight into the
// options.
struct Case {
  const char* name;
  int width, height, bitRate, quality, acPred, allIntra;
};

class EncoderRoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(EncoderRoundTrip, DecodeEqualsReconstruction) {
  const Case& c = GetParam();
  vidraft_tool::EncodeOptions opt;
  opt.width = c.width;
  opt.height = c.height;
  opt.bitRate = c.bitRate;
  opt.quality = c.quality;
  opt.acPred = c.acPred;
  opt.allIntra = c.allIntra;
  opt.keepRecon = true;
  const int w = c.width, h = c.height;
  // A moving gradient with a bright square travelling across it.
  auto result = vidraft_tool::encodeFrames(opt, [&](int index, uint8_t* dst) {
    if (index >= 40) return false;
    // A null dst only asks whether this frame exists, so answer without writing.
    if (!dst) return true;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        int v = (x * 3 + y * 2 + index * 5) & 255;
        // The 30x30 square moves two pixels right per frame; by frame 39 it spans x 88 to 117, so
        // the 96-wide case cuts it off at the right edge.
        if (x >= 10 + index * 2 && x < 40 + index * 2 && y >= 20 && y < 50) v = 230;
        dst[y * w + x] = uint8_t(v);
      }
    // Both quarter-size chroma planes follow the luma. The first shifts with index, the second is
    // the same in each frame.
    for (int i = 0; i < (w / 2) * (h / 2); ++i) {
      dst[w * h + i] = uint8_t(128 + ((i + index) % 40) - 20);
      dst[w * h + (w / 2) * (h / 2) + i] = uint8_t(100 + (i % 30));
    }
    return true;
  });
  ASSERT_FALSE(result.stream.empty());
  // If both sides were empty, the size check and the loop below would pass without comparing
  // anything.
  ASSERT_FALSE(result.recon.empty());
  const vmtest::ThreadDecode decoded = vmtest::decodeWithThread(result.stream);
  const auto& pictures = decoded.pictures;
  ASSERT_EQ(pictures.size(), result.recon.size());
  for (size_t i = 0; i < pictures.size(); ++i) {
    ASSERT_EQ(pictures[i].yuv.size(), result.recon[i].size());
    size_t diff = 0;
    // Mismatches are counted so that a bad picture gives one failure, not one per byte.
    for (size_t k = 0; k < pictures[i].yuv.size(); ++k) diff += pictures[i].yuv[k] != result.recon[i][k];
    EXPECT_EQ(diff, 0u) << "picture " << i << " (type " << result.records[i].vopType << ")";
  }
}

const Case kCases[] = {
    {"sqcif_standard", 128, 96, 26000, 1, 0, 0},  {"qcif_picture_first", 176, 144, 64000, 2, 0, 0},
    {"mail_96x80", 96, 80, 20000, 0, 0, 0},       {"qcif_acpred", 176, 144, 64000, 1, 1, 0},
    {"sqcif_all_intra", 128, 96, 64000, 1, 1, 1},
};

// gtest needs these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Vidraft, EncoderRoundTrip, ::testing::ValuesIn(kCases),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace

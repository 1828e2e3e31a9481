// Streams made by ffmpeg's MPEG-4 encoder, decoded by us (through the
// decode thread, picture by picture) and by ffmpeg: same pictures, same
// types, and close samples.
#include <gtest/gtest.h>

#include "stream_decoder.h"
#include "test_util.h"

namespace {

// One stream to generate and what it must contain. Intra-only cases set minFcode to 0, because the
// check takes fcode from P pictures alone.
struct Case {
  const char* name;
  int width, height;
  const char* source;  // lavfi graph; %s is replaced by WxH, %w and %h by each
  const char* options;
  int frames;
  // Tools the stream must really use, checked on our own decode.
  int minFcode;
  bool needQuantChange;
  bool needFourVectors;
};

std::string source(const Case& c) {
  std::string s = c.source;
  auto replace = [&](const std::string& key, const std::string& value) {
    // Replaces just the first occurrence and skips a key that is absent, so kFast, which has a
    // fixed size and no %s, passes through the same calls.
    size_t at = s.find(key);
    if (at != std::string::npos) s.replace(at, key.size(), value);
  };
  replace("%s", std::to_string(c.width) + "x" + std::to_string(c.height));
  replace("%w", std::to_string(c.width));
  replace("%h", std::to_string(c.height));
  return s;
}

// The crop offsets in kFast stay below 400 and 300, so even a 176x144 window ends at 575 of 640
// and 443 of 480, inside the picture.
const char* kStill = "testsrc=size=%s:rate=15";
const char* kMoving = "testsrc2=size=%s:rate=15";
// A window travelling fast over a larger picture: vectors beyond +-16 pixels.
const char* kFast = "testsrc2=size=640x480:rate=25,crop=w=%w:h=%h:x='mod(n*23,400)':y='mod(n*11,300)'";

class Conformance : public ::testing::TestWithParam<Case> {};

TEST_P(Conformance, MatchesFfmpeg) {
  const Case& c = GetParam();
  std::string opts = std::string(c.options) + " -frames:v " + std::to_string(c.frames);
  std::string path = vmtest::makeStream(c.name, source(c), opts);
  ASSERT_FALSE(path.empty()) << "ffmpeg could not make " << c.name;
  std::vector<uint8_t> stream = vmtest::readFile(path);
  std::vector<uint8_t> ref = vmtest::ffmpegDecode(path);
  std::string types = vmtest::ffprobeTypes(path);
  ASSERT_FALSE(ref.empty());

  vmtest::ThreadDecode ours = vmtest::decodeWithThread(stream);
  EXPECT_TRUE(ours.ended);
  ASSERT_EQ(ours.width, c.width);
  ASSERT_EQ(ours.height, c.height);
  // Planar layout with chroma halved both ways: 176x144 gives 25344 + 2 * 6336 = 38016 bytes a
  // picture. The offsets into ref below depend on it.
  const size_t luma = size_t(c.width) * c.height;
  const size_t chroma = size_t(c.width / 2) * (c.height / 2);
  const size_t frame = luma + 2 * chroma;
  ASSERT_EQ(ref.size() % frame, 0u);
  // These counts are asserted because the loop indexes ref and types by our picture number and
  // would otherwise run past their ends.
  ASSERT_EQ(ours.pictures.size(), ref.size() / frame);
  ASSERT_EQ(ours.pictures.size(), types.size());

  for (size_t i = 0; i < ours.pictures.size(); ++i) {
    const auto& p = ours.pictures[i];
    EXPECT_EQ(p.type == 0 ? 'I' : 'P', types[i]) << "picture " << i;
    const uint8_t* r = ref.data() + i * frame;
    double y = vmtest::psnr(p.yuv.data(), r, luma);
    double u = vmtest::psnr(p.yuv.data() + luma, r + luma, chroma);
    double v = vmtest::psnr(p.yuv.data() + luma + chroma, r + luma + chroma, chroma);
    const bool gopEnd = i + 1 == ours.pictures.size() || types[i + 1] == 'I';
    if (types[i] == 'I') {
      EXPECT_GE(y, 45.0) << "I picture " << i;
      EXPECT_GE(std::min(u, v), 45.0) << "I picture " << i;
    } else if (gopEnd) {
      EXPECT_GE(y, 40.0) << "last picture of the GOP, " << i;
      EXPECT_GE(std::min(u, v), 40.0) << "last picture of the GOP, " << i;
    }
    RecordProperty("psnr_" + std::to_string(i), std::to_string(y));
  }

  // The stream really exercises what this case is about.
  vidmelt::StreamResult sync = vidmelt::decodeStream(stream.data(), stream.size());
  EXPECT_EQ(sync.errors, 0) << sync.lastError;
  int maxFcode = 0, quantChanges = 0, fourVectors = 0;
  for (const auto& p : sync.pictures) {
    if (p.type == 1) maxFcode = std::max(maxFcode, p.fcode);
    quantChanges += p.quantChanges;
    fourVectors += p.fourVectorMbs;
  }
  EXPECT_GE(maxFcode, c.minFcode);
  if (c.needQuantChange) {
    EXPECT_GT(quantChanges, 0);
  }
  if (c.needFourVectors) {
    EXPECT_GT(fourVectors, 0);
  }
  // Both drivers give the same pictures.
  ASSERT_EQ(sync.pictures.size(), ours.pictures.size());
  // Compares luma alone; it lies at the start of yuv, so both ranges begin at the first sample.
  for (size_t i = 0; i < sync.pictures.size(); ++i)
    EXPECT_TRUE(std::equal(sync.pictures[i].y.begin(), sync.pictures[i].y.end(), ours.pictures[i].yuv.begin()))
        << "picture " << i;
}

const Case kCases[] = {
    {"intra_q2_176", 176, 144, kStill, "-g 1 -q:v 2", 4, 0, false, false},
    {"intra_q8_128", 128, 96, kMoving, "-g 1 -q:v 8", 4, 0, false, false},
    {"intra_q31_96", 96, 80, kMoving, "-g 1 -q:v 31", 4, 0, false, false},
    {"intra_q8_120x90", 120, 90, kMoving, "-g 1 -q:v 8", 3, 0, false, false},
    {"gop30_176", 176, 144, kMoving, "-g 30 -q:v 4", 60, 1, false, false},
    {"gop30_96", 96, 80, kMoving, "-g 30 -q:v 6", 31, 1, false, false},
    {"gop30_120x90", 120, 90, kFast, "-g 30 -q:v 4 -flags +mv4", 31, 2, false, true},
    {"mv4_128", 128, 96, kMoving, "-g 30 -q:v 3 -flags +mv4 -mbd rd", 31, 1, false, true},
    {"fast_176", 176, 144, kFast, "-g 30 -q:v 4", 31, 2, false, false},
    {"dquant_176", 176, 144, kMoving, "-g 30 -b:v 150k -lumi_mask 0.5 -p_mask 0.3", 31, 1, true, false},
    {"dquant_intra_128", 128, 96, kMoving, "-g 1 -b:v 300k -lumi_mask 0.6", 4, 0, true, false},
};

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Ffmpeg, Conformance, ::testing::ValuesIn(kCases),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace

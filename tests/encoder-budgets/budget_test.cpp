// Whole-length conversions of hard content (moving pictures under temporal
// noise, with sound) through the converter with the shipped encoder
// parameters: every movie fits its use's size, spends most of it, and the
// quality balance shows in the pictures per second.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kobalt/headless.h"
#include "platform/tempfile.h"

namespace fs = std::filesystem;
using kobalt::HeadlessOptions;

namespace {

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

struct Movie {
  std::uintmax_t bytes = 0;
  int pictures = 0;
  bool sound = false;
};

Movie examine(const std::string& path) {
  Movie m;
  std::error_code ec;
  m.bytes = fs::file_size(path, ec);
  m.pictures = std::atoi(sh("ffprobe -v error -select_streams v -count_packets -show_entries "
                            "stream=nb_read_packets -of csv=p=0 '" +
                            path + "'")
                             .c_str());
  m.sound = sh("ffprobe -v error -select_streams a -show_entries stream=codec_name -of csv=p=0 '" + path + "'")
                .find("qcelp") != std::string::npos;
  return m;
}

class EncoderBudgets : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = vy::makeTempFolder("encoder-budgets-");
    clip = dir + "/hard.avi";
    sh("ffmpeg -v error -y -f lavfi -i testsrc2=size=176x144:rate=30000/1001:duration=31,"
       "noise=alls=24:allf=t+u -f lavfi -i sine=frequency=440:sample_rate=8000:duration=31 "
       "-c:v mjpeg -q:v 3 -c:a pcm_s16le '" +
       clip + "' 2>&1");
  }
  static void TearDownTestSuite() { vy::removeTree(dir); }
  static std::string dir, clip;
};
std::string EncoderBudgets::dir, EncoderBudgets::clip;

TEST_F(EncoderBudgets, HardContentFillsButNeverExceedsEachUse) {
  ASSERT_TRUE(fs::exists(clip)) << "ffmpeg could not make the clip";
  struct Case {
    HeadlessOptions::Use use;
    const char* name;
    double seconds;
    std::uintmax_t budget;
    char size;
  };
  const Case cases[] = {
      {HeadlessOptions::kMail, "mail", 20, 100000, 'S'},
      {HeadlessOptions::kMail, "mail", 20, 100000, 'M'},
      {HeadlessOptions::kStreaming, "streaming", 30, 140000, 'S'},
      {HeadlessOptions::kStreaming, "streaming", 30, 140000, 'M'},
      {HeadlessOptions::kStreaming, "streaming", 30, 140000, 'L'},
      {HeadlessOptions::kDownload, "download", 30, 240000, 'S'},
      {HeadlessOptions::kDownload, "download", 30, 240000, 'M'},
      {HeadlessOptions::kDownload, "download", 30, 240000, 'L'},
  };
  int n = 0;
  for (const Case& c : cases) {
    double rate[3] = {0, 0, 0};
    for (int quality : {0, 2}) {
      SCOPED_TRACE(testing::Message() << c.name << " " << c.size << " quality " << quality);
      HeadlessOptions o;
      o.use = c.use;
      o.size = c.size;
      o.quality = quality;
      o.input = clip;
      o.output = dir + "/out-" + std::to_string(++n) + ".qvz";
      const kobalt::HeadlessResult r = kobalt::runHeadless(o);
      ASSERT_TRUE(r.ok) << r.message;
      const Movie m = examine(r.output);
      EXPECT_TRUE(m.sound);
      EXPECT_LE(m.bytes, c.budget);
      // Hard content spends most of the budget: a tuning that leaves a
      // fifth of it unused wastes picture quality.
      EXPECT_GE(m.bytes, c.budget * 80 / 100);
      rate[quality] = m.pictures / c.seconds;
      // Motion stays watchable at every size, even when the pictures cost
      // the most.
      EXPECT_GE(rate[quality], quality == 0 ? 5.0 : 2.5);
      std::printf("%-9s %c q%d %7ju bytes (%.1f%%) %.2f pictures/s\n", c.name, c.size, quality, m.bytes,
                  100.0 * static_cast<double>(m.bytes) / static_cast<double>(c.budget), rate[quality]);
      fs::remove(r.output);
    }
    // Motion first codes more pictures a second than picture first.
    EXPECT_GT(rate[0], rate[2]) << c.name << " " << c.size;
  }
}

}  // namespace

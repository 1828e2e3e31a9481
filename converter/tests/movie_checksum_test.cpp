// What the converter writes, as checksums of whole movies over fixed sources
// (made by ffmpeg at test time, one thread, and the shared clip), for each
// use and size: a change that means to keep the movies must keep every byte
// but the time stamps of the movie, track and media headers.
//
// The expectations are in movie_checksums.txt beside this file, written by an
// optimised build (a Debug build writes other movies for some sources).  After a
// change that is meant to change the movies, rewrite them with
//   VY_REGEN_CHECKSUMS=1 build/bin/kobalt_movie_checksum_test
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "kobalt/headless.h"
#include "movie_check.h"
#include "platform/tempfile.h"

using namespace kobalt;
using namespace kobalt::test;
namespace fs = std::filesystem;

namespace {

bool regenerating() {
  const char* v = std::getenv("VY_REGEN_CHECKSUMS");
  return v && *v && std::string(v) != "0";
}

std::map<std::string, std::string> loadExpected() {
  std::map<std::string, std::string> m;
  std::ifstream f(VY_MOVIE_CHECKSUMS_FILE);
  std::string name, sum;
  while (f >> name >> sum) m[name] = sum;
  return m;
}

std::uint32_t be32(const std::vector<std::uint8_t>& b, size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
         std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Zeroes the creation and modification times of every mvhd, tkhd and mdhd
// box inside [from, to).
void maskTimes(std::vector<std::uint8_t>& b, size_t from, size_t to) {
  size_t at = from;
  while (at + 8 <= to) {
    const size_t size = be32(b, at);
    if (size < 8 || at + size > to) return;
    const std::string type(reinterpret_cast<const char*>(&b[at + 4]), 4);
    if (type == "moov" || type == "trak" || type == "mdia") maskTimes(b, at + 8, at + size);
    if ((type == "mvhd" || type == "tkhd" || type == "mdhd") && size >= 28) {
      const size_t n = b[at + 8] == 1 ? 16 : 8;  // version 1: 64-bit times
      std::memset(&b[at + 12], 0, n);
    }
    at += size;
  }
}

std::string checksumOf(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
  maskTimes(b, 0, b.size());
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (std::uint8_t c : b) h = (h ^ c) * 0x100000001b3ull;
  char s[17];
  std::snprintf(s, sizeof s, "%016" PRIx64, h);
  return s;
}

TEST(MovieChecksums, EveryUseAndSizeWritesTheSameMovie) {
  const std::string dir = vy::makeTempFolder("kobalt-movies-");
  ASSERT_FALSE(dir.empty());
  auto make = [&](const std::string& name, const std::string& args) {
    const std::string path = dir + "/" + name;
    EXPECT_EQ(sh("ffmpeg -nostdin -v error -y " + args + " -threads 1 " + q(path) + " 2>&1"), "");
    return path;
  };
  // Pictures larger than every encoding size and of another shape, top-down
  // RGB of exactly one encoding size, and VP8 with Vorbis.
  const std::string h264 = make("h264.mp4",
                                "-f lavfi -i testsrc2=size=480x270:rate=30:duration=5 -f lavfi -i "
                                "sine=frequency=440:sample_rate=44100:duration=5 -c:v libx264 "
                                "-pix_fmt yuv420p -c:a aac -ac 2");
  const std::string rgb = make("rgb.avi",
                               "-f lavfi -i testsrc2=size=176x144:rate=15:duration=3 -f lavfi -i "
                               "sine=frequency=300:sample_rate=22050:duration=3 -c:v rawvideo "
                               "-pix_fmt bgr24 -c:a pcm_s16le");
  const std::string vp8 = make("vp8.webm",
                               "-f lavfi -i testsrc2=size=320x240:rate=25:duration=4 -f lavfi -i "
                               "sine=frequency=500:sample_rate=48000:duration=4 -c:v libvpx "
                               "-c:a libvorbis");
  const std::string clip = VY_SHARED_DIR "/media/echo-hereweare.webm";
  const struct Case {
    const char* name;
    std::string input;
    HeadlessOptions::Use use;
    char size;
    int quality;
  } cases[] = {{"h264_download_L", h264, HeadlessOptions::kDownload, 'L', 1},
               {"h264_streaming_M", h264, HeadlessOptions::kStreaming, 'M', 0},
               {"h264_mail_S", h264, HeadlessOptions::kMail, 'S', 2},
               {"rgb_download_L", rgb, HeadlessOptions::kDownload, 'L', 1},
               {"vp8_mail_M", vp8, HeadlessOptions::kMail, 'M', 1},
               {"clip_download_L", clip, HeadlessOptions::kDownload, 'L', 1},
               {"clip_mail_S", clip, HeadlessOptions::kMail, 'S', 0}};

  const std::map<std::string, std::string> expected = loadExpected();
  std::map<std::string, std::string> got;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!fs::exists(c.input)) {
      std::printf("skipped %s: no source at %s\n", c.name, c.input.c_str());
      continue;
    }
    HeadlessOptions o;
    o.use = c.use;
    o.size = c.size;
    o.quality = c.quality;
    o.input = c.input;
    o.output = dir + "/out-" + std::to_string(++n) + ".qvz";
    const HeadlessResult r = runHeadless(o);
    ASSERT_TRUE(r.ok) << r.message;
    got[c.name] = checksumOf(r.output);
    if (regenerating()) continue;
    const auto it = expected.find(c.name);
    if (it == expected.end())
      ADD_FAILURE() << "no expectation for " << c.name << " (" << got[c.name] << ")";
    else
      EXPECT_EQ(got[c.name], it->second) << "the movie changed";
  }
  if (regenerating()) {
    std::map<std::string, std::string> all = expected;
    for (auto& [k, v] : got) all[k] = v;
    std::ofstream f(VY_MOVIE_CHECKSUMS_FILE);
    for (auto& [k, v] : all) f << k << " " << v << "\n";
  }
  vy::removeTree(dir);
}

}  // namespace

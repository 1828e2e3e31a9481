// The sound stream of an AVI's header: ffmpeg's Vorbis headers found in real
// files, and damaged or truncated headers refused without reading past what
// was read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <platform/tempfile.h>

#include "kobalt/avi_sound.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string g_dir;

std::string make(const std::string& name, const std::string& args) {
  const std::string path = g_dir + "/" + name;
  EXPECT_EQ(std::system(("ffmpeg -nostdin -v error -y " + args + " " + path).c_str()), 0);
  return path;
}

Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Where `what` starts in `b`, from `from` on.
size_t find(const Bytes& b, const char* what, size_t from = 0) {
  const size_t n = std::strlen(what);
  for (size_t i = from; i + n <= b.size(); ++i)
    if (std::memcmp(b.data() + i, what, n) == 0) return i;
  return std::string::npos;
}

class AviSoundTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { g_dir = vy::makeTempFolder("kobalt-avi"); }
  static void TearDownTestSuite() { vy::removeTree(g_dir); }
};

const char* const kPictures = "-f lavfi -i testsrc=size=64x48:duration=1 ";
const char* const kSine = "-f lavfi -i sine=duration=1 ";

TEST_F(AviSoundTest, FilesAsFfmpegWritesThem) {
  const AviSound vorbis =
      ReadAviSound(make("v.avi", std::string(kPictures) + kSine + "-c:v mjpeg -c:a libvorbis"));
  EXPECT_TRUE(vorbis.present);
  EXPECT_EQ(vorbis.formatTag, kAviVorbisTag);
  ASSERT_EQ(vorbis.vorbisHeaders.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    const Bytes& h = vorbis.vorbisHeaders[k];
    ASSERT_GE(h.size(), 7u);
    EXPECT_EQ(h[0], 2 * k + 1);
    EXPECT_EQ(std::string(h.begin() + 1, h.begin() + 7), "vorbis");
  }
  EXPECT_EQ(vorbis.vorbisHeaders[0].size(), 30u);

  const AviSound pcm =
      ReadAviSound(make("p.avi", std::string(kPictures) + kSine + "-c:v mjpeg -c:a pcm_s16le"));
  EXPECT_TRUE(pcm.present);
  EXPECT_EQ(pcm.formatTag, 1);
  EXPECT_TRUE(pcm.vorbisHeaders.empty());
  const AviSound none = ReadAviSound(make("n.avi", std::string(kPictures) + "-c:v mjpeg"));
  EXPECT_FALSE(none.present);
  EXPECT_FALSE(ReadAviSound(make("s.wav", kSine)).present);
  EXPECT_FALSE(ReadAviSound(g_dir + "/missing.avi").present);
}

TEST_F(AviSoundTest, DamagedHeadersAreRefusedWithinWhatWasRead) {
  const Bytes file =
      readAll(make("d.avi", std::string(kPictures) + kSine + "-c:v mjpeg -c:a libvorbis"));
  const size_t movi = find(file, "movi");
  ASSERT_NE(movi, std::string::npos);
  // Every cut of the header (each into a buffer of its own size, so that a
  // read past it is caught by the address checker): the headers come whole
  // or not at all.
  for (size_t n = 0; n < movi; n += (n < 64 ? 1 : 7)) {
    const Bytes cut(file.begin(), file.begin() + n);
    const AviSound s = ParseAviSound(cut.data(), cut.size());
    EXPECT_TRUE(s.vorbisHeaders.empty() || s.vorbisHeaders.size() == 3u) << n;
  }
  const AviSound whole = ParseAviSound(file.data(), file.size());
  ASSERT_EQ(whole.vorbisHeaders.size(), 3u);

  // The stream format's extra bytes, and lengths in them and around them
  // that claim more than there is.
  const size_t fmt = find(file, "strf", find(file, "auds"));
  const size_t identification = find(file, "\x01vorbis", fmt);
  ASSERT_LT(identification, movi);
  const size_t extra = fmt + 8 + 18;
  struct Damage {
    const char* what;
    size_t at;
    std::vector<std::uint8_t> bytes;
  } damages[] = {
      {"packet count", extra, {3}},
      {"lacing never ends", extra + 1, std::vector<std::uint8_t>(4000, 255)},
      {"first length past the end",
       extra + 1,
       {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 254}},
      {"extra length past the chunk", fmt + 8 + 16, {0xFF, 0xFF}},
      {"chunk shorter than its extra bytes", fmt + 4, {20, 0, 0, 0}},
      {"no identification header", identification, {0}},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    Bytes b(file.begin(), file.begin() + movi);
    ASSERT_LE(d.at + d.bytes.size(), b.size());
    std::copy(d.bytes.begin(), d.bytes.end(), b.begin() + d.at);
    EXPECT_TRUE(ParseAviSound(b.data(), b.size()).vorbisHeaders.empty());
  }

  // The other form ffmpeg knows: each packet behind its 16-bit length.
  Bytes sized;
  for (const Bytes& h : whole.vorbisHeaders) {
    sized.push_back(std::uint8_t(h.size() >> 8));
    sized.push_back(std::uint8_t(h.size()));
    sized.insert(sized.end(), h.begin(), h.end());
  }
  EXPECT_EQ(SplitVorbisHeaders(sized.data(), sized.size()), whole.vorbisHeaders);
  for (size_t n = 0; n < sized.size(); n += 13) {
    const Bytes cut(sized.begin(), sized.begin() + n);
    EXPECT_TRUE(SplitVorbisHeaders(cut.data(), cut.size()).empty()) << n;
  }
}

}  // namespace

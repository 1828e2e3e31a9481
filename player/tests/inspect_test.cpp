// Movie inspection: the structure check, the caption box, the first picture
// and the property dialog's lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <corvane/yuv_convert.h>

#include "movie_fixture.h"
#include "plyra/movie_info.h"
#include "plyra/texts.h"

using namespace plyratest;
using plyra::CheckMovieStructure;
using plyra::ReadCaptionBox;

namespace {

// The function-local static gives all tests here one temporary directory for the whole run, so a
// file name used twice means the later movie replaces the earlier one.
bwtest::TempDir& dir() {
  static bwtest::TempDir d;
  return d;
}

const std::string kMarkup = "<cuml><t s=0 e=1000>hello</t></cuml>";

// Overwrites four bytes in place, most significant first, which is the byte order of box sizes.
// There is no bounds check, so at + 4 must not exceed the buffer's size.
void putBe32(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 24);
  b[at + 1] = static_cast<std::uint8_t>(v >> 16);
  b[at + 2] = static_cast<std::uint8_t>(v >> 8);
  b[at + 3] = static_cast<std::uint8_t>(v);
}

// A uuid box counts as the caption box when the four bytes after its 8-byte header are "cuml". The
// result points into top, so top has to stay alive while it is used; in a one-line call a
// temporary list lasts just until the end of the statement.
const bwtest::Box* captionBox(const std::vector<bwtest::Box>& top, const Bytes& f) {
  for (const auto& b : top)
    if (b.type == "uuid" && std::memcmp(&f[b.offset + 8], "cuml", 4) == 0) return &b;
  return nullptr;
}

// One edit of a good movie and what the two readers must say about it. The two expectations are
// separate because a fault may concern the structure check or the caption reader alone.
struct Mutation {
  const char* name;
  bool structureOk;
  bool captions;
  void (*apply)(Bytes&);
};

// Damage to ftyp or inside moov must fail the structure check and still leave the caption
// readable. Damage to the caption box, or moving it, must lose the caption and still pass the
// structure check.
const Mutation kMutations[] = {
    {"as written", true, true, [](Bytes&) {}},
    {"iods in moov", false, true,
     [](Bytes& f) {
       const auto top = bwtest::walkBoxes(f);
       const auto* moov = bwtest::topBox(top, "moov");
       Bytes iods = {0, 0, 0, 16, 'i', 'o', 'd', 's', 0, 0, 0, 0, 0x10, 7, 0, 0x4F};
       // Goes in right behind moov's 8-byte header, so iods becomes its first child.
       f.insert(f.begin() + static_cast<long>(moov->offset + 8), iods.begin(), iods.end());
       // moov must grow by the same 16 bytes, or its last 16 bytes would fall outside it and a
       // different fault would be tested. moov->size is still the old size, since the box list was
       // read before the insert.
       putBe32(f, moov->offset, static_cast<std::uint32_t>(moov->size + iods.size()));
     }},
    {"0x80-padded descriptor length", false, true,
     [](Bytes& f) {
       const auto top = bwtest::walkBoxes(f);
       const auto* moov = bwtest::topBox(top, "moov");
       // Within esds, 8 header bytes and 4 version and flag bytes come first, so offset 12 is the
       // descriptor tag and 13 the first length byte. A trak without an mp4v entry has no such
       // path and is skipped.
       for (const auto& t : moov->children)
         if (const auto* esds = t.find("mdia/minf/stbl/stsd/mp4v/esds")) f[esds->offset + 13] = 0x80;
     }},
    {"no ftyp", false, true, [](Bytes& f) { std::memcpy(&f[4], "free", 4); }},
    {"moov under 8 bytes", false, true,
     [](Bytes& f) { putBe32(f, bwtest::topBox(bwtest::walkBoxes(f), "moov")->offset, 4); }},
    {"trak past the moov's end", false, true,
     [](Bytes& f) {
       const auto top = bwtest::walkBoxes(f);
       const auto* moov = bwtest::topBox(top, "moov");
       const auto* trak = moov->child("trak", 1);
       // Only the size field changes, so the trak claims 64 bytes that are not its own. This
       // leaves the moov as long as fewer than 64 bytes follow the trak inside it.
       putBe32(f, trak->offset, static_cast<std::uint32_t>(trak->size + 64));
     }},
    {"stsd past its stbl's end", false, true,
     [](Bytes& f) {
       const auto top = bwtest::walkBoxes(f);
       const auto* stsd = bwtest::topBox(top, "moov")->child("trak", 0)->find("mdia/minf/stbl/stsd");
       // Still positive as a signed 32-bit number, but adding an offset of 16 already gives
       // 0x80000000, so an end computed in 32 signed bits would wrap.
       putBe32(f, stsd->offset, 0x7FFFFFF0u);
     }},
    {"caption box after moov", true, false,
     [](Bytes& f) {
       const auto top = bwtest::walkBoxes(f);
       const auto* cap = captionBox(top, f);
       // Copy first, erase second: cap->offset describes the layout before the edit, and the bytes
       // are gone after the erase.
       Bytes box(f.begin() + static_cast<long>(cap->offset), f.begin() + static_cast<long>(cap->offset + cap->size));
       f.erase(f.begin() + static_cast<long>(cap->offset), f.begin() + static_cast<long>(cap->offset + cap->size));
       f.insert(f.end(), box.begin(), box.end());
     }},
    {"caption box size 27", true, false, [](Bytes& f) { putBe32(f, captionBox(bwtest::walkBoxes(f), f)->offset, 27); }},
    {"caption box size 0xFFFFFFF0", true, false,
     [](Bytes& f) { putBe32(f, captionBox(bwtest::walkBoxes(f), f)->offset, 0xFFFFFFF0u); }},
    {"truncated in the caption box", true, false,
     [](Bytes& f) {
       const auto top = bwtest::walkBoxes(f);
       // Keeps 30 bytes of the box: its 8-byte header and 22 more, fewer than the 36 characters of
       // the markup. Whatever followed the box is cut off too.
       f.resize(captionBox(top, f)->offset + 30);
     }},
};

}  // namespace

// The movie is encoded once and each mutation starts from a fresh copy of its bytes, so faults
// never add up.
TEST(Inspect, MutationsOfOneMovie) {
  MovieRecipe recipe;
  recipe.seconds = 0.5;
  // Sound gives the movie a second trak, which one of the mutations looks up as number 1.
  recipe.qcelpMode = 1;
  recipe.caption = kMarkup;
  const Movie m = makeMovie(dir().path(), "mut.qvz", recipe);
  const Bytes original = bwtest::readFile(m.path);
  for (const Mutation& mu : kMutations) {
    SCOPED_TRACE(mu.name);
    Bytes f = original;
    mu.apply(f);
    const std::string path = dir().file("mutated.qvz");
    bwtest::writeFile(path, f);
    EXPECT_EQ(CheckMovieStructure(path), mu.structureOk);
    const auto cap = ReadCaptionBox(path);
    EXPECT_EQ(cap.has_value(), mu.captions);
    // EXPECT_EQ does not end the test, so an empty result has to be kept away from the
    // dereference.
    if (cap && mu.captions) {
      EXPECT_EQ(cap->c_str(), kMarkup);  // the markup, then its NUL padding
    }
  }
}

TEST(Inspect, MovieOfFfmpegsMuxerIsRefused) {
  const std::string path = dir().file("ffmpeg.mp4");
  ASSERT_EQ(bwtest::run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=128x96:rate=15 -t 0.5 -c:v mpeg4 '" +
                        path + "'")
                .status,
            0);
  // ffmpeg writes descriptor lengths padded with 0x80 bytes
  EXPECT_FALSE(CheckMovieStructure(path));
  EXPECT_FALSE(ReadCaptionBox(path).has_value());
  // A file that cannot be opened gives the same plain false as a bad one.
  EXPECT_FALSE(CheckMovieStructure(dir().file("missing.qvz")));
}

TEST(Inspect, FirstPictureMatchesFfmpegsFirstFrame) {
  // 98 is not a multiple of 16, so the decoder's padded macroblock width has to be cropped. Its
  // rows are also 294 bytes, not a multiple of 4, so the stride must be at least 296.
  for (const auto& [w, h] : {std::pair{176, 144}, std::pair{98, 80}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    MovieRecipe recipe;
    recipe.seconds = 0.4;
    recipe.width = w;
    recipe.height = h;
    const Movie m = makeMovie(dir().path(), "still.qvz", recipe);
    const plyra::StillPicture s = plyra::DecodeFirstFrame(m.path);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.width, w);
    EXPECT_EQ(s.height, h);
    EXPECT_EQ(s.stride % 4, 0);
    EXPECT_GE(s.stride, w * 3);
    // ffmpeg's decode, turned into RGB by the same conversion the still uses
    const auto r =
        bwtest::run("ffmpeg -nostdin -v error -i '" + m.path + "' -frames:v 1 -f rawvideo -pix_fmt yuv420p -");
    // One full luma plane and two quarter-size chroma planes make 1.5 bytes a pixel, 11760 for
    // 98x80. A failed ffmpeg run stops here, before the plane offsets are used.
    ASSERT_EQ(r.out.size(), std::size_t(w) * h * 3 / 2);
    Bytes yuv(r.out.begin(), r.out.end()), ref(std::size_t(w) * h * 3);
    YUV420toRGB(yuv.data(), yuv.data() + w * h, yuv.data() + w * h * 5 / 4, ref.data(), w, h, 24);
    double se = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w * 3; ++x) {
        // The still's rows are stride bytes apart and the reference's are packed at w * 3; x stops
        // at w * 3, so row padding is not compared.
        const double d = double(s.pixels[std::size_t(y) * s.stride + x]) - double(ref[std::size_t(y) * w * 3 + x]);
        se += d * d;
      }
    const double mse = se / (double(w) * h * 3);
    // Equal pictures would divide by zero, so they get 99. The 40 dB limit allows a mean squared
    // error of about 6.5.
    const double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
    EXPECT_GE(psnr, 40.0);
  }
}

// A movie with sound alone is well formed: the picture comes back empty while the structure check
// passes.
TEST(Inspect, NoPictureWithoutVideo) {
  MovieRecipe recipe;
  recipe.seconds = 0.3;
  recipe.video = false;
  recipe.qcelpMode = 1;
  const Movie m = makeMovie(dir().path(), "audio-only.qvz", recipe);
  EXPECT_TRUE(plyra::DecodeFirstFrame(m.path).empty());
  EXPECT_TRUE(CheckMovieStructure(m.path));
}

TEST(Inspect, FileInfoAndAudioProbe) {
  MovieRecipe recipe;
  recipe.seconds = 1.0;
  recipe.qcelpMode = 3;
  const Movie m = makeMovie(dir().path(), "info.qvz", recipe);
  plyra::MovieFileInfo info;
  ASSERT_TRUE(plyra::ReadFileInfo(m.path, &info));
  EXPECT_EQ(info.fileName, "info.qvz");
  EXPECT_EQ(info.fileSize, bwtest::readFile(m.path).size());
  EXPECT_EQ(info.width, 128);
  EXPECT_EQ(info.height, 96);
  EXPECT_EQ(info.audioMode, 3);
  // The margin is a little more than one picture at 15 a second, 66.7 ms.
  EXPECT_NEAR(info.durationMs, 1000, 70);
  EXPECT_EQ(info.videoAvgBitrate, 64000u);
  EXPECT_EQ(info.created.size() >= 14, true);
  const auto p = plyra::ProbeAudioMode(m.path);
  EXPECT_EQ(p.type, 1);
  // For QCELP the rate field carries the mode number, not a frequency.
  EXPECT_EQ(p.rate, 3);
  EXPECT_EQ(plyra::ProbeAudioMode(dir().file("missing.qvz")).type, -1);
  EXPECT_FALSE(plyra::ReadFileInfo(dir().file("missing.qvz"), &info));
}

namespace {
// An MPEG audio layer III header word.
int mp3Header(unsigned version, unsigned bitIndex, unsigned rateIndex, unsigned chMode) {
  // Eleven sync bits, then the version (3 is MPEG-1, 2 is MPEG-2), layer III and the bit for no
  // checksum. mp3Header(3, 9, 0, 1) gives 0xFFFB9040, which is negative as an int.
  return static_cast<int>(0xFFE00000u | (version << 19) | (1u << 17) | (1u << 16) | (bitIndex << 12) |
                          (rateIndex << 10) | (chMode << 6));
}
}  // namespace

// 60000 and 59999 sit on either side of the midpoint between 56 and 64 kbit/s and so fix the
// rounding. Bit rate index 9 in MPEG-1 is 128 kbit/s; index 8 in MPEG-2 is 64.
TEST(PropertyDialog, ModeLines) {
  struct Case {
    std::uint32_t video;
    int audio;
    const char* line;
  } cases[] = {
      {64000, 0, "V:64kbit/s, A:6.8kbit/s QCELP"},
      {60000, 1, "V:64kbit/s, A:14.0kbit/s QCELP"},
      {59999, 2, "V:56kbit/s, A:Variable (6.8kbit/s Max) QCELP"},
      {8000, 3, "V: 8kbit/s, A:Variable (14.0kbit/s Max) QCELP"},
      {0, -1, "V:None, A:None"},
      {64000, mp3Header(2, 8, 0, 1), "V:64kbit/s, A:64kbit/s 22.05kHz JS MP3"},
      {64000, mp3Header(3, 9, 0, 3), "V:64kbit/s, A:128kbit/s 44.1kHz Mono MP3"},
      {64000, mp3Header(2, 4, 2, 3), "V:64kbit/s, A:32kbit/s 16kHz Mono MP3"},
      {64000, mp3Header(3, 9, 1, 1), "V:64kbit/s, A:128kbit/s 48kHz JS MP3"},
      {64000, mp3Header(3, 0, 0, 1), "V:64kbit/s, A:free kbit/s 44.1kHz JS MP3"},
      {64000, mp3Header(3, 15, 0, 1), "V:64kbit/s, A:badkbit/s 44.1kHz JS MP3"},
      {64000, mp3Header(3, 9, 0, 0), "V:64kbit/s, A:"},  // stereo: no audio part
      {64000, mp3Header(3, 9, 3, 1), "V:64kbit/s, A:"},
      {64000, mp3Header(0, 9, 0, 1), "V:64kbit/s, A:"},
  };
  for (const Case& c : cases) EXPECT_EQ(plyra::ModeLine(c.video, c.audio, true), c.line) << std::hex << c.audio;
  EXPECT_EQ(plyra::ModeLine(0, -1, false), plyra::Cp("V:ビデオ無し, A:オーディオ無し"));
}

TEST(PropertyDialog, Rows) {
  plyra::MovieFileInfo info;
  info.title = "T";
  info.copyright = "C";
  info.author = "A";
  info.memo = "M";
  info.fileName = "x.qvz";
  // Larger than 32 bits can hold; a size cut to 32 bits would print as 705032704.
  info.fileSize = 5000000000ull;
  info.videoAvgBitrate = 64000;
  info.audioMode = 1;
  const auto en = plyra::PropertyLines(info, true);
  // Has to be an ASSERT, because the rows are read by fixed index up to 9 below.
  ASSERT_EQ(en.size(), 10u);
  EXPECT_EQ(en[0].control, 1023);
  EXPECT_EQ(en[0].label, "Title:");
  EXPECT_EQ(en[1].text, "C");
  EXPECT_EQ(en[2].label, "Creator's name:");
  EXPECT_EQ(en[5].text, "5000000000 Bytes");
  EXPECT_EQ(en[9].label, "Mode:");
  EXPECT_EQ(en[9].text, "V:64kbit/s, A:14.0kbit/s QCELP");
  const auto ja = plyra::PropertyLines(info, false);
  EXPECT_EQ(ja[5].text, plyra::Cp("5000000000 バイト"));
  EXPECT_EQ(ja[0].label, plyra::Cp("タイトル："));
  EXPECT_EQ(plyra::PropertyDialogCaption(true), "QVZ File Property");
  EXPECT_EQ(plyra::PropertyCloseLabel(false), plyra::Cp("閉じる(&C)"));
}

TEST(Inspect, AudioProbeOfHeaders) {
  struct Case {
    int mode;
    int type, bitRate, rate, channels;
  } cases[] = {
      {-1, 0, 0, 0, 0},
      {2, 1, 0, 2, 0},
      {mp3Header(2, 8, 0, 1), 2, 64, 22050, 2},
      {mp3Header(3, 14, 1, 3), 2, 320, 48000, 1},
      {mp3Header(2, 4, 2, 3), 2, 32, 16000, 1},
      {mp3Header(3, 9, 0, 0), 0, 128, 44100, 0},
  };
  for (const Case& c : cases) {
    const auto p = plyra::ProbeAudioModeValue(c.mode);
    EXPECT_EQ(p.type, c.type) << std::hex << c.mode;
    // For a refused mode, such as plain stereo, only the type is checked; the other columns of
    // that case are not compared.
    if (c.type > 0) {
      EXPECT_EQ(p.bitRate, c.bitRate);
      EXPECT_EQ(p.rate, c.rate);
      EXPECT_EQ(p.channels, c.channels);
    }
  }
}

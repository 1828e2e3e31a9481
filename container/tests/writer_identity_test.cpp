// The writer's output, byte for byte: every kind of movie it writes is made
// from fixed inputs and compared with the checksum of the same movie as the
// writer wrote it when these figures were recorded.  Only the creation and
// modification times of mvhd, tkhd and mdhd are masked.  A change to the
// writer that moves one byte of any of these files fails here; when the
// change is meant, the failure prints the new figures to record.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <random>

#include "boxwell/mp4_write.h"
#include "test_util.h"

using namespace boxwell;
using namespace bwtest;

namespace {

// MSB-first bit writer for the stream headers of the synthetic video.
class Bits {
public:
  void put(std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      cur_ = static_cast<std::uint8_t>((cur_ << 1) | ((v >> i) & 1u));
      if (++fill_ == 8) {
        out_.push_back(cur_);
        cur_ = 0;
        fill_ = 0;
      }
    }
  }
  Bytes done() {
    // stuffing: a 0 bit, then 1s to the byte boundary
    put(0, 1);
    while (fill_) put(1, 1);
    return out_;
  }

private:
  Bytes out_;
  std::uint8_t cur_ = 0;
  int fill_ = 0;
};

// Visual object sequence, visual object and a rectangular video object layer
// of the given size with a resolution of 30000.
Bytes streamHeaders(int width, int height) {
  Bytes h = {0, 0, 1, 0xB0, 0x08, 0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0x00, 0, 0, 1, 0x20};
  Bits b;
  b.put(0, 1);  // random accessible
  b.put(1, 8);  // simple object
  b.put(0, 1);  // no layer identifier
  b.put(1, 4);  // square pixels
  b.put(0, 1);  // no control parameters
  b.put(0, 2);  // rectangular
  b.put(1, 1);
  b.put(30000, 16);
  b.put(1, 1);
  b.put(0, 1);  // no fixed rate
  b.put(1, 1);
  b.put(static_cast<std::uint32_t>(width), 13);
  b.put(1, 1);
  b.put(static_cast<std::uint32_t>(height), 13);
  b.put(1, 1);
  b.put(0, 1);  // progressive
  b.put(1, 1);  // no overlapped motion compensation
  b.put(0, 1);  // no sprite
  b.put(0, 1);  // 8-bit
  b.put(0, 1);  // H.263 quantisation
  b.put(1, 1);  // no complexity estimation
  b.put(1, 1);  // no resync markers
  b.put(0, 1);  // not data partitioned
  b.put(0, 1);  // not scalable
  const Bytes vol = b.done();
  h.insert(h.end(), vol.begin(), vol.end());
  return h;
}

// `count` pictures of pseudo-random sizes (the first with the stream headers),
// an intra picture every `gop`, 15 per second in the resolution 30000.
MovieInput pictures(int count, int gop = 10, unsigned seed = 7) {
  std::mt19937 rng(seed);
  MovieInput in;
  for (int i = 0; i < count; ++i) {
    Bytes s = i == 0 ? streamHeaders(176, 144) : Bytes{};
    const bool key = i % gop == 0;
    const Bytes vop = {0, 0, 1, 0xB6, static_cast<std::uint8_t>(key ? 0x10 : 0x50)};
    s.insert(s.end(), vop.begin(), vop.end());
    const std::size_t n = 40 + rng() % (key ? 900 : 300);
    for (std::size_t k = 0; k < n; ++k) s.push_back(static_cast<std::uint8_t>(1 + rng() % 255));
    in.video.push_back(std::move(s));
    in.key.push_back(key);
    in.times.push_back(static_cast<unsigned>(i * 2000));
  }
  in.resolution = 30000;
  in.endTime = static_cast<unsigned>(count * 2000);
  return in;
}

// MP3 frames of the sizes a 32 kbit/s stream has (with and without padding).
std::vector<Bytes> mp3Frames(int count, std::uint32_t header) {
  std::mt19937 rng(3);
  std::vector<Bytes> out;
  for (int i = 0; i < count; ++i) {
    Bytes f(static_cast<std::size_t>(i % 3 == 2 ? 105 : 104));
    for (int k = 0; k < 4; ++k) f[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(header >> (24 - 8 * k));
    for (std::size_t k = 4; k < f.size(); ++k) f[k] = static_cast<std::uint8_t>(rng());
    out.push_back(std::move(f));
  }
  return out;
}

constexpr std::uint32_t kMp3Mpeg1 = 0xFFFB5064u;  // MPEG-1 layer III, 32 kbit/s, 32 kHz
constexpr std::uint32_t kMp3Mpeg2 = 0xFFF35064u;  // MPEG-2 layer III, 16 kHz

const char kTitle[] = "Identity title";
const char kCopyright[] = "(c) 2026 nobody";
const char kAuthor[] = "an author";
const char kMemo[] = "a memo \x83\x65\x83\x58\x83\x67";  // CP932 bytes kept as they are

// The times of every box that carries them, zeroed.
void maskTimes(Bytes& f) {
  const std::function<void(const std::vector<Box>&)> walk = [&](const std::vector<Box>& boxes) {
    for (const Box& b : boxes) {
      if (b.type == "mvhd" || b.type == "tkhd" || b.type == "mdhd") {
        ASSERT_GE(b.size, 20u);
        ASSERT_EQ(f[b.offset + 8], 0) << "version 0 expected in " << b.type;
        for (std::uint64_t i = b.offset + 12; i < b.offset + 20; ++i) f[i] = 0;
      }
      walk(b.children);
    }
  };
  walk(walkBoxes(f));
}

std::uint64_t fnv1a(const Bytes& d) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t c : d) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

struct Case {
  const char* name;
  std::function<MovieInput()> input;
  std::uint64_t size;
  std::uint64_t hash;
};

MovieInput withAudio(MovieInput in, std::vector<Bytes> audio, int mode) {
  in.audio = std::move(audio);
  in.audioMode = mode;
  return in;
}

const Case kCases[] = {
    {"video_only", [] { return pictures(45); }, 10761, 0x8ac8824965f2f4b5ull},
    {"video_only_one_picture", [] { return pictures(1); }, 1064, 0x733c3e476d89c526ull},
    {"video_only_no_end_call",
     [] {
       MovieInput in = pictures(20);
       in.endTime = 0;
       return in;
     },
     5039, 0x360d353722ccf561ull},
    {"audio_only_qcelp14k", [] { return withAudio(MovieInput{}, qcelpPackets(120), 1); }, 4931, 0xef8d76f82a04d2acull},
    {"audio_only_qcelp6k8",
     [] {
       std::vector<Bytes> a = qcelpPackets(80, 5);
       for (Bytes& p : a) p.resize(17);
       return withAudio(MovieInput{}, a, 0);
     },
     2091, 0xbbc905c557b89e15ull},
    {"audio_only_qcelp_variable", [] { return withAudio(MovieInput{}, qcelpVariablePackets(130), 3); }, 3426,
     0xbcf36aef4d6e1157ull},
    {"audio_only_mp3", [] { return withAudio(MovieInput{}, mp3Frames(60, kMp3Mpeg2), static_cast<int>(kMp3Mpeg2)); },
     7064, 0x47a46f9956b207cdull},
    {"both_qcelp14k", [] { return withAudio(pictures(45), qcelpPackets(175), 1); }, 17505, 0x3e71b90e13fa7c64ull},
    {"both_qcelp6k8_fixed",
     [] {
       std::vector<Bytes> a = qcelpPackets(150, 9);
       for (Bytes& p : a) p.resize(17);
       return withAudio(pictures(45), a, 0);
     },
     13914, 0x289cbffe84e6760bull},
    {"both_qcelp_variable14k", [] { return withAudio(pictures(45), qcelpVariablePackets(160), 3); }, 14578,
     0xab1c3eecd517c3f0ull},
    {"both_qcelp_variable6k8", [] { return withAudio(pictures(30), qcelpVariablePackets(100, 4), 2); }, 9844,
     0xa8bfc6a763d9a546ull},
    {"both_mp3", [] { return withAudio(pictures(45), mp3Frames(90, kMp3Mpeg1), static_cast<int>(kMp3Mpeg1)); }, 20955,
     0x90b000a547f30139ull},
    {"both_audio_outlasts_video", [] { return withAudio(pictures(15), qcelpPackets(260), 1); }, 14080,
     0x2ea994b1dbf6fa97ull},
    {"both_video_outlasts_audio", [] { return withAudio(pictures(60), qcelpPackets(70), 1); }, 16764,
     0xbd647c47fa75f8c4ull},
    {"both_chunks_an_exact_multiple",
     [] {
       MovieInput in = withAudio(pictures(30), qcelpPackets(100), 1);
       in.framesPerChunk = 10;
       return in;
     },
     11393, 0xa3e5af837dd1ce5eull},
    {"both_picture_gap",
     [] {
       MovieInput in = withAudio(pictures(30), qcelpPackets(250), 1);
       for (std::size_t i = 15; i < in.times.size(); ++i) in.times[i] += 100000;
       in.endTime += 100000;
       return in;
     },
     16635, 0x1be944ce61f4f88bull},
    {"both_sound_far_ahead",
     [] {
       MovieInput in = withAudio(pictures(20), qcelpPackets(400), 1);
       in.lead = 7000;
       return in;
     },
     19670, 0x661aba571ccac48cull},
    {"both_no_end_calls",
     [] {
       MovieInput in = withAudio(pictures(30), qcelpPackets(90), 1);
       in.endTime = 0;
       in.endAudio = false;
       return in;
     },
     10991, 0x2cd72dadccc39205ull},
    {"properties_caption_and_ranges",
     [] {
       static const BRIF kRanges = {0, 3, {0xFFFFFFFFu, 500, 1200, 0}, {1000, 1500, 2400, 0}};
       MovieInput in = withAudio(pictures(40), qcelpPackets(150), 1);
       in.title = kTitle;
       in.copyright = kCopyright;
       in.author = kAuthor;
       in.memo = kMemo;
       in.caption = "<cuml><t s=0 e=1000>Hello</t><t s=1000 e=2000 l=\"mailto:a@b\">Link</t></cuml>";
       in.brif = &kRanges;
       return in;
     },
     15423, 0x721cee3052f83dbdull},
    {"title_only_video",
     [] {
       MovieInput in = pictures(10);
       in.title = kTitle;
       return in;
     },
     3419, 0x5453227cf9262369ull},
    {"caption_only_audio",
     [] {
       MovieInput in = withAudio(MovieInput{}, qcelpPackets(50), 1);
       in.caption = "<cuml></cuml>";
       return in;
     },
     2522, 0xb8b019ed857c0cddull},
};

class WriterIdentity : public ::testing::Test {
protected:
  TempDir dir_;
};

TEST_F(WriterIdentity, EveryKindOfMovieKeepsItsBytes) {
  std::string record;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file(std::string(c.name) + ".qvz");
    ASSERT_EQ(writeMovie(path, c.input()), kWriteOk);
    Bytes f = readFile(path);
    ASSERT_FALSE(f.empty());
    // the picture size comes from the stream headers
    const std::vector<Box> top = walkBoxes(f);
    for (const Box& trak : topBox(top, "moov")->children) {
      if (trak.type != "trak") continue;
      const Box* stsd = trak.find("mdia/minf/stbl/stsd");
      ASSERT_NE(stsd, nullptr);
      if (std::string(reinterpret_cast<const char*>(&f[stsd->offset + 20]), 4) == "mp4v") {
        EXPECT_EQ(be16(f, stsd->offset + 16 + 32), 176);
        EXPECT_EQ(be16(f, stsd->offset + 16 + 34), 144);
      }
    }
    maskTimes(f);
    const std::uint64_t h = fnv1a(f);
    char line[160];
    std::snprintf(line, sizeof line, "    %s: size %zu, hash 0x%016" PRIx64 "\n", c.name, f.size(), h);
    if (f.size() != c.size || h != c.hash) record += line;
    EXPECT_EQ(f.size(), c.size);
    EXPECT_EQ(h, c.hash);
  }
  if (!record.empty()) std::printf("figures that differ:\n%s", record.c_str());
}

// A caller's descriptor and sound in its own rate: the writer never closes
// the descriptor.
TEST_F(WriterIdentity, MovieBehindACallersBytesKeepsItsBytes) {
  const std::string path = dir_.file("handle.qvz");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::vector<Bytes> audio = qcelpPackets(60, 11);
  {
    FMP4Write w(nullptr);
    ASSERT_EQ(w.SetMovieFileHandle(fd), kSettingOk);
    ASSERT_EQ(w.SetAudioMode(1), kAudioModeOk);
    w.SetDecoderConfigDes(0, 1750, 14000, 14000);
    w.SetAudioConstValue(35, 160);
    w.SetWriteTrak(1);
    ASSERT_EQ(w.SetFlushConfig(1, 0, 50, 0, 1000, 4000), kSettingOk);
    w.SetTimeScale(8000, 2);
    for (const Bytes& p : audio) ASSERT_EQ(w.WriteMDAT(0, p.data(), static_cast<int>(p.size()), 0, 0), kWriteOk);
  }
  ASSERT_EQ(::close(fd), 0);  // still open: the writer left it to us
  Bytes movie = readFile(path);
  ASSERT_FALSE(movie.empty());
  maskTimes(movie);
  const std::uint64_t h = fnv1a(movie);
  if (movie.size() != 2831u || h != 0x20d7f98f99b8b165ull)
    std::printf("    handle: size %zu, hash 0x%016" PRIx64 "\n", movie.size(), h);
  EXPECT_EQ(movie.size(), 2831u);
  EXPECT_EQ(h, 0x20d7f98f99b8b165ull);
}

}  // namespace

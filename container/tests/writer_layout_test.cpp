// Layout of the files the writer produces, checked box by box with the
// test's own walker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "boxwell/mp4_write.h"
#include "test_util.h"

using namespace boxwell;
using namespace bwtest;

namespace {

const char kTitle[] = "Sample title";
const char kCopyright[] = "(c) nobody";
const char kMemo[] = "a memo";
const std::string kCaption = "<cuml><t>Hello</t></cuml>";
const std::uint8_t kTail[12] = {0xa8, 0x8c, 0x11, 0xd4, 0x81, 0x97, 0x00, 0x90, 0x27, 0x08, 0x77, 0x03};

struct Variant {
  const char* name;
  bool audio, video, extras;
  bool gap = false;       // the pictures jump 2.2 s ahead after the first second
  int audioFrames = 175;  // 3.5 s of sound after 2 s of pictures
  // Sparse pictures: the first `pictures` samples `spacing` ticks apart
  // (0: as made); and how far one track is fed ahead of the other.
  int pictures = 0;
  unsigned spacing = 0;
  unsigned gapTicks = 66000;
  int lead = 0;
};

class WriterLayout : public ::testing::TestWithParam<Variant> {
protected:
  static void SetUpTestSuite() {
    if (!haveTool("ffmpeg")) return;
    dir_ = new TempDir;
    video_ = new VideoStream(makeVideo(dir_->path(), 176, 144, 15, 2));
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
TempDir* WriterLayout::dir_ = nullptr;
VideoStream* WriterLayout::video_ = nullptr;

std::vector<std::pair<std::string, std::uint64_t>> flatten(const Box& b) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const Box& c : b.children) {
    out.emplace_back(c.type, c.size);
    auto sub = flatten(c);
    out.insert(out.end(), sub.begin(), sub.end());
  }
  return out;
}

// The chunk layout the format prescribes: groups of one audio chunk of N
// frames followed by the video samples of the same period.
struct Model {
  std::vector<std::uint64_t> audioChunks, videoChunks;  // media offsets after the end code shift
  std::vector<std::uint32_t> audioPer, videoPer;
  std::uint64_t endCode = 0;  // media offset of the end code
  std::uint64_t media = 0;    // media bytes without the end code
};

Model model(const MovieInput& in, bool a, bool v) {
  Model m;
  const std::size_t n = static_cast<std::size_t>(in.framesPerChunk);
  if (!(a && v)) {
    if (a) {
      m.audioChunks.push_back(0);
      m.audioPer.push_back(static_cast<std::uint32_t>(in.audio.size()));
      m.media = concat(in.audio).size();
    } else {
      m.videoChunks.push_back(0);
      m.videoPer.push_back(static_cast<std::uint32_t>(in.video.size()));
      m.media = concat(in.video).size();
      m.endCode = m.media;
    }
    return m;
  }
  std::uint64_t at = 0;
  std::size_t ai = 0, vi = 0;
  bool videoDone = false;
  for (std::size_t k = 1; ai < in.audio.size() || vi < in.video.size(); ++k) {
    std::uint32_t frames = 0;
    std::uint64_t bytes = 0;
    for (; ai < in.audio.size() && ai < k * n; ++ai, ++frames) bytes += in.audio[ai].size();
    if (frames) {
      m.audioChunks.push_back(at + (videoDone ? 4 : 0));
      m.audioPer.push_back(frames);
      at += bytes;
    }
    std::uint32_t samples = 0;
    bytes = 0;
    // sample time below k x N x 20 ms
    for (; vi < in.video.size() && std::uint64_t(in.times[vi]) * 1000 < k * n * 20 * in.resolution; ++vi, ++samples)
      bytes += in.video[vi].size();
    if (samples) {
      m.videoChunks.push_back(at);
      m.videoPer.push_back(samples);
      at += bytes;
      if (vi == in.video.size()) {
        m.endCode = at;
        videoDone = true;
      }
    }
  }
  m.media = at;
  return m;
}

std::vector<std::array<std::uint32_t, 3>> compactStsc(const std::vector<std::uint32_t>& per) {
  std::vector<std::array<std::uint32_t, 3>> out;
  for (std::size_t i = 0; i < per.size(); ++i)
    if (out.empty() || out.back()[1] != per[i]) out.push_back({static_cast<std::uint32_t>(i + 1), per[i], 1});
  return out;
}

TEST_P(WriterLayout, BoxesSizesTablesAndOffsets) {
  if (!video_) GTEST_SKIP() << "ffmpeg not available";
  const Variant p = GetParam();
  MovieInput in = avInput(*video_, p.audioFrames);
  if (p.pictures) {
    in.video.resize(p.pictures);
    in.key.resize(p.pictures);
    in.times.resize(p.pictures);
    in.endTime = p.pictures * 2000;
  }
  if (p.spacing) {
    for (std::size_t i = 0; i < in.times.size(); ++i) in.times[i] = static_cast<unsigned>(i * p.spacing);
    in.endTime = in.times.back() + 2000;
  }
  if (p.gap) {
    for (std::size_t i = 15; i < in.times.size(); ++i) in.times[i] += p.gapTicks;
    in.endTime += p.gapTicks;
  }
  in.lead = p.lead;
  if (!p.audio) in.audio.clear();
  if (!p.video) in.video.clear();
  if (p.extras) {
    in.title = kTitle;
    in.copyright = kCopyright;
    in.author = "";  // empty strings get no sub-box
    in.memo = kMemo;
    in.caption = kCaption;
  }
  const std::string path = dir_->file(std::string(p.name) + ".qvz");
  ASSERT_EQ(writeMovie(path, in), kWriteOk);
  const Bytes f = readFile(path);
  std::vector<Box> top;
  ASSERT_NO_THROW(top = walkBoxes(f));

  // top level
  std::vector<std::string> types;
  for (const Box& b : top) types.push_back(b.type);
  std::vector<std::string> want = {"ftyp"};
  if (p.extras) want.insert(want.end(), {"uuid", "uuid"});
  want.insert(want.end(), {"moov", "mdat"});
  ASSERT_EQ(types, want);
  const std::uint8_t ftyp[20] = {0, 0, 0, 20, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0, 'm', 'p', '4', '1'};
  EXPECT_EQ(0, std::memcmp(f.data(), ftyp, 20));

  std::uint64_t headerBytes = 20;
  if (p.extras) {
    const Box& prop = top[1];
    const std::uint64_t propSize = 28 + (8 + sizeof kTitle) + (8 + sizeof kCopyright) + (8 + sizeof kMemo);
    EXPECT_EQ(prop.size, propSize);
    EXPECT_EQ(0, std::memcmp(&f[prop.offset + 8], "prop", 4));
    EXPECT_EQ(0, std::memcmp(&f[prop.offset + 12], kTail, 12));
    EXPECT_EQ(be32(f, prop.offset + 24), 0u);
    std::uint64_t at = prop.offset + 28;
    for (auto [type, text] : {std::pair{"titl", kTitle}, {"rght", kCopyright}, {"memo", kMemo}}) {
      EXPECT_EQ(be32(f, at), 8 + std::strlen(text) + 1) << type;
      EXPECT_EQ(0, std::memcmp(&f[at + 4], type, 4));
      EXPECT_EQ(0, std::memcmp(&f[at + 8], text, std::strlen(text) + 1));
      at += be32(f, at);
    }
    EXPECT_EQ(at, prop.offset + prop.size);
    const Box& cap = top[2];
    EXPECT_EQ(cap.size, kCaption.size() + 28);
    EXPECT_EQ(0, std::memcmp(&f[cap.offset + 8], "cuml", 4));
    EXPECT_EQ(0, std::memcmp(&f[cap.offset + 12], kTail, 12));
    EXPECT_EQ(be32(f, cap.offset + 24), 0u);
    EXPECT_EQ(0, std::memcmp(&f[cap.offset + 28], kCaption.data(), kCaption.size()));
    headerBytes += prop.size + cap.size;
  }

  const Box& moov = *topBox(top, "moov");
  const Box& mdat = *topBox(top, "mdat");
  EXPECT_EQ(moov.offset, headerBytes);
  ASSERT_EQ(moov.children.size(), 1u + p.audio + p.video);
  EXPECT_EQ(moov.children[0].type, "mvhd");
  EXPECT_EQ(moov.children[0].size, 108u);
  EXPECT_EQ(be32(f, moov.children[0].offset + 20), 90000u);
  EXPECT_EQ(be32(f, moov.children[0].offset + 104), 2u + p.audio * p.video);  // next track ID
  EXPECT_EQ(mdat.offset, moov.offset + moov.size);

  const Model m = model(in, p.audio, p.video);
  const std::uint64_t base = mdat.offset + 8;
  EXPECT_EQ(mdat.size, 8 + m.media + (p.video ? 4 : 0));

  std::uint32_t videoDur = 0, audioDur = 0;
  int trakIndex = 0;
  for (int isVideo = 0; isVideo < 2; ++isVideo) {
    if (isVideo ? !p.video : !p.audio) continue;
    const Box& trak = *moov.child("trak", trakIndex++);
    const TrackTables t = readTables(f, trak);
    const std::uint32_t id = (isVideo && p.audio) ? 2 : 1;
    EXPECT_EQ(t.trackId, id);
    EXPECT_EQ(t.handler, isVideo ? "vide" : "soun");
    const std::size_t samples = isVideo ? in.video.size() : in.audio.size();

    // every box of the track in order, with the sizes the format fixes
    // the stream headers in front of the first group of pictures
    std::uint64_t headers = 0;
    while (isVideo && !(in.video[0][headers] == 0 && in.video[0][headers + 1] == 0 && in.video[0][headers + 2] == 1 &&
                        (in.video[0][headers + 3] == 0xB3 || in.video[0][headers + 3] == 0xB6)))
      ++headers;
    const std::uint64_t esds = isVideo ? 37 + headers : 202;
    const std::uint64_t stts = 16 + 8 * t.stts.size(), stss = 16 + 4 * t.stss.size();
    const std::uint64_t stsc = 16 + 12 * t.stsc.size(), stco = 16 + 4 * t.stco.size();
    const std::uint64_t stsz = 20 + (isVideo ? 4 * samples : 0);
    const std::uint64_t entry = (isVideo ? 86 : 36) + esds;
    const std::uint64_t stbl = 8 + 16 + entry + stts + (isVideo ? stss : 0) + stsc + stsz + stco;
    const std::uint64_t minf = 8 + (isVideo ? 20 : 16) + 36 + stbl;
    const std::uint64_t mdia = 8 + 32 + 33 + minf;
    std::vector<std::pair<std::string, std::uint64_t>> boxes = {
        {"tkhd", 92},   {"mdia", mdia},       {"mdhd", 32},
        {"hdlr", 33},   {"minf", minf},       {isVideo ? "vmhd" : "smhd", isVideo ? 20 : 16},
        {"dinf", 36},   {"dref", 28},         {"url ", 12},
        {"stbl", stbl}, {"stsd", 16 + entry}, {isVideo ? "mp4v" : "mp4a", entry},
        {"esds", esds}, {"stts", stts}};
    if (isVideo) boxes.emplace_back("stss", stss);
    boxes.insert(boxes.end(), {{"stsc", stsc}, {"stsz", stsz}, {"stco", stco}});
    EXPECT_EQ(flatten(trak), boxes);
    EXPECT_EQ(trak.size, 8 + 92 + mdia);

    // descriptor ES_ID = track ID
    const Box* es = trak.find("mdia/minf/stbl/stsd");
    ASSERT_TRUE(es);
    const Box& esdsBox = es->children[0].children[0];
    const std::uint64_t esIdAt = esdsBox.offset + 12 + (isVideo ? 2 : 3);
    EXPECT_EQ(be16(f, esIdAt), id);

    // chunks
    const auto& chunks = isVideo ? m.videoChunks : m.audioChunks;
    std::vector<std::uint32_t> wantOffsets;
    for (std::uint64_t c : chunks) wantOffsets.push_back(static_cast<std::uint32_t>(base + c));
    EXPECT_EQ(t.stco, wantOffsets);
    EXPECT_EQ(t.stsc, compactStsc(isVideo ? m.videoPer : m.audioPer));
    EXPECT_EQ(t.stszCount, samples);
    if (isVideo) {
      std::vector<std::uint32_t> sizes;
      for (const Bytes& s : in.video) sizes.push_back(static_cast<std::uint32_t>(s.size()));
      sizes.back() += 4;  // the end code belongs to the last picture
      EXPECT_EQ(t.stsz, sizes);
      std::vector<std::uint32_t> sync;
      for (std::size_t i = 0; i < in.key.size(); ++i)
        if (in.key[i]) sync.push_back(static_cast<std::uint32_t>(i + 1));
      EXPECT_EQ(t.stss, sync);
      // deltas at 90 kHz, the last one up to the end call's time
      std::vector<std::pair<std::uint32_t, std::uint32_t>> deltas;
      for (std::size_t i = 0; i < in.times.size(); ++i) {
        const unsigned next = i + 1 < in.times.size() ? in.times[i + 1] : in.endTime;
        const std::uint32_t d = next * 3 - in.times[i] * 3;
        if (!deltas.empty() && deltas.back().second == d)
          ++deltas.back().first;
        else
          deltas.emplace_back(1, d);
      }
      EXPECT_EQ(t.stts, deltas);
      videoDur = in.endTime * 3;
      const Box& mp4v = es->children[0];
      EXPECT_EQ(be16(f, mp4v.offset + 32), 176);
      EXPECT_EQ(be16(f, mp4v.offset + 34), 144);
      const Box& tkhd = *trak.child("tkhd");
      EXPECT_EQ(be32(f, tkhd.offset + 84), 0x01400000u);
      EXPECT_EQ(be32(f, tkhd.offset + 88), 0x00F00000u);
      EXPECT_EQ(be32(f, tkhd.offset + 28), in.endTime * 3);
      // decoder information = the stream headers of the first picture
      EXPECT_EQ(f[esdsBox.offset + 33], headers);
      EXPECT_EQ(0, std::memcmp(&f[esdsBox.offset + 34], in.video[0].data(), headers));
      // the end code follows the last picture
      const std::uint64_t ec = base + m.endCode;
      EXPECT_EQ(be32(f, ec), 0x000001B1u);
    } else {
      EXPECT_EQ(t.stszConst, 35u);
      const std::uint32_t frames = static_cast<std::uint32_t>(in.audio.size());
      EXPECT_EQ(t.stts, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{frames, 160}}));
      EXPECT_EQ(be32(f, trak.find("mdia/mdhd")->offset + 24), frames * 160u);
      audioDur = static_cast<std::uint32_t>(std::uint64_t(frames) * 160 * 90000 / 8000);
    }
    // the samples the tables describe are the ones handed in
    std::vector<Bytes> got = trackSamples(f, t);
    std::vector<Bytes> expect = isVideo ? in.video : in.audio;
    if (isVideo) expect.back().insert(expect.back().end(), {0, 0, 1, 0xB1});
    EXPECT_TRUE(got == expect);
  }
  // movie duration: the longer track at 90 kHz
  EXPECT_EQ(be32(f, moov.children[0].offset + 24), std::max(videoDur, audioDur));
}

INSTANTIATE_TEST_SUITE_P(
    All, WriterLayout,
    ::testing::Values(Variant{"av", true, true, false}, Variant{"v", false, true, false},
                      Variant{"a", true, false, false}, Variant{"av_extras", true, true, true},
                      Variant{"v_extras", false, true, true}, Variant{"a_extras", true, false, true},
                      // a jump over two audio periods; a whole number of audio chunks
                      Variant{"av_gap", true, true, false, true, 150},
                      // tracks far apart: a still picture under 29 s of sound
                      // fed first, pictures 8 s apart fed ahead of the sound,
                      // a 20 s gap with either track ahead
                      Variant{"av_still", true, true, false, false, 1500, 2, 870000, 0, 30000},
                      Variant{"av_8s", true, true, false, false, 1650, 4, 240240, 0, -8100},
                      Variant{"av_gap20_sound_ahead", true, true, false, true, 1400, 0, 0, 600600, 21000},
                      Variant{"av_gap20_pictures_ahead", true, true, false, true, 1400, 0, 0, 600600, -21000}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace

namespace {

// File offsets of a track's samples, chunk by chunk.
std::vector<std::uint64_t> sampleOffsets(const TrackTables& t) {
  const std::size_t count = t.stszConst ? t.stszCount : t.stsz.size();
  std::vector<std::uint64_t> out;
  std::size_t e = 0;
  for (std::size_t c = 0; c < t.stco.size(); ++c) {
    while (e + 1 < t.stsc.size() && t.stsc[e + 1][0] <= c + 1) ++e;
    std::uint64_t at = t.stco[c];
    for (std::uint32_t k = 0; k < t.stsc[e][1] && out.size() < count; ++k) {
      out.push_back(at);
      at += t.sampleSize(out.size() - 1);
    }
  }
  return out;
}

}  // namespace

// Each byte range of the property box ends at the later of the two tracks'
// samples that start at or after the given time (a track's last sample when
// none does); a range that does not run from the beginning counts from its
// start's sample on.
TEST(WriterBrif, RangeBytesFollowTheSampleTables) {
  if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg not available";
  TempDir dir;
  const VideoStream v = makeVideo(dir.path(), 176, 144, 15, 2);
  MovieInput in = avInput(v, 175);
  // from the start; inside both tracks; past the end of both; start after end
  const std::uint32_t starts[4] = {0xFFFFFFFFu, 500, 1234, 1500};
  const std::uint32_t ends[4] = {1000, 1500, 60000, 500};
  BRIF ranges{};
  ranges.count = 4;
  std::copy(starts, starts + 4, ranges.start);
  std::copy(ends, ends + 4, ranges.end);
  in.brif = &ranges;
  const std::string path = dir.file("brif.qvz");
  ASSERT_EQ(writeMovie(path, in), kWriteOk);
  const Bytes f = readFile(path);
  std::vector<Box> top;
  ASSERT_NO_THROW(top = walkBoxes(f));
  ASSERT_EQ(top.size(), 4u);
  ASSERT_EQ(top[1].type, "uuid");
  const std::uint64_t brif = top[1].offset + 28;
  ASSERT_EQ(be32(f, brif), 12u + 12 * 4);
  ASSERT_EQ(0, std::memcmp(&f[brif + 4], "brif", 4));
  ASSERT_EQ(be32(f, brif + 8), 4u);

  struct Track {
    std::uint32_t timescale;
    std::vector<std::uint64_t> starts, offsets;  // per sample
  };
  std::vector<Track> tracks;
  const Box& moov = *topBox(top, "moov");
  for (int i = 0; i < 2; ++i) {
    const Box& trak = *moov.child("trak", i);
    const TrackTables t = readTables(f, trak);
    Track tr;
    tr.timescale = be32(f, trak.find("mdia/mdhd")->offset + 20);
    tr.offsets = sampleOffsets(t);
    std::uint64_t when = 0;
    for (const auto& [n, delta] : t.stts)
      for (std::uint32_t k = 0; k < n; ++k, when += delta) tr.starts.push_back(when);
    ASSERT_EQ(tr.starts.size(), tr.offsets.size());
    tracks.push_back(tr);
  }
  auto offsetAt = [&](std::uint32_t ms) {
    std::uint64_t best = 0;
    for (const Track& tr : tracks) {
      const std::uint64_t target = std::uint64_t(ms) * tr.timescale / 1000;
      std::size_t i = 0;
      while (i + 1 < tr.starts.size() && tr.starts[i] < target) ++i;
      best = std::max(best, tr.offsets[i]);
    }
    return best;
  };
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t at = brif + 12 + 12 * i;
    EXPECT_EQ(be32(f, at), starts[i]) << i;
    EXPECT_EQ(be32(f, at + 4), ends[i]) << i;
    const std::uint64_t e = offsetAt(ends[i]);
    const std::uint64_t want = starts[i] == 0xFFFFFFFFu ? e : e - std::min(e, offsetAt(starts[i])) + 1;
    EXPECT_EQ(be32(f, at + 8), want) << i;
  }
  // the first range reaches into the media
  EXPECT_GT(be32(f, brif + 12 + 8), top[3].offset + 8);
}

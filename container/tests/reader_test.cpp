// The reader gives back, sample for sample, what the writer wrote and what
// ffmpeg muxed, with the values the player and the caption editor use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "boxwell/mp4_read.h"
#include "boxwell/mp4_write.h"
#include "test_util.h"

using namespace boxwell;
using namespace bwtest;

namespace {

// Compares what the reader returns with the samples that went into a movie, written from a short
// encoded clip or made by ffmpeg. One clip and one temporary directory serve the whole suite, and
// without ffmpeg the tests are skipped. openMovie takes a new reader through open, property
// search, movie search and parse, in that order; readVideo and readAudio then drain the two
// streams, which keep separate positions in the one file.
class ReaderTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Returning early leaves video_ null, which SetUp takes as the sign to skip. The clip has 15
    // pictures a second for 2 seconds, and the 2000 ms duration expected below rests on that.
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
  void SetUp() override {
    if (!video_) GTEST_SKIP() << "ffmpeg not available";
  }
  static TempDir* dir_;
  static VideoStream* video_;
};
TempDir* ReaderTest::dir_ = nullptr;
VideoStream* ReaderTest::video_ = nullptr;

// Opens, checks and parses a movie.
void openMovie(FMP4Read& r, const std::string& path) {
  // A failed ASSERT returns from this function and not from the test, so the caller goes on with a
  // reader that is not parsed.
  ASSERT_EQ(r.ReadFileOpen(path.c_str()), kFileOk);
  ASSERT_EQ(r.SearchUUID(), kReadOk);
  ASSERT_EQ(r.SearchMOOV(), kMoovFound);
  ASSERT_EQ(r.ReadMOOV(), kReadOk);
}

// Every video sample through GetVideoBuf with room for `room` bytes.
Bytes readVideo(FMP4Read& r, int room, int* calls = nullptr) {
  Bytes out, buf(static_cast<std::size_t>(room));
  int n, c = 0;
  // Stops on 0 as well as on negative results: 0 means too little room and consumes nothing, so
  // the same call would repeat for ever.
  while ((n = r.GetVideoBuf(reinterpret_cast<char*>(buf.data()), room)) > 0) {
    out.insert(out.end(), buf.begin(), buf.begin() + n);
    ++c;
  }
  EXPECT_EQ(n, kStreamEnded);  // never "no room" when the room holds the largest sample
  if (calls) *calls = c;
  return out;
}

Bytes readAudio(FMP4Read& r, int frames) {
  // Needs a movie with audio, since the frame size is -1 without it. GetAudioBuf takes its room in
  // frames, so the buffer holds that many times the frame size.
  const int fs = r.GetAudioFrameSize();
  Bytes out, buf(static_cast<std::size_t>(fs * frames));
  int n;
  while ((n = r.GetAudioBuf(reinterpret_cast<char*>(buf.data()), frames)) > 0)
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  EXPECT_EQ(n, kStreamEnded);
  return out;
}

TEST_F(ReaderTest, ReadsBackWhatTheWriterWrote) {
  struct Row {
    const char* name;
    bool audio, video;
    int mode;
    int room;  // GetVideoBuf room
  };
  // A room of 0 is raised to the largest sample size further down, which gives the smallest buffer
  // that can still take each sample.
  const Row rows[] = {{"av", true, true, 1, 65536},          {"av_small_room", true, true, 1, 0},
                      {"v", false, true, 1, 16384},          {"a", true, false, 1, 0},
                      {"av_variable", true, true, 3, 65536}, {"a_half", true, false, 0, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MovieInput in = avInput(*video_, 160);
    in.audioMode = row.mode;
    if (row.mode == 3) in.audio = qcelpVariablePackets(160);
    // The half-rate row cuts the 35-byte packets to 17 bytes and sets the first byte, which names
    // the rate, to match.
    if (row.mode == 0)
      for (Bytes& p : in.audio) p.resize(17), p[0] = 3;
    if (!row.audio) in.audio.clear();
    if (!row.video) in.video.clear();
    in.title = "T";
    in.memo = "memo";
    const std::string path = dir_->file(std::string(row.name) + ".qvz");
    ASSERT_EQ(writeMovie(path, in), kWriteOk);

    FMP4Read r(nullptr);
    openMovie(r, path);
    EXPECT_EQ(r.GetWriteTrak(), (row.audio ? 1 : 0) | (row.video ? 2 : 0));
    char text[16];
    // The text getters return the full length without the NUL, even when the buffer is smaller:
    // "memo" into 3 bytes returns 4 and leaves "me". A result not below the buffer size thus means
    // the text was cut.
    EXPECT_EQ(r.GetUdatTITL(text, sizeof text), 1);
    EXPECT_STREQ(text, "T");
    EXPECT_EQ(r.GetUdatMEMO(text, 3), 4);  // cut to the buffer
    EXPECT_STREQ(text, "me");
    unsigned short lang = 7;
    EXPECT_EQ(r.GetUdatCPRT(&lang, text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(lang, 0);

    if (row.video) {
      MP4VideoESInfo es{};
      r.GetVideoESInfo(&es);
      EXPECT_EQ(es.width, 176);
      EXPECT_EQ(es.height, 144);
      unsigned b, m, a;
      EXPECT_EQ(r.GetDecoderConfigDes(1, &b, &m, &a), kReadOk);
      EXPECT_EQ(b, 20480u);
      EXPECT_EQ(a, 64000u);
      EXPECT_EQ(r.GetVideoDuration(), 2000u);
      // An ASSERT, because the vector below is sized by the number of pictures while the reader
      // fills it by its own count.
      ASSERT_EQ(r.GetVideoSttsSampleCount(), in.video.size());
      std::vector<unsigned> deltas(in.video.size());
      EXPECT_EQ(r.GetVideoSttsSampleDelta(deltas.data()), kReadOk);
      EXPECT_EQ(deltas, std::vector<unsigned>(in.video.size(), 6000));
      unsigned char dsi[64];
      const int dlen = r.GetVideoDecoderInfo(dsi, sizeof dsi);
      ASSERT_GT(dlen, 0);
      EXPECT_EQ(0, std::memcmp(dsi, in.video[0].data(), static_cast<std::size_t>(dlen)));
      Bytes want = concat(in.video);
      // The end-of-sequence code is not part of the input samples, yet it comes back behind the
      // last one.
      want.insert(want.end(), {0, 0, 1, 0xB1});
      // sample 10 starts at 10 x 6000 ticks = 666 ms
      long long off = r.GetVideoOffset(667);
      ASSERT_GT(off, 0);
      const int room = std::max(row.room, r.GetMaxVideoBufferSize());
      // Reads from the first sample although GetVideoOffset ran before, so the lookup must not
      // move the read position.
      EXPECT_TRUE(readVideo(r, room) == want);
      const Bytes f = readFile(path);
      const Bytes& s11 = in.video[11];
      EXPECT_EQ(0, std::memcmp(&f[static_cast<std::size_t>(off)], s11.data(), s11.size()));
    } else {
      EXPECT_EQ(r.GetVideoBuf(text, sizeof text), kStreamEnded);
      EXPECT_EQ(r.GetVideoSttsSampleCount(), 0u);
    }
    if (row.audio) {
      const int modeWant = row.mode;
      EXPECT_EQ(r.GetAudioMode(), modeWant);
      // 160 packets of 20 ms each.
      EXPECT_EQ(r.GetAudioDuration(), 3200u);
      QCelpHeader q{};
      EXPECT_EQ(r.GetQClepHeader(&q), kReadOk);
      EXPECT_EQ(q.samplingRate, 8000);
      EXPECT_EQ(q.numRates, row.mode >= 2 ? 5u : 0u);
      EXPECT_TRUE(readAudio(r, 8) == concat(in.audio));
    } else {
      EXPECT_EQ(r.GetAudioMode(), kAudioNone);
      EXPECT_EQ(r.GetAudioFrameSize(), -1);
    }
  }
}

TEST_F(ReaderTest, PartialReadsKeepTheirPlace) {
  MovieInput in = avInput(*video_, 60);
  const std::string path = dir_->file("partial.qvz");
  ASSERT_EQ(writeMovie(path, in), kWriteOk);
  FMP4Read r(nullptr);
  openMovie(r, path);
  Bytes buf(200000);
  char* p = reinterpret_cast<char*>(buf.data());
  // too little room for the first picture: 0, and nothing is consumed
  EXPECT_EQ(r.GetVideoBuf(p, static_cast<int>(in.video[0].size()) - 1), kStreamNoRoom);
  EXPECT_EQ(r.GetVideoBuf(p, static_cast<int>(in.video[0].size())), static_cast<int>(in.video[0].size()));
  EXPECT_EQ(0, std::memcmp(p, in.video[0].data(), in.video[0].size()));
  // audio and video reads alternate on the one file
  EXPECT_EQ(r.GetAudioBuf(p, 3), 3 * 35);
  EXPECT_EQ(0, std::memcmp(p, in.audio[0].data(), 35));
  // Sample 1 comes next although audio was read in between, so a read must not rely on where the
  // other stream left the file position.
  EXPECT_EQ(r.GetVideoBuf(p, static_cast<int>(in.video[1].size())), static_cast<int>(in.video[1].size()));
  EXPECT_EQ(0, std::memcmp(p, in.video[1].data(), in.video[1].size()));
  // more frames than are left: the rest, then the end
  EXPECT_EQ(r.GetAudioBuf(p, 1000), 57 * 35);
  EXPECT_EQ(0, std::memcmp(p + 56 * 35, in.audio[59].data(), 35));
  EXPECT_EQ(r.GetAudioBuf(p, 1), kStreamEnded);
  // The stream has ended, yet a request for no frames reports the missing room: that check comes
  // before the one for the end.
  EXPECT_EQ(r.GetAudioBuf(p, 0), kStreamNoRoom);
}

// ffmpeg-made MP4s (brand patched to isom/mp41) read the same as ffmpeg's own
// stream copy, multi-entry chunk tables included.
TEST_F(ReaderTest, ReadsFfmpegMadeFilesLikeStreamCopy) {
  const Bytes qcp = makeQcp(qcelpPackets(250, 7), false);
  const std::string qcpPath = dir_->file("a.qcp");
  writeFile(qcpPath, qcp);
  const std::string mp4 = dir_->file("ff.mp4");
  RunResult mk = run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=15 -i '" + qcpPath +
                     "' -t 5 -c:v mpeg4 -c:a copy -f mp4 '" + mp4 + "'");
  ASSERT_EQ(mk.status, 0) << mk.err;
  Bytes f = readFile(mp4);
  // The reader wants minor version 0 and mp41 at byte 16. The length is given because the text
  // begins with NUL bytes, where a string copy would stop.
  std::memcpy(&f[12], "\0\0\0\0mp41", 8);  // isom, minor 0, first compatible brand mp41
  writeFile(mp4, f);
  const std::vector<Box> top = walkBoxes(f);
  int multiEntry = 0;
  // Counts the tracks whose stsc has more than one entry. Without such a track the test would not
  // show that the reader changes the number of samples per chunk at the right chunk.
  for (const Box& trak : topBox(top, "moov")->children)
    if (trak.type == "trak" && readTables(f, trak).stsc.size() > 1) ++multiEntry;
  ASSERT_GT(multiEntry, 0) << "the fixture should interleave chunks of varying length";

  RunResult v = run("ffmpeg -nostdin -v error -i '" + mp4 + "' -map 0:v -c copy -f m4v -");
  RunResult a = run("ffmpeg -nostdin -v error -i '" + mp4 + "' -map 0:a -c copy -f data -");
  ASSERT_EQ(v.err, "");
  ASSERT_EQ(a.err, "");
  FMP4Read r(nullptr);
  openMovie(r, mp4);
  EXPECT_EQ(r.GetWriteTrak(), 3);
  EXPECT_TRUE(readVideo(r, 65536) == Bytes(v.out.begin(), v.out.end()));
  EXPECT_TRUE(readAudio(r, 8) == Bytes(a.out.begin(), a.out.end()));
  // ffmpeg keeps the stream headers only in the esds
  unsigned char dsi[256];
  const int n = r.GetVideoDecoderInfo(dsi, sizeof dsi);
  ASSERT_GT(n, 20);
  EXPECT_EQ(dsi[3], 0xB0);
  MP4VideoESInfo es{};
  r.GetVideoESInfo(&es);
  EXPECT_EQ(es.width, 176);
  EXPECT_EQ(es.height, 144);
  EXPECT_EQ(r.GetVideoSttsSampleCount(), 75u);
  // other timescales come out in 90 kHz ticks
  std::vector<unsigned> d(75);
  ASSERT_EQ(r.GetVideoSttsSampleDelta(d.data()), kReadOk);
  EXPECT_EQ(d[0], 6000u);
  EXPECT_EQ(r.GetVideoDuration(), 5000u);
  // no information block and an average bit rate of neither kind
  EXPECT_EQ(r.GetAudioMode(), kAudioUnknown);
}

TEST_F(ReaderTest, ChecksThePrefixAndTheHandlers) {
  MovieInput in = avInput(*video_, 10);
  const std::string path = dir_->file("base.qvz");
  ASSERT_EQ(writeMovie(path, in), kWriteOk);
  const Bytes good = readFile(path);
  struct Row {
    const char* name;
    void (*edit)(Bytes&);
    int search;
  };
  const Row rows[] = {
      {"not mp41", [](Bytes& f) { std::memcpy(&f[16], "avc1", 4); }, kMoovNotOurBrand},
      {"minor version", [](Bytes& f) { f[15] = 1; }, kMoovNotOurBrand},
      {"longer ftyp",
       [](Bytes& f) {
         // a further compatible brand: bytes 4..19 stay, the box is skipped by its size
         Bytes g(f.begin(), f.begin() + 20);
         g[3] = 24;
         g.insert(g.end(), {'i', 's', 'o', 'm'});
         g.insert(g.end(), f.begin() + 20, f.end());
         // the chunk offsets move by 4
         f = g;
         // Walked after the insertion, so the stco positions fit the new layout. Without the added
         // 4, samples would be read four bytes too early.
         const std::vector<Box> top = walkBoxes(f);
         for (const Box& trak : topBox(top, "moov")->children) {
           if (trak.type != "trak") continue;
           const Box* stco = trak.find("mdia/minf/stbl/stco");
           const std::uint32_t n = be32(f, stco->offset + 12);
           for (std::uint32_t i = 0; i < n; ++i) {
             const std::uint64_t at = stco->offset + 16 + 4 * i;
             const std::uint32_t v = be32(f, at) + 4;
             f[at] = static_cast<std::uint8_t>(v >> 24), f[at + 1] = static_cast<std::uint8_t>(v >> 16);
             f[at + 2] = static_cast<std::uint8_t>(v >> 8), f[at + 3] = static_cast<std::uint8_t>(v);
           }
         }
       },
       kMoovFound},
      {"no handler",
       [](Bytes& f) {
         // The bound keeps the four-byte comparison inside the file. A match in media data is
         // renamed too, which makes no difference because this row ends at the search.
         for (std::size_t i = 0; i + 4 <= f.size(); ++i)
           if (!std::memcmp(&f[i], "vide", 4) || !std::memcmp(&f[i], "soun", 4)) std::memcpy(&f[i], "text", 4);
       },
       kMoovMalformed},
      {"zero sample size",
       [](Bytes& f) {
         const std::vector<Box> top = walkBoxes(f);
         const Box* stsz = topBox(top, "moov")->child("trak", 1)->find("mdia/minf/stbl/stsz");
         std::memset(&f[stsz->offset + 20], 0, 4);
       },
       kMoovMalformed},
  };
  for (const Row& row : rows) {
    Bytes f = good;
    row.edit(f);
    const std::string p = dir_->file("edit.qvz");
    writeFile(p, f);
    // Each row takes a new reader, because one that already has a file refuses to open another.
    FMP4Read r(nullptr);
    ASSERT_EQ(r.ReadFileOpen(p.c_str()), kFileOk);
    EXPECT_EQ(r.SearchMOOV(), row.search) << row.name;
    if (row.search == kMoovFound) {
      EXPECT_EQ(r.ReadMOOV(), kReadOk);
      Bytes want = concat(in.video);
      want.insert(want.end(), {0, 0, 1, 0xB1});
      EXPECT_TRUE(readVideo(r, 65536) == want) << row.name;
    }
  }
  FMP4Read r(nullptr);
  // A failed open leaves the reader free, so the same object can open a good file later. Without a
  // file, GetVideoBuf reports just that, ahead of the null buffer and the missing room.
  EXPECT_EQ(r.ReadFileOpen(nullptr), kFileNoPath);
  EXPECT_EQ(r.ReadFileOpen(dir_->file("missing.qvz").c_str()), kFileCannotOpen);
  EXPECT_EQ(r.SearchUUID(), kReadFailed);
  EXPECT_EQ(r.GetVideoBuf(nullptr, 0), kStreamNoFile);
  EXPECT_EQ(r.ReadFileOpen(path.c_str()), kFileOk);
  EXPECT_EQ(r.ReadFileOpen(path.c_str()), kFileAlreadySet);
}

// A movie with audio whose video track has no chunk plays as audio only; of
// two video tracks the last plays.
TEST_F(ReaderTest, UnusableAndRepeatedTracks) {
  MovieInput in = avInput(*video_, 60);
  const std::string path = dir_->file("tracks.qvz");
  ASSERT_EQ(writeMovie(path, in), kWriteOk);
  Bytes f = readFile(path);
  const std::vector<Box> top = walkBoxes(f);
  const Box* vstco = topBox(top, "moov")->child("trak", 1)->find("mdia/minf/stbl/stco");
  Bytes empty = f;
  // Only the count is cleared and the box keeps its size, so the structure stays intact while the
  // track has no chunk to read.
  std::memset(&empty[vstco->offset + 12], 0, 4);  // entry count 0
  const std::string p = dir_->file("novideo.qvz");
  writeFile(p, empty);
  FMP4Read r(nullptr);
  openMovie(r, p);
  EXPECT_EQ(r.GetWriteTrak(), 1);
  EXPECT_EQ(r.GetVideoBuf(nullptr, 10), kStreamEnded);
  EXPECT_TRUE(readAudio(r, 50) == concat(in.audio));
}

}  // namespace

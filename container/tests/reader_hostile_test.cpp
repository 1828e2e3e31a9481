// Damaged and hostile files: every case ends in a defined result, never in a
// crash, a hang or a read outside a buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "boxwell/mp4_read.h"
#include "test_util.h"

using namespace boxwell;
using namespace bwtest;

namespace {

// Edits copies of a small generated movie and checks what the reader reports for each. The fixture
// keeps the movie's bytes and their box tree; a test changes fields at offsets taken from that
// tree and gives the copy to runWith, which saves it and drives the reader through exercise. The
// results come back in an Outcome. The offsets belong to the undamaged layout, so edits overwrite
// in place, and an edit that adds bytes goes through insertBytes, which walks the boxes again.
void put32(Bytes& f, std::uint64_t at, std::uint32_t v) {
  f[at] = static_cast<std::uint8_t>(v >> 24);
  f[at + 1] = static_cast<std::uint8_t>(v >> 16);
  f[at + 2] = static_cast<std::uint8_t>(v >> 8);
  f[at + 3] = static_cast<std::uint8_t>(v);
}

// A small movie with both tracks, properties and captions, made without ffmpeg.
Bytes baseMovie(const std::string& dir, MovieInput* keep = nullptr) {
  MovieInput in;
  // Sizes start at 4 + 50 + 0 = 54 bytes and stay below 354. Because they differ, stsz has to hold
  // a size table, which the damage rows overwrite.
  for (int i = 0; i < 40; ++i) {
    Bytes s = {0, 0, 1, 0xB6};
    for (int k = 0; k < 50 + (i * 37) % 300; ++k) s.push_back(static_cast<std::uint8_t>(i + k));
    in.video.push_back(s);
    in.key.push_back(i % 10 == 0);
    in.times.push_back(static_cast<unsigned>(i * 2000));
  }
  in.endTime = 80000;
  in.audio = qcelpPackets(150);
  in.title = "title";
  in.copyright = "rights";
  in.memo = "memo";
  in.caption = "<cuml>x</cuml>";
  const std::string path = dir + "/base.qvz";
  if (writeMovie(path, in) != 0) return {};
  if (keep) *keep = in;
  return readFile(path);
}

const Box* trakBox(const std::vector<Box>& top, int index) { return topBox(top, "moov")->child("trak", index); }
const Box* table(const std::vector<Box>& top, int trak, const char* name) {
  return trakBox(top, trak)->find(std::string("mdia/minf/stbl/") + name);
}

// Inserts bytes at `at` and grows every box that holds that place, moving the
// chunk offsets behind it.
void insertBytes(Bytes& f, std::uint64_t at, const Bytes& add) {
  const std::vector<Box> top = walkBoxes(f);
  std::vector<std::uint64_t> grow;
  // Both comparisons are strict: a box that starts at the place is pushed back whole and one that
  // ends there stays put, so neither grows. Children are visited only under a growing box, since
  // no other can hold the place.
  std::function<void(const std::vector<Box>&)> visit = [&](const std::vector<Box>& boxes) {
    for (const Box& b : boxes)
      if (b.offset < at && at < b.offset + b.size) {
        grow.push_back(b.offset);
        visit(b.children);
      }
  };
  visit(top);
  std::vector<std::uint64_t> stcoEntries;
  // Needs both tracks. An stco box has its entry count at +12 and entry i at +16 + 4 * i. Entries
  // grow without a look at where they point, which is right only while the media data lies behind
  // the insertion.
  for (int t = 0; t < 2; ++t) {
    const Box* stco = table(top, t, "stco");
    const std::uint32_t n = be32(f, stco->offset + 12);
    for (std::uint32_t i = 0; i < n; ++i) stcoEntries.push_back(stco->offset + 16 + 4 * i);
  }
  // The collected positions belong to the layout before the insertion, so both patches come first
  // and the bytes go in last.
  for (std::uint64_t e : stcoEntries) put32(f, e, be32(f, e) + static_cast<std::uint32_t>(add.size()));
  for (std::uint64_t g : grow) put32(f, g, be32(f, g) + static_cast<std::uint32_t>(add.size()));
  f.insert(f.begin() + static_cast<long>(at), add.begin(), add.end());
}

// A call the run did not get to.
constexpr int kNotReached = 99;

// Results start at kNotReached, which tells a call that failed from one that an earlier failure
// prevented. An end value stays 0 when a read loop uses up its bound, so expecting kStreamEnded
// also catches a reader that never finishes.
struct Outcome {
  int uuid = kNotReached, search = kNotReached, parse = kNotReached;
  Bytes video, audio;
  int videoEnd = 0, audioEnd = 0;
  unsigned sampleCount = 0;
  std::string title;
};

// Runs everything a player does with a file, with bounded loops.
Outcome exercise(const std::string& path) {
  Outcome o;
  FMP4Read r(nullptr);
  if (r.ReadFileOpen(path.c_str()) != 0) return o;
  o.uuid = r.SearchUUID();
  char title[64];
  r.GetUdatTITL(title, sizeof title);
  o.title = title;
  o.search = r.SearchMOOV();
  if (o.search != kMoovFound) return o;
  o.parse = r.ReadMOOV();
  if (o.parse != kReadOk) return o;
  r.GetAudioMode();
  MP4VideoESInfo es{};
  r.GetVideoESInfo(&es);
  unsigned a, b, c;
  r.GetDecoderConfigDes(1, &a, &b, &c);
  r.GetVideoDuration();
  r.GetAudioDuration();
  r.GetVideoOffset(500);
  unsigned char dsi[16];
  r.GetVideoDecoderInfo(dsi, sizeof dsi);
  const unsigned count = r.GetVideoSttsSampleCount();
  o.sampleCount = count;
  // EXPECT_LE does not leave the function, so the if below keeps a wild count from sizing the
  // vector. The extra element keeps the vector from being empty at count 0.
  EXPECT_LE(count, 100000u);
  if (count <= 100000u) {
    std::vector<unsigned> deltas(count + 1);
    r.GetVideoSttsSampleDelta(deltas.data());
  }
  QCelpHeader q{};
  r.GetQClepHeader(&q);
  // room for the largest sample, as every caller sizes it
  Bytes buf(static_cast<std::size_t>(std::max(1 << 16, r.GetMaxVideoBufferSize())));
  for (int i = 0; i < 100000; ++i) {
    const int n = r.GetVideoBuf(reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()));
    if (n <= 0) {
      o.videoEnd = n;
      break;
    }
    o.video.insert(o.video.end(), buf.begin(), buf.begin() + n);
  }
  const int fs = r.GetAudioFrameSize();
  // Without audio the frame size is -1 and the loop is skipped. The cap keeps 8 frames inside buf:
  // 8 * 4096 = 32768, and buf has at least 65536 bytes.
  if (fs > 0 && fs <= 4096) {
    for (int i = 0; i < 100000; ++i) {
      const int n = r.GetAudioBuf(reinterpret_cast<char*>(buf.data()), 8);
      if (n <= 0) {
        o.audioEnd = n;
        break;
      }
      o.audio.insert(o.audio.end(), buf.begin(), buf.begin() + n);
    }
  }
  return o;
}

// The movie is made anew for each test. Box pointers into top_ stay valid for the whole test,
// because the edits go to copies of base_.
class ReaderHostile : public ::testing::Test {
protected:
  void SetUp() override {
    base_ = baseMovie(dir_.path(), &in_);
    ASSERT_FALSE(base_.empty());
    top_ = walkBoxes(base_);
  }
  Outcome runWith(const Bytes& f) {
    const std::string p = dir_.file("x.qvz");
    writeFile(p, f);
    return exercise(p);
  }
  TempDir dir_;
  MovieInput in_;
  Bytes base_;
  std::vector<Box> top_;
};

TEST_F(ReaderHostile, TruncatedAnywhere) {
  const Box& moov = *topBox(top_, "moov");
  const Outcome whole = runWith(base_);
  ASSERT_EQ(whole.parse, kReadOk);
  // Cuts fall 3 bytes apart through the headers and tables, up to 16 bytes past moov, and 97 apart
  // in the rest.
  for (std::uint64_t cut = 0; cut < base_.size(); cut += cut < moov.offset + moov.size + 16 ? 3 : 97) {
    const Outcome o = runWith(Bytes(base_.begin(), base_.begin() + static_cast<long>(cut)));
    SCOPED_TRACE(cut);
    if (cut < 20) {
      EXPECT_EQ(o.search, kMoovShortFile);
    } else if (cut < moov.offset + moov.size) {
      EXPECT_TRUE(o.search == kMoovNone || o.search == kMoovShortFile || o.search == kMoovMalformed) << o.search;
    } else {
      // the tables are whole; the samples stop where the file stops
      ASSERT_EQ(o.search, kMoovFound);
      ASSERT_EQ(o.parse, kReadOk);
      EXPECT_EQ(o.videoEnd, kStreamEnded);
      EXPECT_LE(o.video.size(), whole.video.size());
      // Compares as a prefix: a cut may drop samples from the end but must not change or skip one
      // before it.
      EXPECT_TRUE(std::equal(o.video.begin(), o.video.end(), whole.video.begin()));
      EXPECT_TRUE(std::equal(o.audio.begin(), o.audio.end(), whole.audio.begin()));
    }
  }
}

TEST_F(ReaderHostile, DamagedBoxesAndTables) {
  struct Row {
    const char* name;
    std::function<void(Bytes&, const std::vector<Box>&)> edit;
    int search, parse;
  };
  // Places count from the start of a box: the entry count is at +12 in stts, stsc, stco and stss,
  // while stsz has its constant size at +12, the count at +16 and sizes from +20. The huge counts
  // also try the arithmetic: 0x40000000 stsc entries of 12 bytes come to 0 in 32 bits, and
  // 0x3FFFFFFF stco entries of 4 bytes plus the 16 before them come to 12, so a 32-bit length
  // check would let both pass.
  const std::vector<Row> rows = {
      {"top size 0", [](Bytes& f, auto& t) { put32(f, t[1].offset, 0); }, kMoovBadTopBox, kNotReached},
      {"top size 1 (64-bit)", [](Bytes& f, auto& t) { put32(f, t[1].offset, 1); }, kMoovBadTopBox, kNotReached},
      {"top size 7", [](Bytes& f, auto& t) { put32(f, t[1].offset, 7); }, kMoovBadTopBox, kNotReached},
      {"top size past the end", [](Bytes& f, auto& t) { put32(f, t[2].offset, 0x7FFFFFFF); }, kMoovNone, kNotReached},
      {"moov past the end", [](Bytes& f, auto& t) { put32(f, topBox(t, "moov")->offset, 0x7FFFFFF0); }, kMoovMalformed,
       kNotReached},
      {"trak size 0", [](Bytes& f, auto& t) { put32(f, trakBox(t, 0)->offset, 0); }, kMoovMalformed, kNotReached},
      {"trak size 7", [](Bytes& f, auto& t) { put32(f, trakBox(t, 1)->offset, 7); }, kMoovMalformed, kNotReached},
      {"stsz size 1", [](Bytes& f, auto& t) { put32(f, table(t, 1, "stsz")->offset, 1); }, kMoovMalformed, kNotReached},
      {"child past its parent",
       [](Bytes& f, auto& t) { put32(f, table(t, 0, "stts")->offset, be32(f, table(t, 0, "stts")->offset) + 64); }, -7,
       99},
      {"huge stts count", [](Bytes& f, auto& t) { put32(f, table(t, 1, "stts")->offset + 12, 0xFFFFFFFF); }, kMoovFound,
       kReadFailed},
      {"huge stsz count", [](Bytes& f, auto& t) { put32(f, table(t, 1, "stsz")->offset + 16, 0xFFFFFFFF); }, kMoovFound,
       kReadFailed},
      {"huge stsc count", [](Bytes& f, auto& t) { put32(f, table(t, 0, "stsc")->offset + 12, 0x40000000); }, kMoovFound,
       kReadFailed},
      {"huge stco count", [](Bytes& f, auto& t) { put32(f, table(t, 1, "stco")->offset + 12, 0x3FFFFFFF); }, kMoovFound,
       kReadFailed},
      {"huge stss count", [](Bytes& f, auto& t) { put32(f, table(t, 1, "stss")->offset + 12, 0x20000000); }, kMoovFound,
       kReadFailed},
      {"first chunk 0", [](Bytes& f, auto& t) { put32(f, table(t, 1, "stsc")->offset + 16, 0); }, kMoovFound,
       kReadFailed},
      {"sample larger than the file", [](Bytes& f, auto& t) { put32(f, table(t, 1, "stsz")->offset + 24, 0x7FFFFFFF); },
       kMoovFound, kReadFailed},
      {"constant size larger than the file",
       [](Bytes& f, auto& t) { put32(f, table(t, 0, "stsz")->offset + 12, 0x7FFFFFFF); }, kMoovFound, kReadFailed},
      {"hdlr cut short",
       [](Bytes& f, auto& t) {
         // The box shrinks to its header with version and flags, and the handler type at +16
         // becomes the filler's type. 12 + 21 = 33 bytes cover the old box, so the next sibling is
         // still found where it was.
         const Box* h = trakBox(t, 0)->find("mdia/hdlr");
         put32(f, h->offset, 12);
         put32(f, h->offset + 12, 21);  // the rest reads as a 21-byte filler box
         std::memcpy(&f[h->offset + 16], "free", 4);
       },
       kMoovMalformed, kNotReached},
      {"mdhd version 1 too short", [](Bytes& f, auto& t) { f[trakBox(t, 0)->find("mdia/mdhd")->offset + 8] = 1; },
       kMoovFound, kReadFailed},
      {"descriptor length past the esds",
       [](Bytes& f, auto& t) {
         const Box* stsd = table(t, 1, "stsd");
         f[stsd->children[0].children[0].offset + 13] = 0x7F;
       },
       kMoovFound, kReadFailed},
      {"five length bytes",
       [](Bytes& f, auto& t) {
         const Box* stsd = table(t, 0, "stsd");
         const std::uint64_t e = stsd->children[0].children[0].offset;
         // A set top bit announces another length byte, and a descriptor length has at most four.
         // Here the fourth still announces a fifth, so the reader has to refuse it.
         std::memcpy(&f[e + 13], "\x81\x81\x81\x81\x3B", 5);
       },
       kMoovFound, kReadFailed},
      {"url flag running out",
       [](Bytes& f, auto& t) {
         const Box* stsd = table(t, 1, "stsd");
         f[stsd->children[0].children[0].offset + 17] = 0x40 | 0x10;
         f[stsd->children[0].children[0].offset + 18] = 0xF0;  // url length
       },
       kMoovFound, kReadFailed},
      {"no decoder information",
       [](Bytes& f, auto& t) {
         const Box* stsd = table(t, 1, "stsd");
         // The decoder-config tag is at +17, its length at +18, and 13 bytes of fixed fields
         // follow, which puts the next tag at +32. Its absence is no parse failure.
         f[stsd->children[0].children[0].offset + 32] = 7;  // an unknown tag in place of 5
       },
       kMoovFound, kReadOk},
      {"sample entry past stsd",
       [](Bytes& f, auto& t) {
         const Box* stsd = table(t, 1, "stsd");
         put32(f, stsd->children[0].offset, 0x10000);
       },
       kMoovFound, kReadFailed},
  };
  for (const Row& row : rows) {
    Bytes f = base_;
    row.edit(f, top_);
    const Outcome o = runWith(f);
    EXPECT_EQ(o.search, row.search) << row.name;
    EXPECT_EQ(o.parse, row.parse) << row.name;
  }
}

// A constant sample size claims its count without a table to hold it: no
// count passes what the file can hold, and no offset lies outside it.
TEST_F(ReaderHostile, ConstantSizeCountsAreBoundedByTheFile) {
  const Outcome whole = runWith(base_);
  ASSERT_EQ(whole.parse, kReadOk);
  struct Row {
    const char* name;
    std::function<void(Bytes&)> edit;
  };
  const std::vector<Row> rows = {
      {"video: 1-byte samples, 2^32-1 of them, in one endless chunk",
       [&](Bytes& f) {
         // The count stands in three tables: stsz at +16, the first stts entry at +16 and the
         // first stsc entry's samples per chunk at +20. With all three raised, the limit has to
         // come from the file's length.
         const Box* stsz = table(top_, 1, "stsz");
         put32(f, stsz->offset + 12, 1);
         put32(f, stsz->offset + 16, 0xFFFFFFFF);
         put32(f, table(top_, 1, "stts")->offset + 16, 0xFFFFFFFF);
         put32(f, table(top_, 1, "stsc")->offset + 20, 0xFFFFFFFF);
       }},
      {"audio: 2^32-1 frames of 35 bytes",
       [&](Bytes& f) { put32(f, table(top_, 0, "stsz")->offset + 16, 0xFFFFFFFF); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes f = base_;
    row.edit(f);
    const Outcome o = runWith(f);
    ASSERT_EQ(o.parse, kReadOk);
    EXPECT_LE(o.sampleCount, f.size());
    EXPECT_EQ(o.videoEnd, kStreamEnded);
    EXPECT_EQ(o.audioEnd, kStreamEnded);
    EXPECT_LE(o.video.size(), f.size());
    EXPECT_TRUE(o.audio == whole.audio);  // the chunks end the audio where it ends
  }
  // The endless chunk: offsets inside the file for times it holds, none
  // past its end.
  Bytes f = base_;
  rows[0].edit(f);
  const std::string p = dir_.file("count.qvz");
  writeFile(p, f);
  FMP4Read r(nullptr);
  ASSERT_EQ(r.ReadFileOpen(p.c_str()), kFileOk);
  ASSERT_EQ(r.SearchMOOV(), kMoovFound);
  ASSERT_EQ(r.ReadMOOV(), kReadOk);
  const std::uint32_t first = be32(f, table(top_, 1, "stco")->offset + 16);
  EXPECT_EQ(r.GetVideoOffset(0), first);
  EXPECT_EQ(r.GetVideoOffset(1000), first + 15);  // 15 samples of 1/15 s, one byte each
  // At 15 samples a second this time is near sample 64 million, far past the count the file's
  // length allows.
  EXPECT_EQ(r.GetVideoOffset(0xFFFFFFFFu), kVideoNone);
  EXPECT_EQ(r.GetMaxVideoBufferSize(), 1);
}

TEST_F(ReaderHostile, OffsetsPastTheEndEndTheStream) {
  Bytes f = base_;
  const Box* stco = table(top_, 1, "stco");
  const std::uint32_t n = be32(f, stco->offset + 12);
  // Starts at 1 to leave the first chunk readable. The value is past the end and also close to
  // 2^32: adding a 300-byte sample in 32 bits would give 44, a place inside the file.
  for (std::uint32_t i = 1; i < n; ++i) put32(f, stco->offset + 16 + 4 * i, 0xFFFFFF00u);
  const Outcome o = runWith(f);
  ASSERT_EQ(o.parse, kReadOk);
  EXPECT_EQ(o.videoEnd, kStreamEnded);
  // the first chunk still reads whole
  const std::uint32_t firstChunk = readTables(base_, *trakBox(top_, 1)).stsc[0][1];
  std::size_t want = 0;
  for (std::uint32_t i = 0; i < firstChunk; ++i) want += in_.video[i].size();
  EXPECT_EQ(o.video.size(), want);
  EXPECT_EQ(o.audio.size(), 150u * 35u);
}

TEST_F(ReaderHostile, PropertyStringsStayInsideTheirBoxes) {
  const Box& prop = top_[1];
  ASSERT_EQ(prop.type, "uuid");
  // the title's NUL becomes text: the string ends with its sub-box
  Bytes f = base_;
  const std::uint64_t titl = prop.offset + 28;
  ASSERT_EQ(0, std::memcmp(&f[titl + 4], "titl", 4));
  f[titl + 8 + 5] = 'X';
  Outcome o = runWith(f);
  EXPECT_EQ(o.uuid, kReadOk);
  EXPECT_EQ(o.title, "titleX");
  EXPECT_EQ(o.parse, kReadOk);
  // a sub-box larger than the payload ends the walk; a size of 0 too
  for (std::uint32_t size : {0x7FFFFFFFu, 0u, 3u}) {
    f = base_;
    // A size of 0 would keep the walk on the same sub-box for good, and 3 is less than the 8 bytes
    // of a header. A title lost this way reads as empty and is no failure.
    put32(f, titl, size);
    o = runWith(f);
    EXPECT_EQ(o.uuid, kReadOk);
    EXPECT_EQ(o.title, "");
    EXPECT_EQ(o.parse, kReadOk);
  }
  // a property box larger than the file
  f = base_;
  // SearchUUID still reports success, but the top-level walk cannot step over the oversized box to
  // reach moov.
  put32(f, prop.offset, 0x7FFFFFFF);
  o = runWith(f);
  EXPECT_EQ(o.uuid, kReadOk);
  EXPECT_EQ(o.search, kMoovNone);
}

TEST_F(ReaderHostile, FourByteDescriptorLengthsAreRead) {
  Bytes f = base_;
  // rewrite the video ES descriptor length (1 byte) as 80 80 80 nn
  const Box* stsd = table(top_, 1, "stsd");
  const std::uint64_t esds = stsd->children[0].children[0].offset;
  ASSERT_EQ(f[esds + 12], 3);
  // Each 80 adds a value of 0 and announces another byte, so the old length byte keeps its
  // meaning. The insertion moves the decoder-config tag from +17 to +20, hence the 12 + 8 below.
  insertBytes(f, esds + 13, {0x80, 0x80, 0x80});
  // and the decoder-config one
  ASSERT_EQ(f[esds + 12 + 8], 4);
  insertBytes(f, esds + 12 + 9, {0x80, 0x80, 0x80});
  ASSERT_NO_THROW(walkBoxes(f));
  const Outcome o = runWith(f);
  const Outcome whole = runWith(base_);
  ASSERT_EQ(o.parse, kReadOk);
  EXPECT_TRUE(o.video == whole.video);
  FMP4Read r(nullptr);
  const std::string p = dir_.file("x.qvz");
  ASSERT_EQ(r.ReadFileOpen(p.c_str()), kFileOk);
  ASSERT_EQ(r.SearchMOOV(), kMoovFound);
  ASSERT_EQ(r.ReadMOOV(), kReadOk);
  unsigned b, m, a;
  EXPECT_EQ(r.GetDecoderConfigDes(1, &b, &m, &a), kReadOk);
  EXPECT_EQ(a, 64000u);
  unsigned char dsi[64];
  EXPECT_EQ(r.GetVideoDecoderInfo(dsi, sizeof dsi), 29);
}

}  // namespace

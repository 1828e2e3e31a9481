// Movie import: movies made at test time come into the stores as ffmpeg
// decodes them; crafted files end in a result code.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core_fixtures.h"
#include "scriblet/caption_model.h"
#include "scriblet/movie_import.h"

using namespace bwtest;
using namespace scriblet;
using coretest::findType;
using coretest::putBe32;

namespace {

// Keeps ranges and positions in the order they come. The positions of all ranges go into one list,
// so a step back from one range to the next shows up too.
struct RecordingProgress : CProgressSink {
  std::vector<std::pair<int, int>> ranges;
  std::vector<int> positions;
  void SetRange(int lo, int hi) override { ranges.push_back({lo, hi}); }
  bool SetPos(int pos) override {
    positions.push_back(pos);
    return true;
  }
};

double psnr(const std::uint8_t* a, const std::uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) se += double(int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i]));
  if (se == 0) return 200;
  return 10 * std::log10(255.0 * 255.0 / (se / double(n)));
}

// Video sample times of the file in frames of 1/30 s (the stts sums).
std::vector<int> fileTimes(const std::string& path) {
  const Bytes file = readFile(path);
  const auto top = walkBoxes(file);
  const Box* moov = topBox(top, "moov");
  std::vector<int> times;
  // Walks the tracks until child finds no more; a file without moov gives an empty list.
  for (int t = 0; moov && moov->child("trak", t); ++t) {
    const TrackTables tt = readTables(file, *moov->child("trak", t));
    if (tt.handler != "vide") continue;
    const Box* mdhd = moov->child("trak", t)->find("mdia/mdhd");
    // The time scale lies at byte 20 of a version 0 mdhd: 8 bytes of header, 4 of version and
    // flags and two 4-byte dates come before it.
    const std::uint32_t scale = be32(file, mdhd->offset + 20);
    long long sum = 0;
    // The sum stays in the file's own units and is converted afresh for each sample, so rounding
    // does not pile up. The time is stored before its delta is added, which puts the first sample
    // at 0. With a scale of 30000 and deltas of 2000 the times are 0, 2, 4.
    for (auto [count, delta] : tt.stts)
      for (std::uint32_t i = 0; i < count; ++i) {
        times.push_back(int(MulDiv64(sum, 30, scale)));
        sum += delta;
      }
  }
  return times;
}

TEST(Import, MoviesComeInAsFfmpegDecodesThem) {
  if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg not available";
  TempDir dir;
  // Both rounds share one folder, hence the two movie names.
  for (bool withAudio : {false, true}) {
    SCOPED_TRACE(withAudio ? "QCELP and video" : "video only");
    const std::string movie = coretest::makeMovie(dir, withAudio ? "av.qvz" : "v.qvz", 176, 144, 2, withAudio);
    std::unique_ptr<CDecodedVideo> video;
    std::unique_ptr<CDecodedAudio> audio;
    RecordingProgress progress;
    ASSERT_EQ(ImportMovie(movie, video, audio, &progress), kImportOk);
    ASSERT_TRUE(video);
    EXPECT_EQ(bool(audio), withAudio);

    const std::vector<int> times = fileTimes(movie);
    ASSERT_EQ(video->Count(), int(times.size()));
    for (int i = 0; i < video->Count(); ++i) EXPECT_EQ(video->TimeAt(i), times[size_t(i)]) << i;

    // ffmpeg writes the pictures back to back without headers, so picture i starts at pic * i. The
    // size check that follows keeps those offsets inside the output and shows that both sides have
    // the same number of pictures.
    RunResult raw = run("ffmpeg -nostdin -v error -i '" + movie + "' -map 0:v -f rawvideo -pix_fmt yuv420p -");
    const size_t pic = size_t(video->PictureBytes());
    ASSERT_EQ(raw.out.size(), pic * size_t(video->Count()));
    // A limit of 40 dB instead of equality leaves room for small rounding differences between two
    // decoders.
    for (int i = 0; i < video->Count(); ++i)
      EXPECT_GE(psnr(video->PictureAt(i), reinterpret_cast<const std::uint8_t*>(raw.out.data()) + pic * size_t(i), pic),
                40.0)
          << "picture " << i;

    for (size_t i = 1; i < progress.positions.size(); ++i)
      EXPECT_GE(progress.positions[i], progress.positions[i - 1]) << "progress went back at " << i;

    if (withAudio) {
      RunResult pcm = run("ffmpeg -nostdin -v error -i '" + movie + "' -map 0:a -f s16le -ac 1 -ar 8000 -");
      // Total counts bytes, not samples, so it compares directly with the size of ffmpeg's 16-bit
      // output.
      ASSERT_EQ(audio->Total(), std::int64_t(pcm.out.size()));
      std::vector<char> ours(pcm.out.size());
      ASSERT_EQ(audio->Read(0, ours.data(), int(ours.size())), int(ours.size()));
      int worst = 0;
      for (size_t i = 0; i + 1 < ours.size(); i += 2) {
        int16_t a, b;
        std::memcpy(&a, &ours[i], 2);
        std::memcpy(&b, &pcm.out[i], 2);
        worst = std::max(worst, std::abs(a - b));
      }
      // No sample may be more than one step away from ffmpeg's.
      EXPECT_LE(worst, 1);
      EXPECT_EQ(progress.ranges.size(), 2u);  // the sound's quarter, then the pictures'
    }
    // 2 s at 30 frames a second, whatever the video's own rate of 15 pictures.
    EXPECT_EQ(video->Length(), 60);  // two seconds
  }
}

// Rewrites a movie file with a change made to its bytes.
std::string variant(const TempDir& dir, const std::string& movie, const std::string& name,
                    const std::function<void(Bytes&)>& change) {
  // The change is made to a copy in memory and saved under a new name, so the next case starts
  // from the intact movie again.
  Bytes b = readFile(movie);
  change(b);
  writeFile(dir.file(name), b);
  return dir.file(name);
}

TEST(Import, CraftedFilesEndInACode) {
  if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg not available";
  TempDir dir;
  const std::string movie = coretest::makeMovie(dir, "m.qvz", 96, 80, 1, true);
  // The unchanged movie passes the quick check, so a 0 in the cases below comes from the change
  // alone.
  ASSERT_EQ(CheckMovieFile(movie), 1);
  // precheck is what CheckMovieFile must return and code what ImportMovie must return. Damage that
  // the quick check does not notice has precheck 1 and is left for the import to find.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    int precheck, code;
  } cases[] = {
      {"no ftyp", [](Bytes& b) { std::memcpy(&b[findType(b, "ftyp") + 4], "free", 4); }, 0, kImportInvalid},
      {"iods in moov", [](Bytes& b) { std::memcpy(&b[findType(b, "mvhd") + 4], "iods", 4); }, 0, kImportInvalid},
      {"0x80 lengths",
       [](Bytes& b) {
         // the audio esds's ES descriptor length (byte 13) as 0x80 0x80 0x80 n
         const size_t e = findType(b, "esds");
         // The length byte follows 8 bytes of box header, 4 of version and flags and 1 tag byte.
         // Its top bit says that another length byte follows, so this one change turns a short
         // length into a longer form.
         b[e + 13] = 0x80;
       },
       0, kImportInvalid},
      {"size-0 box", [](Bytes& b) { putBe32(b, findType(b, "stbl"), 0); }, 1, kImportInvalid},
      {"truncated stsd", [](Bytes& b) { putBe32(b, findType(b, "stsd"), 18); }, 1, kImportInvalid},
      {"huge counts",
       [](Bytes& b) {
         // Overwrites the word after each table's version and flags with a number near the top of
         // the signed 32-bit range, far beyond what the file could hold.
         for (const char* t : {"stsz", "stco", "stts", "stsc"}) putBe32(b, findType(b, t) + 12, 0x7FFFFFF0u);
       },
       1, kImportInvalid},
      {"size past the file", [](Bytes& b) { putBe32(b, findType(b, "moov"), 0x7FFFFFF0u); }, 1, kImportInvalid},
      {"cut short", [](Bytes& b) { b.resize(b.size() / 2); }, 1, kImportInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = variant(dir, movie, std::string(c.name) + ".qvz", c.change);
    EXPECT_EQ(CheckMovieFile(path), c.precheck);
    std::unique_ptr<CDecodedVideo> video;
    std::unique_ptr<CDecodedAudio> audio;
    const int code = ImportMovie(path, video, audio, nullptr, {50, 10});
    // Only success is excused, and only for files that pass the quick check. Any other code has to
    // match, and a file refused by the quick check must fail the import too.
    if (c.code == kImportInvalid && c.precheck == 1 && code == kImportOk) continue;  // the reader may cope
    EXPECT_EQ(code, c.code);
  }
  std::unique_ptr<CDecodedVideo> video;
  std::unique_ptr<CDecodedAudio> audio;
  EXPECT_EQ(ImportMovie(dir.file("none.qvz"), video, audio, nullptr), kImportInvalid);
}

TEST(Import, FfmpegsMp4MuxerIsRefused) {
  if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg not available";
  TempDir dir;
  const std::string path = dir.file("ff.mp4");
  // Without this check a failed ffmpeg run would leave no file, and the refusals below would pass
  // for the wrong reason.
  ASSERT_EQ(
      run("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=176x144:rate=15 -t 1 -c:v mpeg4 '" + path + "'").status,
      0);
  EXPECT_EQ(CheckMovieFile(path), 0);
  std::unique_ptr<CDecodedVideo> video;
  std::unique_ptr<CDecodedAudio> audio;
  EXPECT_EQ(ImportMovie(path, video, audio, nullptr), kImportInvalid);
  // A refused movie leaves both stores unset, so a caller can test the pointers.
  EXPECT_FALSE(video);
  EXPECT_FALSE(audio);
}

TEST(Import, PictureLargerThanAFeedPiece) {
  if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg not available";
  TempDir dir;
  // Noise at a fine quantiser gives intra pictures well over 64 KB.
  const VideoStream v = makeVideo(dir.path(), 256, 192, 15, 0.4, "-threads 1 -vf noise=alls=100:allf=t -q:v 2 -g 1");
  size_t largest = 0;
  for (const Bytes& s : v.samples) largest = std::max(largest, s.size());
  // Makes sure the input is what the test is about: with smaller pictures the import could succeed
  // without splitting one.
  ASSERT_GT(largest, 65536u);
  const std::string movie = dir.file("big.qvz");
  ASSERT_EQ(writeMovie(movie, avInput(v, 0)), 0);
  std::unique_ptr<CDecodedVideo> video;
  std::unique_ptr<CDecodedAudio> audio;
  ASSERT_EQ(ImportMovie(movie, video, audio, nullptr), kImportOk);
  EXPECT_EQ(video->Count(), int(v.samples.size()));
}

}  // namespace

namespace {

TEST(Import, Mp3FormatsTheEditorTakes) {
  // header words: sync, version bits 19-20, rate index bits 10-11, channel mode bits 6-7
  auto header = [](int version, int rateIndex, int mode) {
    // The fixed parts are the 11 sync bits, the layer III bits and a bit rate index of 5. Version
    // 3, rate index 0 and mode 3 give 0xFFFA50C0.
    return 0xFFE00000u | (std::uint32_t(version) << 19) | (1u << 17) | (5u << 12) | (std::uint32_t(rateIndex) << 10) |
           (std::uint32_t(mode) << 6);
  };
  // Version 3 is MPEG-1 and 2 is MPEG-2; the other two are refused. Of the channel modes, mono (3)
  // and joint stereo (1) are taken, plain stereo (0) and dual channel (2) are not. Rate index 3 is
  // reserved in the format.
  struct {
    int version, rateIndex, mode, code, rate, channels, codecMode;
  } cases[] = {
      {3, 0, 3, 0, 44100, 1, 0xC2},           {3, 1, 1, 0, 48000, 2, 0xC2},
      {3, 2, 3, 0, 32000, 1, 0xC2},           {2, 0, 1, 0, 22050, 2, 0xD2},
      {2, 2, 3, 0, 16000, 1, 0xD2},           {3, 0, 0, kImportUnsupported, 0, 0, 0},
      {3, 0, 2, kImportUnsupported, 0, 0, 0}, {3, 3, 3, kImportUnsupported, 0, 0, 0},
      {0, 0, 3, kImportUnsupported, 0, 0, 0}, {1, 0, 3, kImportUnsupported, 0, 0, 0},
  };
  for (auto c : cases) {
    int rate = 0, channels = 0, mode = 0;
    ASSERT_EQ(Mp3AudioFormat(header(c.version, c.rateIndex, c.mode), &rate, &channels, &mode), c.code)
        << c.version << " " << c.rateIndex << " " << c.mode;
    // For a refused header only the code is checked, not the output values.
    if (c.code != 0) continue;
    EXPECT_EQ(rate, c.rate);
    EXPECT_EQ(channels, c.channels);
    EXPECT_EQ(mode, c.codecMode);
  }
}

}  // namespace

namespace {

// Whole MP3 frames of a file without tags (MPEG-1 and MPEG-2 layer III).
std::vector<Bytes> mp3Frames(const Bytes& mp3) {
  // Bit rates in kbit/s by header index. The zeros at both ends stand for indexes that give no
  // usable rate and stop the walk below.
  static const int kMpeg1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static const int kMpeg2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
  static const int kRates[] = {44100, 48000, 32000, 0};
  std::vector<Bytes> frames;
  for (size_t at = 0; at + 4 <= mp3.size();) {
    const std::uint32_t h = be32(mp3, at);
    if ((h >> 21) != 0x7FF) break;
    const bool v1 = ((h >> 19) & 3) == 3;
    const int kbps = (v1 ? kMpeg1 : kMpeg2)[(h >> 12) & 15];
    // MPEG-2 rates are half the MPEG-1 ones, so index 0 gives 22050 Hz there.
    const int rate = kRates[(h >> 10) & 3] / (v1 ? 1 : 2);
    // Must come before the length is worked out, which divides by rate.
    if (!kbps || !rate) break;
    // The padding bit adds one byte. An MPEG-2 frame of 32 kbit/s at 22050 Hz has 72 * 32000 /
    // 22050 = 104 bytes, or 105 with padding.
    const size_t len = size_t((v1 ? 144 : 72) * kbps * 1000 / rate + ((h >> 9) & 1));
    // A last frame cut short is dropped, so the result holds whole frames only.
    if (at + len > mp3.size()) break;
    frames.emplace_back(mp3.begin() + long(at), mp3.begin() + long(at + len));
    at += len;
  }
  return frames;
}

TEST(Import, Mp3MovieComesInAsFfmpegDecodesIt) {
  if (!haveTool("ffmpeg") || run("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libmp3lame").status != 0)
    GTEST_SKIP() << "no MP3 encoder in this ffmpeg";
  TempDir dir;
  // joint stereo MPEG-2 at rate index 0: 22050 Hz, two channels
  ASSERT_EQ(run("ffmpeg -nostdin -v error -f lavfi -i \"aevalsrc=0.4*sin(2*PI*440*t)|0.3*sin(2*PI*620*t):s=22050:d=2\" "
                "-c:a libmp3lame -b:a 32k -joint_stereo 1 -write_xing 0 -id3v2_version 0 '" +
                dir.file("a.mp3") + "' && ffmpeg -nostdin -v error -i '" + dir.file("a.mp3") + "' -f s16le '" +
                dir.file("a.raw") + "'")
                .status,
            0);
  // The file was written without a Xing frame or ID3 tag, so it starts with a sound frame, as
  // mp3Frames needs.
  const std::vector<Bytes> frames = mp3Frames(readFile(dir.file("a.mp3")));
  // Two seconds at 576 samples a frame are about 77 frames; far fewer would mean the walk stopped
  // early.
  ASSERT_GT(frames.size(), 30u);
  const VideoStream v = makeVideo(dir.path(), 96, 80, 15, 2, "-threads 1");
  MovieInput in = avInput(v, 0);
  in.audio = frames;
  // For MP3 the mode passed on is the first frame's header word, where the QCELP movies pass 1.
  in.audioMode = int(be32(frames[0], 0));
  const std::string movie = dir.file("mp3.qvz");
  ASSERT_EQ(writeMovie(movie, in), 0);

  std::unique_ptr<CDecodedVideo> video;
  std::unique_ptr<CDecodedAudio> audio;
  ASSERT_EQ(ImportMovie(movie, video, audio, nullptr), kImportOk);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->Rate(), 22050);
  EXPECT_EQ(audio->Channels(), 2);
  const Bytes want = readFile(dir.file("a.raw"));
  ASSERT_EQ(audio->Total(), std::int64_t(want.size()));
  std::vector<char> ours(want.size());
  ASSERT_EQ(audio->Read(0, ours.data(), int(ours.size())), int(ours.size()));
  double se = 0;
  for (size_t i = 0; i + 1 < ours.size(); i += 2) {
    int16_t a, b;
    std::memcpy(&a, &ours[i], 2);
    std::memcpy(&b, &want[i], 2);
    se += double(a - b) * (a - b);
  }
  // The peak is that of 16-bit samples, and the error is averaged over samples, half the number of
  // bytes. 50 dB allows a root mean square error of about 104 steps.
  const double psnrDb = se == 0 ? 200 : 10 * std::log10(32767.0 * 32767.0 / (se / double(ours.size() / 2)));
  EXPECT_GE(psnrDb, 50.0);
  EXPECT_EQ(video->Count(), int(v.samples.size()));
}

}  // namespace

namespace {

// A picture larger than the decoder's whole input ring cannot be fed: the
// import says so (code 5) instead of ending the movie there.
TEST(Import, APictureLargerThanTheRingIsAReadFailure) {
  if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg not available";
  TempDir dir;
  const std::string movie = coretest::makeMovie(dir, "v.qvz", 96, 80, 1, false);
  Bytes b = readFile(movie);
  const std::uint32_t grow = 2000000;
  const size_t stsz = coretest::findType(b, "stsz");
  const std::uint32_t count = be32(b, stsz + 16);
  // The sample count lies at byte 16 and the 4-byte sizes start at 20. With 15 samples the last
  // size is at 20 + 4 * 14 = 76.
  const size_t last = stsz + 20 + 4 * (count - 1);
  coretest::putBe32(b, last, be32(b, last) + grow);
  const size_t mdat = coretest::findType(b, "mdat");
  // The mdat must come after the tables: it is made longer and the file grows at its end, which
  // leaves the earlier boxes and the chunk offsets as they were.
  ASSERT_GT(mdat, stsz);
  coretest::putBe32(b, mdat, be32(b, mdat) + grow);
  // The added zeros put the whole claimed picture inside the file, so the failure comes from its
  // size and not from missing bytes.
  b.resize(b.size() + grow, 0);
  writeFile(dir.file("huge.qvz"), b);
  std::unique_ptr<CDecodedVideo> video;
  std::unique_ptr<CDecodedAudio> audio;
  EXPECT_EQ(ImportMovie(dir.file("huge.qvz"), video, audio, nullptr, {200, 5}), kImportReadFailed);
  ASSERT_TRUE(video);  // left for the caller to drop
  // The pictures before the oversized one are decoded and kept.
  EXPECT_EQ(video->Count(), int(count) - 1);
  EXPECT_EQ(ImportMessage(kImportReadFailed, true), kMsgReadFailed);
}

}  // namespace

// Result codes, notices and the failure paths of the writer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "boxwell/mp4_write.h"
#include "test_util.h"

using namespace boxwell;
using namespace bwtest;
using Msg = RecordingTarget::Msg;

namespace {

constexpr UINT kMsg = 1725;

// A writer with the converter's settings for the given tracks.
void configure(FMP4Write& w, int tracks, int framesPerChunk = 50, int audioMode = 1) {
  w.SetMSG(kMsg);
  w.SetAudioMode(audioMode);
  w.SetDecoderConfigDes(0, 1750, 14000, 14000);
  w.SetDecoderConfigDes(1, 20480, 64000, 64000);
  w.SetAudioConstValue(35, 20);
  w.SetWriteTrak(tracks);
  w.SetFlushConfig(1, 0, framesPerChunk, 0, 20000, 2000);
  if (tracks & 1) w.SetTimeScale(1000, 0);
  if (tracks & 2) w.SetTimeScale(30000, 1);
}

const Bytes kFrame = qcelpPackets(1)[0];
const Bytes kPicture = {0, 0, 1, 0xB6, 0x10, 0x20, 0x30, 0x40};

int audio(FMP4Write& w, const Bytes& b = kFrame, int type = 0) {
  return w.WriteMDAT(0, b.data(), static_cast<int>(b.size()), 0, type);
}
int video(FMP4Write& w, unsigned t, int type = 0, const Bytes& b = kPicture) {
  return w.WriteMDAT(1, b.data(), static_cast<int>(b.size()), t, type);
}

struct Movie {
  Bytes file;
  std::vector<Box> top;
};
Movie load(const std::string& path) {
  Movie m;
  m.file = readFile(path);
  if (!m.file.empty()) m.top = walkBoxes(m.file);
  return m;
}

TEST(WriterResults, RefusalsEndCallsAndFailureState) {
  TempDir dir;
  RecordingTarget owner;
  const std::string path = dir.file("r.qvz");
  {
    FMP4Write w(&owner);
    ASSERT_EQ(w.SetMovieFileName(""), kSettingRefused);
    ASSERT_EQ(w.Open(), kOpenNoName);
    ASSERT_EQ(w.SetMovieFileName(path.c_str()), kSettingOk);
    ASSERT_EQ(w.Open(), kOpenOk);
    EXPECT_EQ(w.Open(), kOpenCannotCreate);
    configure(w, 1);
    EXPECT_EQ(video(w, 0), kWriteVideoNotSelected);               // video into an audio-only movie
    EXPECT_EQ(w.WriteMDAT(0, nullptr, 0, 0, 1), kWriteNotAnEnd);  // not an end call
    EXPECT_EQ(audio(w), kWriteOk);
    EXPECT_EQ(w.WriteMDAT(0, nullptr, 0, 0, 2), kWriteOk);
    EXPECT_EQ(w.WriteMDAT(0, nullptr, 0, 0, 2), kWriteTrackEnded);  // ended twice
    EXPECT_EQ(audio(w), kWriteTrackEnded);
    EXPECT_TRUE(owner.messages().empty());
  }
  // one frame made a valid audio-only movie
  Movie m = load(path);
  ASSERT_TRUE(topBox(m.top, "moov"));
  EXPECT_EQ(topBox(m.top, "mdat")->size, 8u + 35u);

  const Bytes audioOnly = readFile(path);
  for (bool named : {true, false}) {
    SCOPED_TRACE(named);
    RecordingTarget target;
    const std::string other = dir.file("handle.qvz");
    const int fd = named ? -1 : ::open(other.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    {
      FMP4Write w(&target);
      if (named) {
        w.SetMovieFileName(path.c_str());
        ASSERT_EQ(w.Open(), kOpenOk);
      } else {
        w.SetMovieFileHandle(fd);
      }
      configure(w, 2);
      EXPECT_EQ(audio(w), kWriteAudioNotSelected);  // audio into a video-only movie
      EXPECT_EQ(video(w, 0), kWriteOk);
      const Bytes huge(20001, 0);
      EXPECT_EQ(video(w, 2000, 1, huge), kWriteVideoRefused);  // longer than a video slot
      EXPECT_EQ(video(w, 4000), kWriteInFailure);              // the failure state stays
      EXPECT_EQ(target.messages(), (std::vector<Msg>{{kMsg, kPlaceNone, kKindTableOver}}));
      w.Close();
      EXPECT_EQ(video(w, 6000), kWriteOk);  // finalising: accepted and dropped
      EXPECT_EQ(w.Completed(), !named);
    }
    if (named) {
      // a failed movie does not replace the one that had its name
      EXPECT_EQ(readFile(path), audioOnly);
      continue;
    }
    // what was gathered before the failure is still a movie
    ::close(fd);
    m = load(other);
    ASSERT_TRUE(topBox(m.top, "moov"));
    EXPECT_EQ(topBox(m.top, "mdat")->size, 8u + kPicture.size() + 4);
  }
}

TEST(WriterResults, OversizedAudioFrame) {
  TempDir dir;
  RecordingTarget owner;
  FMP4Write w(&owner);
  w.SetMovieFileName(dir.file("a.qvz").c_str());
  ASSERT_EQ(w.Open(), kOpenOk);
  configure(w, 3);
  EXPECT_EQ(audio(w, Bytes(2001, 4)), kWriteAudioRefused);
  EXPECT_EQ(audio(w), kWriteInFailure);
  EXPECT_EQ(video(w, 0), kWriteInFailure);
  EXPECT_EQ(owner.messages(), (std::vector<Msg>{{kMsg, kPlaceNone, kKindTableOver}}));
}

// A track far ahead of the other (sound under a still picture, pictures
// seconds apart) waits in the ring, which grows past its six slots.
TEST(WriterResults, TracksFarApartWaitInTheRing) {
  TempDir dir;
  RecordingTarget owner;
  FMP4Write w(&owner);
  w.SetMovieFileName(dir.file("b.qvz").c_str());
  ASSERT_EQ(w.Open(), kOpenOk);
  configure(w, 3, 1);  // one frame per audio chunk
  ASSERT_EQ(video(w, 0), kWriteOk);
  // the video slot stays open, so no slot can be written
  for (int i = 0; i < 40; ++i) ASSERT_EQ(audio(w), kWriteOk) << i;
  // a picture twenty periods on, then one ninety periods ahead of the sound
  ASSERT_EQ(video(w, 20 * 600, 1), kWriteOk);
  ASSERT_EQ(video(w, 130 * 600, 1), kWriteOk);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(audio(w), kWriteOk) << i;
  EXPECT_TRUE(owner.messages().empty());
}

TEST(WriterResults, FlushConfigRefusesChunkLengthBelowOne) {
  TempDir dir;
  RecordingTarget owner;
  FMP4Write w(&owner);
  w.SetMovieFileName(dir.file("c.qvz").c_str());
  ASSERT_EQ(w.Open(), kOpenOk);
  configure(w, 3);
  EXPECT_EQ(w.SetFlushConfig(1, 0, 0, 0, 1000, 1000), kSettingRefused);
  // the earlier buffers are gone: nothing fits any more
  EXPECT_EQ(audio(w), kWriteAudioRefused);
  EXPECT_EQ(w.SetFlushConfig(1, 0, 50, 0, -1, 1000), kSettingRefused);
}

TEST(WriterResults, AudioModes) {
  struct Row {
    unsigned mode;
    int result;
  };
  const Row rows[] = {
      {0, kAudioModeOk},
      {1, kAudioModeOk},
      {2, kAudioModeOk},
      {3, kAudioModeOk},
      {0xFFFB9064u, kAudioModeOk},           // MPEG-1 layer III frame header
      {0xFFF39064u, kAudioModeOk},           // MPEG-2
      {0xFFEB9064u, kAudioModeUnknownMpeg},  // reserved MPEG version
      {0xFF000000u, kAudioModeBad},          // no frame sync
      {0x80000000u, kAudioModeBad},
      {4, kAudioModeBad},
  };
  for (const Row& r : rows) {
    FMP4Write w(nullptr);
    EXPECT_EQ(w.SetAudioMode(static_cast<int>(r.mode)), r.result) << std::hex << r.mode;
  }
}

// The audio descriptor and the QCELP information block per mode; variable
// rate always carries average bit rate 0.
TEST(WriterLayoutDetails, QcelpDescriptorPerMode) {
  TempDir dir;
  struct Row {
    int mode;
    const char* name;
    unsigned bps, packet, rates, avg;
  };
  const Row rows[] = {{0, "Qcelp 6.8K fixed rate", 6800, 17, 0, 6800},
                      {1, "Qcelp 14K fixed rate", 14000, 35, 0, 6800},
                      {2, "Qcelp 6.8K variable rate", 6800, 17, 5, 0},
                      {3, "Qcelp 14K variable rate", 14000, 35, 5, 0}};
  for (const Row& r : rows) {
    const std::string path = dir.file("m" + std::to_string(r.mode) + ".qvz");
    {
      FMP4Write w(nullptr);
      w.SetMovieFileName(path.c_str());
      ASSERT_EQ(w.Open(), kOpenOk);
      configure(w, 1, 50, r.mode);
      w.SetDecoderConfigDes(0, 850, 6800, 6800);  // the caller's value
      ASSERT_EQ(audio(w), kWriteOk);
    }
    const Movie m = load(path);
    const Box* esds = topBox(m.top, "moov")->find("trak/mdia/minf/stbl/stsd");
    ASSERT_TRUE(esds);
    const std::uint64_t e = esds->children.at(0).children.at(0).offset;
    const Bytes& f = m.file;
    EXPECT_EQ(f[e + 21], 0xE1);
    EXPECT_EQ(be32(f, e + 30), r.avg) << r.mode;
    const std::uint64_t q = e + 37;  // the information block
    EXPECT_EQ(0, std::memcmp(&f[q], "QLCM", 4));
    EXPECT_STREQ(reinterpret_cast<const char*>(&f[q + 32]), r.name);
    EXPECT_EQ(f[q + 112] | (f[q + 113] << 8), static_cast<int>(r.bps));
    EXPECT_EQ(f[q + 114] | (f[q + 115] << 8), static_cast<int>(r.packet));
    EXPECT_EQ(f[q + 122], r.rates);
    EXPECT_EQ(f[q + 126], r.rates ? 0x22 : 0);
  }
}

// Our encoder's headers: VOS + VO + VOL of 29 bytes (96x80 here).
Bytes encoderHeaders(int width, int height) {
  Bytes b = {0, 0, 1, 0xB0, 0x08, 0, 0, 1, 0xB5, 0x89, 0x09, 0, 0, 1, 0x01};
  std::uint64_t bits = 0;
  int n = 0;
  auto put = [&](std::uint32_t v, int len) {
    for (int i = len - 1; i >= 0; --i) {
      bits = (bits << 1) | ((v >> i) & 1);
      if (++n == 8) b.push_back(static_cast<std::uint8_t>(bits)), n = 0, bits = 0;
    }
  };
  put(0x00000120, 32);
  put(0, 1), put(1, 8), put(0, 1), put(1, 4), put(0, 1), put(0, 2), put(1, 1), put(30000, 16), put(1, 1);
  put(0, 1), put(1, 1), put(static_cast<std::uint32_t>(width), 13), put(1, 1);
  put(static_cast<std::uint32_t>(height), 13), put(1, 1);
  put(0, 1), put(1, 1), put(0, 1), put(0, 1), put(0, 1), put(1, 1), put(1, 1), put(0, 1), put(0, 1);
  put(0, 1);
  while (n) put(1, 1);
  return b;
}

TEST(WriterLayoutDetails, DecoderInformationAndPictureSize) {
  TempDir dir;
  struct Row {
    const char* name;
    Bytes first;
    Bytes dsi;
    int width, height;
  };
  Bytes ours = encoderHeaders(96, 80);
  ASSERT_EQ(ours.size(), 29u);
  Bytes withVop = ours;
  withVop.insert(withVop.end(), kPicture.begin(), kPicture.end());
  Bytes shortPic = {0, 0, 1, 0xB6, 1, 2, 3, 4, 5, 6};
  Bytes zeroFilled = shortPic;
  zeroFilled.resize(29, 0);
  const Row rows[] = {{"encoder", withVop, ours, 96, 80}, {"short", shortPic, zeroFilled, 0, 0}};
  for (const Row& r : rows) {
    const std::string path = dir.file(std::string(r.name) + ".qvz");
    {
      FMP4Write w(nullptr);
      w.SetMovieFileName(path.c_str());
      ASSERT_EQ(w.Open(), kOpenOk);
      configure(w, 2);
      ASSERT_EQ(video(w, 0, 0, r.first), kWriteOk);
    }
    const Movie m = load(path);
    const Box* stsd = topBox(m.top, "moov")->find("trak/mdia/minf/stbl/stsd");
    ASSERT_TRUE(stsd);
    const Box& mp4v = stsd->children.at(0);
    const Box& esds = mp4v.children.at(0);
    EXPECT_EQ(esds.size, 37 + r.dsi.size()) << r.name;
    EXPECT_EQ(Bytes(m.file.begin() + static_cast<long>(esds.offset + 34),
                    m.file.begin() + static_cast<long>(esds.offset + 34 + r.dsi.size())),
              r.dsi)
        << r.name;
    EXPECT_EQ(be16(m.file, mp4v.offset + 32), r.width) << r.name;
    EXPECT_EQ(be16(m.file, mp4v.offset + 34), r.height) << r.name;
    // a single picture without an end time or sound lasts one second
    const TrackTables t = readTables(m.file, *topBox(m.top, "moov")->child("trak"));
    EXPECT_EQ(t.stts, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 90000}}));
  }
}

// Without an end call the last picture lasts until the sound ends.
TEST(WriterLayoutDetails, LastPictureLastsUntilTheSoundEnds) {
  TempDir dir;
  const std::string path = dir.file("d.qvz");
  {
    FMP4Write w(nullptr);
    w.SetMovieFileName(path.c_str());
    ASSERT_EQ(w.Open(), kOpenOk);
    configure(w, 3);
    ASSERT_EQ(video(w, 0), kWriteOk);
    ASSERT_EQ(video(w, 3000, 1), kWriteOk);                      // 0.1 s
    for (int i = 0; i < 60; ++i) ASSERT_EQ(audio(w), kWriteOk);  // 1.2 s
  }
  const Movie m = load(path);
  const Box& moov = *topBox(m.top, "moov");
  const TrackTables v = readTables(m.file, *moov.child("trak", 1));
  EXPECT_EQ(v.handler, "vide");
  EXPECT_EQ(v.stts, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 9000}, {1, 99000}}));
  EXPECT_EQ(be32(m.file, moov.children[0].offset + 24), 108000u);
}

TEST(WriterEmptyTracks, EmptyTrackIsDroppedAndNothingGivesANotice) {
  TempDir dir;
  struct Row {
    const char* name;
    int frames, pictures;
    std::vector<std::string> handlers;
  };
  const Row rows[] = {{"video", 0, 3, {"vide"}}, {"audio", 3, 0, {"soun"}}, {"none", 0, 0, {}}};
  for (const Row& r : rows) {
    RecordingTarget owner;
    const std::string path = dir.file(std::string(r.name) + ".qvz");
    {
      FMP4Write w(&owner);
      w.SetMovieFileName(path.c_str());
      ASSERT_EQ(w.Open(), kOpenOk);
      configure(w, 3);
      for (int i = 0; i < r.frames; ++i) ASSERT_EQ(audio(w), kWriteOk);
      for (int i = 0; i < r.pictures; ++i) ASSERT_EQ(video(w, static_cast<unsigned>(i) * 2000), kWriteOk);
    }
    const Movie m = load(path);
    if (r.handlers.empty()) {
      EXPECT_TRUE(m.file.empty());
      EXPECT_EQ(owner.messages(), (std::vector<Msg>{{kMsg, kPlaceMoov, kKindWriteFailed}}));
      continue;
    }
    EXPECT_TRUE(owner.messages().empty()) << r.name;
    const Box& moov = *topBox(m.top, "moov");
    std::vector<std::string> handlers;
    for (const Box& c : moov.children) {
      if (c.type != "trak") continue;
      const TrackTables t = readTables(m.file, c);
      handlers.push_back(t.handler);
      EXPECT_EQ(t.trackId, 1u);
    }
    EXPECT_EQ(handlers, r.handlers) << r.name;
    EXPECT_EQ(be32(m.file, moov.children[0].offset + 104), 2u);
    RunResult probe = run("ffprobe -v error '" + path + "'");
    EXPECT_EQ(probe.err, "") << r.name;
  }
}

// The temporary media file cannot be made (no descriptors left).
TEST(WriterFailures, MissingTemporaryFileIsReported) {
  TempDir dir;
  RecordingTarget owner;
  const std::string path = dir.file("t.qvz");
  const int out = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(out, 0);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(out);  // every new descriptor fails
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  FMP4Write* w = new FMP4Write(&owner);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);

  w->SetMovieFileName(path.c_str());
  EXPECT_EQ(w->Open(), kOpenNoMediaFile);
  w->SetMovieFileHandle(out);
  configure(*w, 2);
  EXPECT_EQ(video(*w, 0), kWriteNoMediaFile);
  EXPECT_EQ(video(*w, 2000), kWriteInFailure);
  delete w;
  EXPECT_EQ(owner.messages(), (std::vector<Msg>{{kMsg, kPlaceVideoData, kKindWriteFailed}}));
  EXPECT_EQ(readFile(path).size(), 0u);
  ::close(out);
}

// The output cannot grow beyond a limit: the copy fails, the file is emptied.
TEST(WriterFailures, FailedWriteLeavesNoMovie) {
  TempDir dir;
  RecordingTarget owner;
  const std::string path = dir.file("f.qvz");
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  {
    FMP4Write w(&owner);
    w.SetMovieFileName(path.c_str());
    ASSERT_EQ(w.Open(), kOpenOk);
    configure(w, 1);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(audio(w), kWriteOk);  // 3508 bytes of media file
    rlimit low = old;
    low.rlim_cur = 4000;  // room for the media file, not for the movie
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  }
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_EQ(owner.messages(), (std::vector<Msg>{{kMsg, kPlaceMediaCopy, kKindWriteFailed}}));
  EXPECT_EQ(readFile(path).size(), 0u);

  // a device that is always full
  RecordingTarget owner2;
  const int full = ::open("/dev/full", O_WRONLY);
  if (full >= 0) {
    {
      FMP4Write w(&owner2);
      w.SetMovieFileHandle(full);
      configure(w, 1);
      ASSERT_EQ(audio(w), kWriteOk);
    }
    EXPECT_EQ(owner2.messages(), (std::vector<Msg>{{kMsg, kPlaceMoov, kKindWriteFailed}}));
    ::close(full);
  }
}

}  // namespace

namespace {

// Names in a folder that the writer would have left behind.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  const RunResult r = run("ls -A '" + dir + "'");
  std::istringstream s(r.out);
  for (std::string n; std::getline(s, n);)
    if (n.rfind(".~$#", 0) == 0) out.push_back(n);
  return out;
}

void audioMovie(const std::string& path, int frames) {
  FMP4Write w(nullptr);
  w.SetMovieFileName(path.c_str());
  ASSERT_EQ(w.Open(), kOpenOk);
  configure(w, 1);
  for (int i = 0; i < frames; ++i) ASSERT_EQ(audio(w), kWriteOk);
}

// A movie that is already there stays byte for byte until the new one is
// complete; only a complete movie takes its name.
TEST(WriterReplace, AnOlderMovieStaysUntilTheNewOneIsComplete) {
  TempDir dir;
  const std::string path = dir.file("m.qvz");
  audioMovie(path, 3);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const Bytes old = readFile(path);
  ASSERT_FALSE(old.empty());
  signal(SIGXFSZ, SIG_IGN);
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &lim), 0);
  struct Row {
    const char* name;
    int frames;
    bool fullDisk;
    bool replaced;
  };
  for (const Row& r :
       {Row{"nothing written", 0, false, false}, Row{"disk full", 100, true, false}, Row{"complete", 5, false, true}}) {
    SCOPED_TRACE(r.name);
    RecordingTarget owner;
    bool completed = false;
    {
      FMP4Write w(&owner);
      w.SetMovieFileName(path.c_str());
      ASSERT_EQ(w.Open(), kOpenOk);
      configure(w, 1);
      for (int i = 0; i < r.frames; ++i) ASSERT_EQ(audio(w), kWriteOk);
      EXPECT_EQ(readFile(path), old) << "untouched while the new movie is written";
      rlimit low = lim;
      if (r.fullDisk) low.rlim_cur = 4000;  // room for the media file, not for the movie
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
      w.Close();
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
      completed = w.Completed();
    }
    EXPECT_EQ(completed, r.replaced);
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    if (!r.replaced) {
      EXPECT_EQ(readFile(path), old);
      continue;
    }
    const Movie m = load(path);
    ASSERT_TRUE(topBox(m.top, "moov"));
    EXPECT_EQ(topBox(m.top, "mdat")->size, 8u + 5u * 35u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the old file's mode is kept";
    EXPECT_EQ(run("ffprobe -v error '" + path + "'").err, "");
  }

  // A link keeps pointing at the movie it named, which is replaced.
  const std::string link = dir.file("link.qvz");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  audioMovie(link, 7);
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(topBox(load(path).top, "mdat")->size, 8u + 7u * 35u);
}

// What cannot become the movie's file is "cannot be created" (-3), the
// answer the converter's dialog offers another name for.
TEST(WriterReplace, AnOutputThatCannotBeCreatedIsMinusThree) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  for (const std::string& p :
       {dir.file("no/such/folder/m.qvz"), std::string("/proc/m.qvz"), dir.path(), dir.file("pipe"), dir.file("")}) {
    SCOPED_TRACE(p);
    FMP4Write w(nullptr);
    ASSERT_EQ(w.SetMovieFileName(p.c_str()), kSettingOk);
    EXPECT_EQ(w.Open(), kOpenCannotCreate);
    w.Close();
    EXPECT_FALSE(w.Completed());
  }
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

}  // namespace

// The decoded stores: lookups by time, the colour conversion and its
// scaler, PCM reads, and playback through wave devices.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/thread.h"
#include "scriblet/movie_store.h"
#include "scriblet/transport_clock.h"
#include "test_util.h"
#include "tonmere/wave_device.h"

using namespace scriblet;

namespace {

// Lays the planes out one after another: w x h bytes of luma, then two chroma planes of (w / 2) x
// (h / 2) bytes. Odd sizes round down, so 35 x 17 gives 595 bytes of luma and 2 x 136 of chroma,
// 867 in all.
std::vector<std::uint8_t> constantPicture(int w, int h, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
  std::vector<std::uint8_t> p(size_t(w * h + 2 * (w / 2) * (h / 2)), y);
  std::memset(p.data() + w * h, u, size_t((w / 2) * (h / 2)));
  std::memset(p.data() + w * h + (w / 2) * (h / 2), v, size_t((w / 2) * (h / 2)));
  return p;
}

TEST(VideoStore, LookupByTime) {
  CDecodedVideo s;
  EXPECT_EQ(s.GetPictureTime(5), 0);
  std::vector<std::uint8_t> dst(size_t(RgbRowBytes(16) * 16));
  EXPECT_EQ(s.GetPicture(0, dst.data(), 16, 16), -1);
  s.SetSize(16, 16, 0);
  const auto p = constantPicture(16, 16, 100, 128, 128);
  for (int t : {3, 5, 9}) ASSERT_TRUE(s.Append(p.data(), t));
  ASSERT_TRUE(s.Append(p.data(), -1));  // one after the last
  // A time finds the last picture at or before it, so 8 gives 5; a time in front of the first
  // picture gives the first, so 0 gives 3. The picture appended with -1 got the time 10. The
  // queries drop back from 1000 to 6 and 2, so an answer may not depend on the one before.
  struct {
    int t, want;
  } cases[] = {{0, 3}, {3, 3}, {4, 3}, {5, 5}, {8, 5}, {9, 9}, {10, 10}, {1000, 10}, {6, 5}, {2, 3}};
  for (auto c : cases) EXPECT_EQ(s.GetPictureTime(c.t), c.want) << c.t;
  EXPECT_EQ(s.GetPicture(7, dst.data(), 16, 16), 5);
}

// Every destination pixel of a constant picture gets the same colour,
// whatever the sizes; padding bytes are zero.
TEST(Scaler, ConstantStaysConstant) {
  struct {
    int sw, sh, dw, dh;
  } cases[] = {{176, 144, 128, 96}, {96, 80, 182, 120}, {176, 144, 176, 144}, {128, 96, 37, 23},
               {35, 17, 70, 50},    {176, 144, 1, 1},   {2, 2, 9, 7}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
    const auto p = constantPicture(c.sw, c.sh, 150, 90, 200);
    const int cw = c.sw / 2, ch = c.sh / 2;
    const int pitch = RgbRowBytes(c.dw);
    // The fill with 0xEE makes untouched bytes show up: at 37 pixels the first 111 bytes of a row
    // must hold the colour, and the rest up to the pitch must be zero.
    std::vector<std::uint8_t> dst(size_t(pitch * c.dh), 0xEE);
    ConvertPicture(p.data(), p.data() + c.sw * c.sh, p.data() + c.sw * c.sh + cw * ch, c.sw, c.sh, dst.data(), c.dw,
                   c.dh);
    const std::uint8_t b = dst[0], g = dst[1], r = dst[2];
    int bad = 0;
    for (int y = 0; y < c.dh; ++y) {
      for (int x = 0; x < c.dw; ++x) {
        const std::uint8_t* q = &dst[size_t(y * pitch + 3 * x)];
        bad += q[0] != b || q[1] != g || q[2] != r;
      }
      for (int k = 3 * c.dw; k < pitch; ++k) bad += dst[size_t(y * pitch + k)] != 0;
    }
    EXPECT_EQ(bad, 0);
  }
}

// BT.601 limited range of a known colour.
TEST(Scaler, ColoursAreBt601) {
  // Worked through: 1.164 x (81 - 16) = 75.7; red is 75.7 + 1.596 x (240 - 128) = 254.4, green
  // 75.7 - 0.813 x 112 + 0.392 x 38 = -0.5 and blue 75.7 - 2.017 x 38, about -1. The bytes of a
  // pixel lie blue, green, red.
  const auto p = constantPicture(4, 2, 81, 90, 240);  // red
  std::vector<std::uint8_t> dst(size_t(RgbRowBytes(4) * 2));
  ConvertPicture(p.data(), p.data() + 8, p.data() + 10, 4, 2, dst.data(), 4, 2);
  EXPECT_NEAR(dst[2], 255, 2);
  EXPECT_NEAR(dst[1], 0, 2);
  EXPECT_NEAR(dst[0], 0, 2);
}

// A gray gradient scaled down agrees with ffmpeg's area scaler.
TEST(Scaler, GradientMatchesFfmpegsAreaScaler) {
  if (!bwtest::haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg not available";
  bwtest::TempDir dir;
  const int sw = 176, sh = 144, dw = 128, dh = 96;
  auto p = constantPicture(sw, sh, 0, 128, 128);
  // Luma runs over the limited range, from 16 at x = 0 to 16 + 219 = 235 at x = 175; with both
  // chroma planes at 128 the picture is gray.
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < sw; ++x) p[size_t(y * sw + x)] = std::uint8_t(16 + (x * 219) / (sw - 1));
  bwtest::writeFile(dir.file("in.yuv"), bwtest::Bytes(p.begin(), p.end()));
  auto r = bwtest::run("ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p -s 176x144 -i '" + dir.file("in.yuv") +
                       "' -vf scale=128:96:flags=area -pix_fmt yuv420p -f rawvideo -");
  // If ffmpeg fails the size is wrong, and the test stops here before r.out is indexed.
  ASSERT_EQ(r.out.size(), size_t(dw * dh * 3 / 2));
  std::vector<std::uint8_t> dst(size_t(RgbRowBytes(dw) * dh));
  ConvertPicture(p.data(), p.data() + sw * sh, p.data() + sw * sh + (sw / 2) * (sh / 2), sw, sh, dst.data(), dw, dh);
  // compare luma: turn our green (gray: r = g = b) back into limited range
  int worst = 0;
  for (int y = 0; y < dh; ++y)
    for (int x = 0; x < dw; ++x) {
      // Our rows lie bottom up and ffmpeg's top down, hence dh - 1 - y.
      const int g = dst[size_t((dh - 1 - y) * RgbRowBytes(dw) + 3 * x + 1)];
      // Adding 127 rounds to nearest: green 128 gives 16 + 28159 / 255 = 126.
      const int ours = 16 + (g * 219 + 127) / 255;
      // The cast keeps luma above 127 from turning negative where char is signed.
      worst = std::max(worst, std::abs(ours - std::uint8_t(r.out[size_t(y * dw + x)])));
    }
  EXPECT_LE(worst, 2);
}

TEST(AudioStore, ReadsAcrossBlocks) {
  CDecodedAudio a(8000, 1, 100);
  std::vector<char> dst(64);
  // An empty store answers -1; once there is data, a position outside it gives 0.
  EXPECT_EQ(a.Read(0, dst.data(), 10), -1);
  std::vector<char> pcm(1000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = char(i * 7);
  // The pieces of 333 and 667 bytes do not line up with the 100 given to the constructor, and the
  // reads at 90 and 199 cross a multiple of it.
  ASSERT_TRUE(a.Append(pcm.data(), 333));
  ASSERT_TRUE(a.Append(pcm.data() + 333, 667));
  EXPECT_EQ(a.Total(), 1000);
  struct {
    int pos, len, want;
  } cases[] = {{0, 64, 64}, {90, 64, 64}, {950, 64, 50}, {1000, 8, 0}, {5000, 8, 0}, {-3, 8, 0}, {199, 2, 2}};
  for (auto c : cases) {
    std::fill(dst.begin(), dst.end(), 0);
    ASSERT_EQ(a.Read(c.pos, dst.data(), c.len), c.want) << c.pos;
    for (int k = 0; k < c.want; ++k) EXPECT_EQ(dst[size_t(k)], pcm[size_t(c.pos + k)]) << c.pos << "+" << k;
  }
  EXPECT_EQ(a.Read(500, dst.data(), 10), 10);
  EXPECT_EQ(a.Read(100, dst.data(), 10), 10);  // back before the cursor
  EXPECT_EQ(dst[0], pcm[100]);
  EXPECT_EQ(a.Duration(1000), 63);  // 1000 bytes at 16000 bytes a second
}

// A wave device that takes blocks and finishes them at once, recording the bytes.
class FakeWaves : public tonmere::WaveSystem {
public:
  std::mutex m;
  std::string played;
  // failAt is the index of the write to refuse, counted from 0, so -1 never matches. live counts
  // the Out objects that exist; 0 shows that the player has let its device go.
  int writes = 0, failAt = -1, opened = 0, live = 0;
  class Out : public tonmere::WaveOutDevice {
  public:
    Out(FakeWaves& s, tonmere::BlockDone d) : s_(s), done_(std::move(d)) { ++s_.live; }
    ~Out() override { --s_.live; }
    bool write(WAVEHDR* b) override {
      {
        // The lock ends before done_ is called: a callback that led to another write() would
        // otherwise wait for a mutex its own thread holds. A refused block is counted but not
        // reported as done.
        std::lock_guard<std::mutex> g(s_.m);
        if (s_.writes++ == s_.failAt) return false;
        s_.played.append(b->lpData, b->dwBufferLength);
      }
      done_(b);
      return true;
    }
    bool pause() override { return true; }
    bool restart() override { return true; }
    bool reset() override { return true; }
    std::string lastError() const override { return {}; }

  private:
    FakeWaves& s_;
    tonmere::BlockDone done_;
  };
  int outDeviceCount() override { return 1; }
  bool outFormats(int, DWORD* f, std::string*) override {
    *f = 0;
    return true;
  }
  std::unique_ptr<tonmere::WaveOutDevice> openOut(int, const WAVEFORMATEX&, tonmere::BlockDone done,
                                                  std::string*) override {
    ++opened;
    return std::make_unique<Out>(*this, std::move(done));
  }
  int inDeviceCount() override { return 0; }
  bool inFormats(int, DWORD*, std::string*) override { return false; }
  std::unique_ptr<tonmere::WaveInDevice> openIn(int, const WAVEFORMATEX&, tonmere::BlockDone, std::string*) override {
    return nullptr;
  }
};

bool waitUntil(const std::function<bool()>& f) {
  for (int i = 0; i < 5000; ++i) {  // against hangs only
    if (f()) return true;
    vy::Sleep(2);
  }
  return false;
}

std::vector<char> ramp(int bytes) {
  std::vector<char> v(static_cast<size_t>(bytes));
  // i * 13 alone would repeat after 256 bytes; adding i / 251 shifts the pattern along the way, so
  // a span taken 256 bytes off does not match.
  for (size_t i = 0; i < v.size(); ++i) v[i] = char(i * 13 + i / 251);
  return v;
}

TEST(AudioPlayer, ASpanPlaysItsExactBytes) {
  auto waves = std::make_shared<FakeWaves>();
  CDecodedAudio a(8000, 1);
  const auto pcm = ramp(8000 * 2 * 5);  // five seconds over two blocks
  ASSERT_TRUE(a.Append(pcm.data(), int(pcm.size())));
  a.SetWaveSystem(waves);
  // At 30 units and 16000 bytes a second, 30 is byte 16000 and a length of 45 is 24000 bytes. Four
  // units are 2133.3 bytes, taken up to the whole 2-byte sample at 2134. From 120 just 16000 of
  // the 80000 bytes are left, which cuts the length of 90 short, and 150 is the very end.
  struct {
    int t, d;
    size_t from, len;
  } cases[] = {{30, 45, 16000, 24000}, {0, 4, 0, 2134}, {120, 90, 64000, 16000}, {150, 30, 0, 0}};
  for (auto c : cases) {
    SCOPED_TRACE(c.t);
    {
      std::lock_guard<std::mutex> g(waves->m);
      waves->played.clear();
    }
    ASSERT_TRUE(a.PlaySpan(c.t, c.d, 30));
    ASSERT_TRUE(waitUntil([&] { return !a.Playing(); }));
    std::lock_guard<std::mutex> g(waves->m);
    ASSERT_EQ(waves->played.size(), c.len);
    EXPECT_TRUE(std::equal(waves->played.begin(), waves->played.end(), pcm.begin() + long(c.from)));
  }
  EXPECT_EQ(a.GetPosition(30), 150);  // the last play started at the end and played nothing
  EXPECT_TRUE(a.Close());
  EXPECT_EQ(waves->live, 0);
}

TEST(AudioPlayer, AFailedWriteStopsUntilClose) {
  auto waves = std::make_shared<FakeWaves>();
  waves->failAt = 2;
  {
    CDecodedAudio a(8000, 1);
    const auto pcm = ramp(16000 * 3);
    ASSERT_TRUE(a.Append(pcm.data(), int(pcm.size())));
    a.SetWaveSystem(waves);
    ASSERT_TRUE(a.PlayFrom(0, 30));
    ASSERT_TRUE(waitUntil([&] { return !a.Playing(); }));
    EXPECT_EQ(waves->played.size(), 16000u);  // the two blocks before the failure
    // The failure sticks: playing is refused until Close(), which also releases the device. The
    // refused call opens none, since opened is 2 at the end.
    EXPECT_FALSE(a.PlayFrom(0, 30));
    EXPECT_TRUE(a.Close());
    EXPECT_EQ(waves->live, 0);
    waves->failAt = -1;
    EXPECT_TRUE(a.PlayFrom(0, 30));  // the device opens again
    EXPECT_EQ(waves->opened, 2);
  }
  // Nothing closed the player after its last play, so its destructor has to release the device.
  EXPECT_EQ(waves->live, 0);
}

// Play, pause and close from one thread while the device finishes blocks on
// SDL's dummy driver (for the thread checker).
TEST(AudioPlayer, StormsOnTheDummyDriver) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  CDecodedAudio a(8000, 1);
  const auto pcm = ramp(16000 * 4);
  ASSERT_TRUE(a.Append(pcm.data(), int(pcm.size())));
  if (!a.PlayFrom(0, 30)) GTEST_SKIP() << "no dummy audio device";
  for (int i = 0; i < 200; ++i) {
    switch (i % 5) {
      case 0: a.PlayFrom(i % 90, 30); break;
      case 1: a.PlaySpan(i % 60, 4, 30); break;
      case 2: a.Pause(); break;
      case 3: a.GetPosition(30); break;
      default:
        // Closes come at i = 9, 24, 39 and so on, so a later play finds the device closed and has
        // to open it again.
        if (i % 3 == 0) a.Close();
    }
    if (i % 7 == 0) vy::Sleep(1);
  }
  a.Close();
}

}  // namespace

namespace {

TEST(TransportClock, TicksWithoutSoundAndAfterTheSoundEnds) {
  unsigned now = 1000;
  // The clock reads now by reference, so the test moves time by hand. Without sound, 1000 ms add
  // 30 units: 30 + 30 = 60.
  CTransportClock clock([&] { return now; });
  clock.Start(30, nullptr);
  now += 1000;
  EXPECT_EQ(clock.Now(), 60);

  auto waves = std::make_shared<FakeWaves>();
  CDecodedAudio a(8000, 1);
  const auto pcm = ramp(16000);  // one second of sound
  ASSERT_TRUE(a.Append(pcm.data(), int(pcm.size())));
  a.SetWaveSystem(waves);
  ASSERT_TRUE(a.PlayFrom(0, 30));
  clock.Start(0, &a);
  ASSERT_TRUE(waitUntil([&] { return !a.Playing(); }));
  // now has not moved since Start, so the 30 comes from the sound: 16000 bytes are one second. The
  // 500 ms after it add 15.
  EXPECT_EQ(clock.Now(), 30);  // where the sound ended, not the movie's end
  now += 500;
  EXPECT_EQ(clock.Now(), 45);  // then by the ticks
}

}  // namespace

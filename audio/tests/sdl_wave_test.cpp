// Wave output through SDL2 with no sound card: the disk driver writes what
// it plays to a file, the dummy driver paces in real time.
#include <gtest/gtest.h>

#include <platform/message.h>
#include <platform/tempfile.h>
#include <tonmere/audio_io.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// Block i: 160 samples of a tone around an offset that names the block (never 0).
std::vector<char> toneBlock(int i) {
  std::vector<char> b(320);
  for (int s = 0; s < 160; ++s) {
    auto v =
        static_cast<int16_t>(1000 + 300 * i + std::lround(800 * std::sin(2 * M_PI * 440 * (i * 160 + s) / 8000.0)));
    std::memcpy(b.data() + 2 * s, &v, 2);
  }
  return b;
}

struct Player {
  vy::MessageWindow window;
  TAudioIO io{&window};
  std::set<WAVEHDR*> seen;
  int notices = 0;
  std::vector<std::string> errors;
  Player() {
    window.setHandler([this](UINT msg, WPARAM, LPARAM l) -> LRESULT {
      if (msg == MM_WOM_DONE) {
        ++notices;
        io.WaveOutMsgProc(reinterpret_cast<WAVEHDR*>(l));
      } else if (msg == WM_WAVE_ERROR) {
        errors.emplace_back(reinterpret_cast<const char*>(l));
      }
      return 0;
    });
  }
  // Queues every block while the device waits below the delay count, then
  // lets it run: the device never runs dry between blocks, however slowly
  // this thread gets to queue them.
  void playBlocks(int n) {
    io.SetWOutDelayCount(n + 1);
    for (int i = 0; i < n; ++i) {
      auto b = toneBlock(i);
      io.WaveOut(b.data(), 320);
    }
    io.WaveOutPause(0);
    ASSERT_TRUE(window.pumpUntil([&] { return io.GetWaveOutCount() == 0; }, 20000)) << io.GetWaveOutCount();
  }
};

TEST(SdlWaveOut, DiskDriverPlaysEveryBlockInOrderWithOneNoticeEach) {
  std::string dir = vy::makeTempFolder("tonmere-sdl");
  ASSERT_FALSE(dir.empty());
  std::string file = dir + "/out.raw";
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  std::vector<char> expected;
  {
    Player p;
    p.io.WaveOutOpen();
    ASSERT_EQ(p.io.GetWaveOutEnable(), 1) << (p.window.pump(), p.errors.empty() ? "" : p.errors[0]);
    p.playBlocks(50);
    EXPECT_EQ(p.notices, 50);
    p.io.WaveOutClose();
    EXPECT_TRUE(p.errors.empty());
  }
  for (int i = 0; i < 50; ++i) {
    auto b = toneBlock(i);
    expected.insert(expected.end(), b.begin(), b.end());
  }
  std::ifstream f(file, std::ios::binary);
  std::vector<char> played((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Silence before and after; the blocks in between, whole and in order.
  size_t first = 0;
  while (first + 1 < played.size() && played[first] == 0 && played[first + 1] == 0) first += 2;
  ASSERT_GE(played.size(), first + expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), played.begin() + static_cast<long>(first)));
  for (size_t i = first + expected.size(); i < played.size(); ++i) ASSERT_EQ(played[i], 0) << "at " << i;
  vy::removeTree(dir);
}

TEST(SdlWaveOut, DummyDriverReturnsEveryBlock) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  Player p;
  p.io.WaveOutOpen(22050, 2);
  ASSERT_EQ(p.io.GetWaveOutEnable(), 1);
  p.playBlocks(30);
  EXPECT_EQ(p.notices, 30);
  p.io.WaveOutReset();
  p.io.WaveOutClose();
  EXPECT_EQ(p.io.GetWaveOutEnable(), 0);
}

}  // namespace

namespace {

TEST(SdlWaveIn, DiskDriverRecordsIntoBothBuffersInTurn) {
  std::string dir = vy::makeTempFolder("tonmere-sdlin");
  std::string file = dir + "/in.raw";
  std::vector<char> source(8000 * 2 * 8);  // 8 s: room for sound dropped while the test is late
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 7 + 1);
  {
    std::ofstream f(file, std::ios::binary);
    f.write(source.data(), static_cast<std::streamsize>(source.size()));
  }
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILEIN", file.c_str(), 1);
  vy::MessageWindow window;
  TAudioIO io(&window);
  std::vector<char> recorded;
  std::set<WAVEHDR*> buffers;
  window.setHandler([&](UINT msg, WPARAM, LPARAM l) -> LRESULT {
    if (msg == MM_WIM_DATA) {
      auto* h = reinterpret_cast<WAVEHDR*>(l);
      buffers.insert(h);
      recorded.insert(recorded.end(), h->lpData, h->lpData + h->dwBytesRecorded);
      io.WaveInMsgProc(h);
    }
    return 0;
  });
  io.WaveInOpen();
  ASSERT_EQ(io.GetWaveInEnable(), 1);
  EXPECT_EQ(io.GetWaveInBufferSize(), 960);
  io.WaveInStart();
  ASSERT_TRUE(window.pumpUntil([&] { return recorded.size() >= 4 * 960; }, 30000));
  io.WaveInStop();
  io.WaveInClose();
  EXPECT_EQ(io.GetWaveInEnable(), 0);
  EXPECT_EQ(buffers.size(), 2u);
  // Both buffers were handed over before the start: the first two hold the
  // file's beginning, unbroken.
  EXPECT_TRUE(std::equal(source.begin(), source.begin() + 2 * 960, recorded.begin()));
  // A device with no buffer in hand drops what it hears, so a buffer given
  // back late may resume later in the file; each one still holds an unbroken
  // run of it.
  for (size_t i = 1; i < 4 * 960; ++i) {
    if (i % 960 == 0) continue;
    ASSERT_EQ(static_cast<unsigned char>(recorded[i] - recorded[i - 1]), 7u) << "at " << i;
  }
  vy::removeTree(dir);
}

TEST(SdlWaveIn, BufferSizesInWholeMp3Frames) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  struct Case {
    int interval, rate, channels, bytes;
  } cases[] = {
      {0, 44100, 2, 2 * 6912},      {0, 22050, 1, 3456},
      {0, 11025, 1, 960},           {100, 48000, 2, 2 * 2304 * (48000 * 100 / 1152000 + 1)},
      {50, 16000, 2, 2 * 1152 * 2}, {40, 8000, 1, 640},
      {0, 0, 0, 2 * 6912},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interval << " ms " << c.rate << " Hz " << c.channels << " ch");
    vy::MessageWindow window;
    TAudioIO io(&window);
    io.SetAudioCBInterval(c.interval);
    io.WaveInOpen(c.rate, c.channels);
    if (io.GetWaveInEnable() == 0) GTEST_SKIP() << "the dummy driver records nothing here";
    EXPECT_EQ(io.GetWaveInBufferSize(), c.bytes);
    io.WaveInClose();
  }
}

}  // namespace

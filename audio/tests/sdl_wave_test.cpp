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
    auto v = static_cast<int16_t>(1000 + 300 * i + std::lround(800 * std::sin(2 * M_PI * 440 * (i * 160 + s) / 8000.0)));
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
  void playBlocks(int n) {
    for (int i = 0; i < n; ++i) {
      auto b = toneBlock(i);
      io.WaveOut(b.data(), 320);
    }
    // The last few stay paused below the delay count until told to run.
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

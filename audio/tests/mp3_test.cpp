// MP3 through the mp3dec module, against ffmpeg's own decoding of the same file.
#include <gtest/gtest.h>

#include <corvane/ring_buffer.h>
#include <platform/message.h>
#include <platform/tempfile.h>
#include <platform/thread.h>
#include <tonmere/audio_codec.h>
#include <tonmere/audio_io.h>
#include <tonmere/codec_modules.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fake_wave.h"

namespace {

std::vector<char> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool haveLame() { return std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libmp3lame") == 0; }

struct Clip {
  std::vector<char> mp3;
  std::vector<char> pcm;  // ffmpeg's decoding
};

// An MP3 made by libmp3lame from a two-tone test signal (no tag, no info
// frame), and ffmpeg's decoding of it.
Clip makeClip(const std::string& dir, int rate, int channels, int kbps, double seconds = 3.0) {
  std::string base = dir + "/clip_" + std::to_string(rate) + "_" + std::to_string(channels);
  std::string cmd =
      "ffmpeg -v error -y -f lavfi -i \"aevalsrc=0.4*sin(2*PI*440*t)+0.2*sin(2*PI*3300*t)|"
      "0.3*sin(2*PI*620*t)+0.1*sin(2*PI*5000*t):s=44100:d=" +
      std::to_string(seconds) + "\" -ar " + std::to_string(rate) + " -ac " + std::to_string(channels) +
      " -c:a libmp3lame -b:a " + std::to_string(kbps) + "k -write_xing 0 -id3v2_version 0 " + base +
      ".mp3 && ffmpeg -v error -y -i " + base + ".mp3 -f s16le -c:a pcm_s16le " + base + ".raw";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return {readFile(base + ".mp3"), readFile(base + ".raw")};
}

double psnr(const std::vector<char>& a, const std::vector<char>& b) {
  size_t n = std::min(a.size(), b.size()) / 2;
  double se = 0;
  for (size_t i = 0; i < n; ++i) {
    int16_t x, y;
    std::memcpy(&x, a.data() + 2 * i, 2);
    std::memcpy(&y, b.data() + 2 * i, 2);
    se += (double(x) - y) * (double(x) - y);
  }
  if (se == 0) return 200;
  return 10 * std::log10(32767.0 * 32767.0 / (se / double(n)));
}

class Mp3 : public testing::Test {
protected:
  void SetUp() override {
    if (!haveLame()) GTEST_SKIP() << "this ffmpeg has no MP3 encoder";
    dir_ = vy::makeTempFolder("tonmere-mp3");
    ASSERT_EQ(initMP3DECDLL(), 1) << "libmp3dec.so beside the test";
  }
  void TearDown() override {
    finishMP3DECDLL();
    if (!dir_.empty()) vy::removeTree(dir_);
  }
  std::string dir_;
};

// Feeds the file in pieces, then drains, as the caption editor's import does.
std::vector<char> decodeInPieces(TAudioCodec& c, const std::vector<char>& mp3, size_t piece) {
  std::vector<char> pcm, out(64 * 1024);
  std::vector<char> in(mp3);
  for (size_t at = 0; at < in.size(); at += piece) {
    int n = static_cast<int>(std::min(piece, in.size() - at));
    int r = c.decodeAudio(in.data() + at, n, out.data(), static_cast<int>(out.size()));
    EXPECT_GE(r, 0) << "at " << at;
    if (r > 0) pcm.insert(pcm.end(), out.begin(), out.begin() + r);
  }
  for (int guard = 0; guard < 1000; ++guard) {
    int r = c.decodeAudio(nullptr, 0, out.data(), static_cast<int>(out.size()));
    if (r < 0) break;
    pcm.insert(pcm.end(), out.begin(), out.begin() + r);
  }
  return pcm;
}

TEST_F(Mp3, DecodeAudioInPiecesMatchesFfmpeg) {
  struct Case {
    int rate, channels, kbps, mode;
  } cases[] = {
      {44100, 1, 64, 0xC2},   // MPEG-1 mono
      {44100, 2, 128, 0xC2},  // MPEG-1 joint stereo
      {32000, 2, 320, 0xC2},  // MPEG-1, the longest frames
      {22050, 1, 32, 0xD2},   // MPEG-2 mono
      {16000, 2, 48, 0xD2},   // MPEG-2 stereo
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.rate << " Hz, " << k.channels << " ch, " << k.kbps << " kbit/s");
    Clip clip = makeClip(dir_, k.rate, k.channels, k.kbps);
    ASSERT_FALSE(clip.pcm.empty());
    TAudioCodec c(nullptr, k.mode);
    c.SetMP3Dec();
    ASSERT_EQ(c.GetEnabled(), 1);
    std::vector<char> ours = decodeInPieces(c, clip.mp3, 700);
    EXPECT_EQ(ours.size(), clip.pcm.size());
    double p = psnr(ours, clip.pcm);
    EXPECT_GE(p, 50.0);
    std::printf("%d Hz %d ch %d kbit/s: %zu bytes, PSNR %.1f dB\n", k.rate, k.channels, k.kbps, ours.size(), p);
    c.term();
  }
}

TEST_F(Mp3, DecodeAudioNeverWritesPastTheRoomWhenChannelsGrow) {
  Clip mono = makeClip(dir_, 44100, 1, 64, 0.5);
  Clip stereo = makeClip(dir_, 44100, 2, 128, 0.5);
  std::vector<char> both(mono.mp3);
  both.insert(both.end(), stereo.mp3.begin(), stereo.mp3.end());
  TAudioCodec c(nullptr, 0xC2);
  c.SetMP3Dec();
  ASSERT_EQ(c.GetEnabled(), 1);
  // Room for every mono frame and 3,000 bytes more: less than a stereo frame.
  int room = static_cast<int>(mono.pcm.size()) + 3000;
  std::vector<char> out(static_cast<size_t>(room) + 4608, 0x5A);
  int r = c.decodeAudio(both.data(), static_cast<int>(both.size()), out.data(), room);
  EXPECT_EQ(r, static_cast<int>(mono.pcm.size()));
  for (size_t i = static_cast<size_t>(r); i < out.size(); ++i) ASSERT_EQ(out[i], 0x5A) << "written at " << i;
  c.term();
}

TEST_F(Mp3, CodecThreadResynchronisesAndPlaysEveryFrame) {
  Clip clip = makeClip(dir_, 44100, 2, 96, 2.0);
  // Junk, then a header with bit-rate index 15, then the stream.
  std::vector<char> stream = {0x00, 0x12, char(0xFF), char(0xFB), char(0xF0), 0x00, 0x55};
  stream.insert(stream.end(), clip.mp3.begin(), clip.mp3.end());

  auto sys = std::make_shared<FakeWaveSystem>();
  vy::MessageWindow window;
  TAudioIO io(&window, sys);
  window.setHandler([&](UINT msg, WPARAM, LPARAM l) -> LRESULT {
    if (msg == MM_WOM_DONE) io.WaveOutMsgProc(reinterpret_cast<WAVEHDR*>(l));
    return 0;
  });
  io.WaveOutOpen(44100, 2);
  TAudioCodec c(&io, 0xC2);
  c.SetMP3Dec();
  ASSERT_EQ(c.GetEnabled(), 1);
  c.Resume();
  TRingBuffer* ring = c.GetBitBuffer();
  auto written = [&] {
    std::lock_guard<std::mutex> lk(sys->out->m);
    size_t n = 0;
    for (const auto& b : sys->out->written) n += b.size();
    return n;
  };
  // The test is the device's clock: a block is played only while more than
  // 3 others wait and the device runs, so the queue control never sees an
  // underrun (which would double a block) or an overrun, however fast or
  // slow the coder thread is.  Nothing here waits for a fixed time: the loop
  // runs until every frame is written, or fails when nothing moves at all.
  size_t at = 0;
  size_t seen = 0;
  int idle = 0;
  while (written() < clip.pcm.size()) {
    bool moved = false;
    if (at < stream.size()) {
      int n = std::min({ring->getFreeSize(), static_cast<int>(stream.size() - at), 1000});
      if (n > 0) {
        ring->put(stream.data() + at, n);
        at += static_cast<size_t>(n);
        moved = true;
        if (at == stream.size()) c.FileEnded();
      }
    }
    while (io.GetWaveOutCount() > 3 && sys->out->finishFront()) {
      window.pump();
      moved = true;
    }
    size_t now = written();
    if (moved || now != seen) {
      seen = now;
      idle = 0;
      continue;
    }
    ASSERT_LT(++idle, 30000) << "nothing played for 30 s: " << now << " of " << clip.pcm.size() << " bytes, " << at
                             << " of " << stream.size() << " fed";
    vy::Sleep(1);
  }
  c.term();
  std::vector<char> ours;
  {
    std::lock_guard<std::mutex> lk(sys->out->m);
    for (const auto& b : sys->out->written) ours.insert(ours.end(), b.begin(), b.end());
  }
  EXPECT_EQ(ours.size(), clip.pcm.size());
  EXPECT_GE(psnr(ours, clip.pcm), 50.0);
  io.WaveOutClose();
}

}  // namespace

// The decode thread and the display thread with their owner: start and stop,
// in-memory decoding, the picture-by-picture handshake, size changes, the
// clock, pause and threshold, draw failures and owners that do not pump.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "corvane/direct_draw.h"
#include "frame_queue.h"
#include "test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// The bound of a wait for something that must happen: it only ends a test
// whose threads are stuck, so a slow machine never reaches it.
constexpr DWORD kHangMs = 30000;

long msSince(Clock::time_point t) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

const std::vector<uint8_t>& stream96(int frames = 20, int gop = 10) {
  static std::map<std::pair<int, int>, std::vector<uint8_t>> cache;
  auto key = std::make_pair(frames, gop);
  if (!cache.count(key)) {
    std::string name = "t96_" + std::to_string(frames) + "_" + std::to_string(gop);
    std::string path = vmtest::makeStream(name, "testsrc2=size=96x80:rate=15",
                                          "-q:v 5 -g " + std::to_string(gop) + " -frames:v " + std::to_string(frames));
    cache[key] = path.empty() ? std::vector<uint8_t>{} : vmtest::readFile(path);
  }
  return cache[key];
}

void put(TVDecThread& dec, const std::vector<uint8_t>& data) {
  dec.GetBitBuffer()->put(reinterpret_cast<char*>(const_cast<uint8_t*>(data.data())), int(data.size()));
}

// An owner window that counts the decoder's notices, and a display window
// whose pictures land in memory.
struct Owner {
  Owner() {
    win.setHandler([this](UINT msg, WPARAM, LPARAM lp) -> LRESULT {
      if (msg == WM_VDEC_INIT) ++inits;
      if (msg == WM_VDEC_DECODED) ++decoded;
      if (msg == WM_VDEC_DRAWN) ++drawn;
      if (msg == WM_VDEC_DRAWERROR) {
        ++drawErrors;
        errorText = reinterpret_cast<const char*>(lp);
      }
      if (msg == WM_VDEC_ENDOFSTREAM) ++ends;
      return 0;
    });
    vy::BindPictureSink(&display, &sink);
  }
  ~Owner() { vy::BindPictureSink(&display, nullptr); }
  bool pumpUntil(const std::function<bool()>& pred, DWORD ms) { return win.pumpUntil(pred, ms); }

  vy::MessageWindow win;
  vy::MessageWindow display;
  vy::MemoryPictureSink sink{352, 288};
  int inits = 0, decoded = 0, drawn = 0, drawErrors = 0, ends = 0;
  std::string errorText;
};

TEST(DecoderThread, TermBeforeResumeReturnsPromptly) {
  auto t0 = Clock::now();
  TVDecThread dec(nullptr, nullptr, 1, 0, 1);
  dec.term();
  EXPECT_LT(msSince(t0), 1000);
}

TEST(DecoderThread, DecodeFromMemory) {
  const auto& s = stream96(1, 1);
  ASSERT_FALSE(s.empty());
  {
    // One lone picture, nothing after it: decoded at once.
    TVDecThread dec(nullptr, nullptr, 4, 0, 1);
    auto t0 = Clock::now();
    std::vector<uint8_t> data = s;
    EXPECT_EQ(dec.DecodeFromMemory(data.data(), int(data.size()), 1), 1);
    EXPECT_LT(msSince(t0), 2000);
    EXPECT_EQ(dec.GetPSize()->width, 96);
    std::vector<uint8_t> y(96 * 80), u(48 * 40), v(48 * 40);
    dec.GetFrame(y.data(), u.data(), v.data());
    EXPECT_NE(y[0] + y[1000], 0);
  }
  {
    // Bigger than the ring: refused without waiting.
    TVDecThread dec(nullptr, nullptr, 4, 0, 1);
    std::vector<uint8_t> big(size_t(TVDecThread::kRingSize) + 1, 0);
    auto t0 = Clock::now();
    EXPECT_EQ(dec.DecodeFromMemory(big.data(), int(big.size()), 1), 0);
    EXPECT_LT(msSince(t0), 1000);
  }
  {
    // No decodable I-VOP: gives up after about four seconds.
    TVDecThread dec(nullptr, nullptr, 4, 0, 1);
    std::vector<uint8_t> junk(3000, 0x55);
    auto t0 = Clock::now();
    EXPECT_EQ(dec.DecodeFromMemory(junk.data(), int(junk.size()), 1), 0);
    EXPECT_GE(msSince(t0), 3900);
    EXPECT_LT(msSince(t0), 6000);
  }
}

TEST(DecoderThread, PictureByPictureStopsUntilTaken) {
  const auto& s = stream96();
  TVDecThread dec(nullptr, nullptr, 4, 0, 1);
  dec.SetNotify(1);
  dec.Resume();
  put(dec, s);
  EXPECT_EQ(dec.WaitForOneFrame(kHangMs), WAIT_OBJECT_0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(dec.framesDecoded(), 1);
  EXPECT_EQ(dec.WaitForOneFrame(100), WAIT_TIMEOUT);
  dec.SetDCFlag();
  EXPECT_EQ(dec.WaitForOneFrame(kHangMs), WAIT_OBJECT_0);
  EXPECT_EQ(dec.framesDecoded(), 2);
  unsigned long ticks = 0, res = 0;
  dec.GetVOPIncr(&ticks, &res);
  EXPECT_EQ(res, 15u);
  EXPECT_EQ(ticks, 1u);
  dec.term();
}

TEST(DecoderThread, SizeChangesRebuildTheChain) {
  // The same width with another height, then another width.
  std::string a = vmtest::makeStream("size_a", "testsrc2=size=96x80:rate=15", "-q:v 5 -g 5 -frames:v 5");
  std::string b = vmtest::makeStream("size_b", "testsrc2=size=96x48:rate=15", "-q:v 5 -g 5 -frames:v 5");
  std::string c = vmtest::makeStream("size_c", "testsrc2=size=64x48:rate=15", "-q:v 5 -g 5 -frames:v 5");
  ASSERT_FALSE(a.empty() || b.empty() || c.empty());
  std::vector<uint8_t> all;
  for (const auto& p : {a, b, c}) {
    auto d = vmtest::readFile(p);
    all.insert(all.end(), d.begin(), d.end());
  }
  vmtest::ThreadDecode r = vmtest::decodeWithThread(all);
  ASSERT_EQ(r.pictures.size(), 15u);
  EXPECT_EQ(r.pictures[4].yuv.size(), 96u * 80 * 3 / 2);
  EXPECT_EQ(r.pictures[5].yuv.size(), 96u * 48 * 3 / 2);
  EXPECT_EQ(r.pictures[14].yuv.size(), 64u * 48 * 3 / 2);
  auto ref = vmtest::ffmpegDecode(b);
  ASSERT_EQ(ref.size(), 5u * 96 * 48 * 3 / 2);
  EXPECT_GE(vmtest::psnr(r.pictures[9].yuv.data(), ref.data() + 4 * 96 * 48 * 3 / 2, 96 * 48), 40.0);

  Owner o;
  TVDecThread dec(&o.win, nullptr, 4, 0, 1);
  dec.Resume();
  put(dec, all);
  EXPECT_TRUE(o.pumpUntil([&] { return o.decoded == 15; }, kHangMs));
  EXPECT_EQ(o.inits, 3);
  EXPECT_EQ(dec.GetPSize()->width, 64);
  EXPECT_EQ(dec.GetPSize()->height, 48);
  dec.term();
}

// A stream at 1 ms ticks with the given picture times.
std::vector<unsigned long> timeTable(std::initializer_list<unsigned long> times) {
  std::vector<unsigned long> t;
  unsigned long last = 0;
  for (unsigned long x : times) {
    t.push_back(x - last);
    last = x;
  }
  t.resize(t.size() + 256, 0);
  return t;
}

TEST(DisplayThread, ClockDecidesWhichPicturesAreDue) {
  const auto& s = stream96(6, 6);
  Owner o;
  TVDecThread dec(&o.win, &o.display, 1, 0, 1);
  auto table = timeTable({0, 100, 139, 239, 339, 439});
  dec.SetDecodeTimeTable(6, 1000, table.data());
  // Set to 0, then 40 on: pictures up to 139 ms are due (a pending value
  // keeps its exact sum).
  dec.IncClock(0xFFFFFFFE);
  dec.IncClock(40);
  dec.Resume();
  put(dec, s);
  EXPECT_TRUE(o.pumpUntil([&] { return o.decoded == 6; }, kHangMs));
  ASSERT_TRUE(o.pumpUntil([&] { return o.drawn >= 3; }, kHangMs));
  o.pumpUntil([&] { return o.drawn >= 4; }, 400);
  EXPECT_EQ(o.drawn, 3);
  dec.IncClock(100);  // 140: the picture at 239 is due
  EXPECT_TRUE(o.pumpUntil([&] { return o.drawn == 4; }, kHangMs));
  dec.DecClock(1000);  // back to 0, not below
  dec.IncClock(299);   // 299: 339 is due (299 + 100 > 339), 439 is not
  EXPECT_TRUE(o.pumpUntil([&] { return o.drawn == 5; }, kHangMs));
  o.pumpUntil([&] { return o.drawn > 5; }, 300);
  EXPECT_EQ(o.drawn, 5);
  EXPECT_EQ(dec.GetBuffered(), 1u);
  auto last = o.sink.last();
  EXPECT_EQ(last.width, 96);
  EXPECT_EQ(last.height, 80);
  dec.term();
}

TEST(DisplayThread, RebuiltChainKeepsTheClock) {
  std::string a = vmtest::makeStream("keep_a", "testsrc2=size=96x80:rate=15", "-q:v 5 -g 3 -frames:v 3");
  std::string b = vmtest::makeStream("keep_b", "testsrc2=size=64x48:rate=15", "-q:v 5 -g 3 -frames:v 3");
  ASSERT_FALSE(a.empty() || b.empty());
  Owner o;
  TVDecThread dec(&o.win, &o.display, 1, 0, 1);
  auto table = timeTable({0, 100, 200, 300, 400, 500});
  dec.SetDecodeTimeTable(6, 1000, table.data());
  dec.IncClock(0xFFFFFFFE);
  dec.IncClock(250);
  dec.Resume();
  put(dec, vmtest::readFile(a));
  ASSERT_TRUE(o.pumpUntil([&] { return o.drawn == 3; }, kHangMs));
  put(dec, vmtest::readFile(b));  // a new size: the chain is rebuilt
  ASSERT_TRUE(o.pumpUntil([&] { return o.inits == 2; }, kHangMs));
  ASSERT_TRUE(o.pumpUntil([&] { return o.drawn >= 4; }, kHangMs));
  o.pumpUntil([&] { return o.drawn > 4; }, 800);
  EXPECT_EQ(o.drawn, 4);  // still at 250 ms: the picture at 300 only
  dec.IncClock(100);
  EXPECT_TRUE(o.pumpUntil([&] { return o.drawn == 5; }, kHangMs));
  EXPECT_EQ(o.sink.last().width, 64);
  dec.term();
}

TEST(DisplayThread, WallClockWithThresholdAndPause) {
  const auto& s = stream96(3, 3);
  Owner o;
  TVDecThread dec(&o.win, &o.display, 1, 0, 1);
  dec.DispWait(400);  // the first picture (due 100) waits ~300 ms
  dec.SetPause(1);    // and the pause holds it longer
  auto t0 = Clock::now();
  dec.Resume();
  put(dec, s);
  o.pumpUntil([&] { return o.drawn > 0; }, 600);
  EXPECT_EQ(o.drawn, 0);
  dec.SetPause(0);
  EXPECT_TRUE(o.pumpUntil([&] { return o.drawn > 0; }, kHangMs));
  EXPECT_GE(msSince(t0), 850);  // 300 ms threshold after a ~600 ms pause
  dec.term();
}

TEST(DisplayThread, RepeatedSequenceHeadersDoNotFreezeThePicture) {
  // ffmpeg repeats the sequence headers before every I-VOP.
  const auto& s = stream96(30, 5);
  Owner o;
  TVDecThread dec(&o.win, &o.display, 1, 0, 1);
  auto t0 = Clock::now();
  dec.Resume();
  put(dec, s);
  EXPECT_TRUE(o.pumpUntil([&] { return o.drawn == 30; }, kHangMs)) << o.drawn;
  EXPECT_LT(msSince(t0), 3500);  // two seconds of pictures
  dec.term();
}

TEST(DisplayThread, ClockStepsWhileTheTimeBaseRestarts) {
  // Three copies of one stream: the stream time starts again at each, which
  // restarts the display's time base while the owner keeps stepping the
  // clock and handling the drawn notices.
  const auto& one = stream96(10, 5);
  std::vector<uint8_t> s;
  for (int i = 0; i < 3; ++i) s.insert(s.end(), one.begin(), one.end());
  Owner o;
  TVDecThread dec(&o.win, &o.display, 1, 0, 1);
  dec.IncClock(0xFFFFFFFE);
  dec.Resume();
  put(dec, s);
  auto t0 = Clock::now();
  while (!(o.decoded == 30 && dec.GetBuffered() == 0) && msSince(t0) < long(kHangMs)) {
    dec.IncClock(20);
    o.pumpUntil([] { return false; }, 5);
  }
  EXPECT_EQ(o.decoded, 30);
  EXPECT_EQ(dec.GetBuffered(), 0u);
  // Pictures still waiting when the time base restarts are dropped; the
  // rest are drawn.
  EXPECT_GE(o.drawn, 10);
  EXPECT_EQ(o.inits, 1);
  dec.term();
}

TEST(DisplayThread, DrawFailureIsReportedOnceAndDecodingGoesOn) {
  const auto& s = stream96(20, 10);
  Owner o;
  vy::MessageWindow blind;  // a display window that cannot draw
  TVDecThread dec(&o.win, &blind, 4, 0, 1);
  dec.Resume();
  put(dec, s);
  EXPECT_TRUE(o.pumpUntil([&] { return o.decoded == 20; }, kHangMs)) << o.decoded;
  ASSERT_TRUE(o.pumpUntil([&] { return o.drawErrors > 0; }, kHangMs));
  o.pumpUntil([] { return false; }, 100);
  EXPECT_EQ(o.drawErrors, 1);
  EXPECT_EQ(o.drawn, 0);
  EXPECT_EQ(o.errorText, "DirectDraw Error in Lock. Surface is Lost.");
  dec.term();
}

TEST(DisplayThread, OwnerThatDoesNotPumpCanStillStop) {
  const auto& s = stream96(20, 10);
  Owner o;
  TVDecThread dec(&o.win, &o.display, 4, 0, 1);
  dec.Resume();
  put(dec, s);
  // The display thread draws, sends its drawn notice and waits; nobody pumps.
  for (auto w = Clock::now(); o.sink.count() == 0 && msSince(w) < long(kHangMs);)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(o.sink.count(), 0);
  auto t0 = Clock::now();
  dec.term();  // dispatches the sent notices while it waits
  EXPECT_LT(msSince(t0), 3000);
  EXPECT_GE(o.drawn, 1);
}

TEST(DisplayThread, DueValuesUseSignedArithmeticAcrossTheTickWrap) {
  // Clock set: clock + 100 - t.
  EXPECT_EQ(vidmelt::dueValue(0, 0, 0, 0, 150), -50);
  EXPECT_EQ(vidmelt::dueValue(5000000000LL, 0, 0, 0, 100), 5000000000LL);
  // Wall clock: the tick counter wrapped between start and now.
  EXPECT_EQ(vidmelt::dueValue(-1, 20, 0xFFFFFFF0u, 0, 0), 136);
  EXPECT_EQ(vidmelt::dueValue(-1, 1000, 0, 300, 900), -100);
  EXPECT_EQ(vidmelt::dueValue(-1, 1000, 0, 0, 4000000000u), 1100 - 4000000000LL);
}

TEST(DisplayThread, FewerBitsPerSampleDarkenNothingToWhite) {
  const auto& s = stream96(1, 1);
  Owner o;
  TVDecThread dec(&o.win, &o.display, 4, 0, 1);
  dec.SetBitPerPel(2, 1, 1);
  dec.Resume();
  put(dec, s);
  ASSERT_TRUE(o.pumpUntil([&] { return o.drawn == 1; }, kHangMs));
  auto f = o.sink.last();
  std::set<uint32_t> colours;
  int white = 0;
  for (size_t i = 0; i < f.pixels.size(); i += 4) {
    colours.insert(uint32_t(f.pixels[i]) | uint32_t(f.pixels[i + 1]) << 8 | uint32_t(f.pixels[i + 2]) << 16);
    white += f.pixels[i] == 255 && f.pixels[i + 1] >= 254 && f.pixels[i + 2] == 255;
  }
  // Four luma levels and two levels of each chroma: at most 16 colours.
  EXPECT_LE(colours.size(), 16u);
  EXPECT_GT(colours.size(), 1u);
  EXPECT_LT(white, int(f.pixels.size() / 4 / 2));
  dec.term();
}

TEST(DecoderThread, RestartWhileWaitingForData) {
  const auto& s = stream96(10, 10);
  Owner o;
  TVDecThread dec(&o.win, nullptr, 4, 0, 1);
  dec.Resume();
  std::vector<uint8_t> half(s.begin(), s.begin() + long(s.size() / 2));
  put(dec, half);
  o.pumpUntil([&] { return o.decoded > 0; }, 3000);
  auto t0 = Clock::now();
  dec.RestartDecoder();  // the decode thread clears its own ring
  EXPECT_LT(msSince(t0), 2000);
  EXPECT_EQ(dec.GetBitBuffer()->getDataSize(), 0);
  int before = o.decoded;
  put(dec, s);
  EXPECT_TRUE(o.pumpUntil([&] { return o.decoded >= before + 9; }, kHangMs)) << o.decoded;
  EXPECT_EQ(o.inits, 2);
  dec.term();
}

}  // namespace

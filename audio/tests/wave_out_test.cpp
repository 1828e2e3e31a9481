// Wave-out queue control on a device whose clock the test moves.
#include <gtest/gtest.h>

#include <platform/message.h>
#include <tonmere/audio_io.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "fake_wave.h"

namespace {

// Each test drives one TAudioIO through this fixture. sys is shared with io so a test can look at
// the fake device, even after io has closed it. io is declared after window because it is given
// the window's address and must be gone before the window is.
struct Rig {
  std::shared_ptr<FakeWaveSystem> sys = std::make_shared<FakeWaveSystem>();
  std::vector<WAVEHDR*> done;  // done notices as they arrive
  std::vector<std::string> errors;
  // With false, finished blocks pile up in done and the test itself decides when, and how often,
  // to hand each one back.
  bool autoReturn = true;  // hand finished blocks back, as an owner does
  vy::MessageWindow window;
  std::unique_ptr<TAudioIO> io;
  Rig() {
    window.setHandler([this](UINT msg, WPARAM w, LPARAM l) -> LRESULT {
      // io is read when a notice is delivered, not when the handler is set, so the handler can be
      // installed before io exists.
      EXPECT_EQ(w, reinterpret_cast<WPARAM>(io.get()));
      if (msg == MM_WOM_DONE) {
        done.push_back(reinterpret_cast<WAVEHDR*>(l));
        if (autoReturn) io->WaveOutMsgProc(reinterpret_cast<WAVEHDR*>(l));
      } else if (msg == WM_WAVE_ERROR) {
        // The text is copied, so errors stays readable whatever happens to the message's own
        // buffer.
        errors.emplace_back(reinterpret_cast<const char*>(l));
      }
      return 0;
    });
    io = std::make_unique<TAudioIO>(&window, sys);
  }
  ~Rig() { io.reset(); }
  // b is gone when this returns, so the checks on written hold only if the bytes are copied during
  // the call.
  void block(int tag, int bytes = 320) {
    std::vector<char> b(static_cast<size_t>(bytes), static_cast<char>(tag));
    io->WaveOut(b.data(), bytes);
  }
  // Plays ms of sound and delivers the notices.
  void play(int ms) {
    // Moving the clock finishes blocks, but their notices wait in the window. Until pump runs,
    // done does not grow and no block is handed back.
    sys->out->advance(ms);
    window.pump();
  }
  WOUTSTAT status() {
    WOUTSTAT s{};
    io->GetWaveOutStatus(&s);
    return s;
  }
};

TEST(WaveOut, LimitsOfTheSetters) {
  Rig r;
  EXPECT_EQ(r.status().delay, 4);
  EXPECT_EQ(r.io->GetWaveOutCountMax(), 100);
  r.io->SetWOutDelayCount(0);
  r.io->SetWOutCountMax(INT_MAX);
  EXPECT_EQ(r.status().delay, 4);
  // The setter stops at 99, one below the initial 100, so 100 cannot be restored through it.
  EXPECT_EQ(r.io->GetWaveOutCountMax(), 99);
  r.io->SetWOutDelayCount(7);
  r.io->SetWOutCountMax(40);
  EXPECT_EQ(r.status().delay, 7);
  EXPECT_EQ(r.status().max, 40);
}

TEST(WaveOut, FreshDevicePausesUntilTheDelayCountIsQueued) {
  Rig r;
  r.io->WaveOutOpen();
  ASSERT_EQ(r.io->GetWaveOutEnable(), 1);
  r.block(1);
  EXPECT_TRUE(r.sys->out->isPaused());
  EXPECT_EQ(r.status().paused, 1);
  // The queue length is tested before the new block is added: the fourth call finds only 3 queued,
  // so the device stays paused even though 4 are queued afterwards.
  r.block(2);
  r.block(3);
  r.block(4);
  EXPECT_TRUE(r.sys->out->isPaused());
  EXPECT_EQ(r.io->GetWaveOutCount(), 4);
  r.block(5);  // finds 4 queued: restarts
  EXPECT_FALSE(r.sys->out->isPaused());
  EXPECT_EQ(r.status().paused, 0);
  EXPECT_EQ(r.sys->out->written.size(), 5u);
  r.play(100);  // five 20 ms blocks
  EXPECT_EQ(r.done.size(), 5u);
  EXPECT_EQ(r.io->GetWaveOutCount(), 0);
}

TEST(WaveOut, OverrunDropsTheBlockAndHalfTheQueue) {
  Rig r;
  r.io->SetWOutCountMax(100);  // 99
  r.io->WaveOutOpen();
  // The clock never moves in this test, so no block finishes and the count changes only through
  // the calls.
  for (int i = 0; i < 99; ++i) r.block(1);
  ASSERT_EQ(r.io->GetWaveOutCount(), 99);
  for (int i = 0; i < 10; ++i) r.block(2);  // ten calls at the maximum still queue
  EXPECT_EQ(r.io->GetWaveOutCount(), 109);
  EXPECT_EQ(r.status().overrun, 10);
  // Half of the maximum 99 is 49 in whole numbers, so skip becomes 109 - 49 = 60 and the overrun
  // count starts again from 0.
  r.block(3);  // the 11th is dropped, and 109 - 49 more after it
  EXPECT_EQ(r.io->GetWaveOutCount(), 109);
  EXPECT_EQ(r.status().skip, 60);
  EXPECT_EQ(r.status().overrun, 0);
  for (int i = 0; i < 60; ++i) r.block(4);
  EXPECT_EQ(r.io->GetWaveOutCount(), 109);
  // The 60 skips are used up, so this block is queued although 109 is still above the maximum; a
  // new run of tolerated calls has begun.
  r.block(5);
  EXPECT_EQ(r.io->GetWaveOutCount(), 110);
  EXPECT_EQ(r.sys->out->written.back(), std::vector<char>(320, 5));
}

TEST(WaveOut, UnderrunPausesAndAnEmptyRunningQueueGetsTheBlockTwice) {
  Rig r;
  r.io->WaveOutOpen();
  for (int i = 1; i <= 5; ++i) r.block(i);  // restarted with 5 queued
  // 80 ms finishes four of the five 20 ms blocks.
  r.play(80);                               // 1 left
  ASSERT_EQ(r.io->GetWaveOutCount(), 1);
  // The feeder keeps just ahead: every call finds 1 block queued.
  for (int i = 0; i < 5; ++i) {
    // Each round goes from 1 queued to 2 and back to 1, and the underrun count rises by one per
    // call.
    r.block(10 + i);
    EXPECT_EQ(r.status().underrun, i + 1);
    r.play(20);
  }
  // The queue runs empty while the count runs: the next block goes in twice.
  r.play(20);
  ASSERT_EQ(r.io->GetWaveOutCount(), 0);
  size_t before = r.sys->out->written.size();
  // Writing the block twice still counts as one call: underrun goes from 5 to 6, while the queue
  // goes from 0 to 2.
  r.block(42);
  ASSERT_EQ(r.sys->out->written.size(), before + 2);
  EXPECT_EQ(r.sys->out->written[before], r.sys->out->written[before + 1]);
  EXPECT_EQ(r.io->GetWaveOutCount(), 2);
  EXPECT_EQ(r.status().underrun, 6);
  for (int i = 0; i < 4; ++i) {
    r.play(20);
    r.block(50 + i);
  }
  EXPECT_FALSE(r.sys->out->isPaused());
  EXPECT_EQ(r.status().underrun, 10);
  // The 11th call in a row with at most 2 queued pauses the device.
  r.play(20);
  r.block(60);
  EXPECT_TRUE(r.sys->out->isPaused());
  EXPECT_EQ(r.status().paused, 1);
  EXPECT_EQ(r.status().underrun, 0);
  EXPECT_EQ(r.io->GetWaveOutCount(), 2);
  // These calls find 2 and then 3 queued, both below the delay count of 4, so the device stays
  // paused.
  r.block(61);
  r.block(62);
  EXPECT_TRUE(r.sys->out->isPaused());
  r.block(63);  // finds the delay count queued
  EXPECT_FALSE(r.sys->out->isPaused());
}

TEST(WaveOut, PauseRestartAndReset) {
  Rig r;
  // At 22050 Hz mono with 16-bit samples, 20 ms is 441 samples, hence the 882-byte blocks.
  r.io->WaveOutOpen(22050, 1);
  for (int i = 0; i < 6; ++i) r.block(i, 882);
  EXPECT_FALSE(r.sys->out->isPaused());
  r.io->WaveOutPause(1);
  EXPECT_TRUE(r.sys->out->isPaused());
  // The clock moves a whole second, but a paused device finishes nothing.
  r.play(1000);
  EXPECT_TRUE(r.done.empty());
  r.io->WaveOutPause(0);
  r.play(20);  // one 20 ms block
  EXPECT_EQ(r.done.size(), 1u);
  r.io->WaveOutReset();  // the rest come back as finished
  r.window.pump();
  EXPECT_EQ(r.done.size(), 6u);
  EXPECT_EQ(r.io->GetWaveOutCount(), 0);
  EXPECT_FALSE(r.sys->out->isPaused());
  for (int i = 0; i < 5; ++i) r.block(i, 882);
  // Restart empties the queue as reset does: the clock has not moved, yet all five blocks come
  // back on the next pump.
  r.io->WaveOutRestart();
  r.window.pump();
  EXPECT_EQ(r.io->GetWaveOutCount(), 0);
  EXPECT_FALSE(r.sys->out->isPaused());
}

TEST(WaveOut, LateNoticesNeverFreeALiveBlock) {
  Rig r;
  r.autoReturn = false;
  r.io->WaveOutOpen();
  for (int i = 1; i <= 5; ++i) r.block(i);
  r.play(40);
  ASSERT_EQ(r.done.size(), 2u);
  std::vector<WAVEHDR*> stale = r.done;
  // Three of the five blocks are still queued here, and two finished ones have not been handed
  // back.
  r.io->WaveOutClose();
  EXPECT_EQ(r.sys->out->closed, 1);
  r.io->WaveOutMsgProc(stale[0]);  // after close: nothing
  r.done.clear();
  r.window.pump();
  EXPECT_TRUE(r.done.empty()) << "close drops the pending done notices";

  r.io->WaveOutOpen();
  for (int i = 1; i <= 5; ++i) r.block(10 + i);  // reuses the same block memory
  ASSERT_EQ(r.io->GetWaveOutCount(), 5);
  // The stale pointers can now equal the addresses of queued blocks, so an address match alone is
  // not enough to accept a notice; the block must also have finished.
  for (WAVEHDR* h : stale) r.io->WaveOutMsgProc(h);
  EXPECT_EQ(r.io->GetWaveOutCount(), 5);
  EXPECT_EQ(r.sys->out->inQueue(), 5);
  // Genuine notices still work, once each.
  r.play(20);
  ASSERT_EQ(r.done.size(), 1u);
  r.io->WaveOutMsgProc(r.done[0]);
  // The second return of the same block changes nothing: the count drops from 5 to 4, not 3. The
  // header is still read below, so it has to outlive its return.
  r.io->WaveOutMsgProc(r.done[0]);
  EXPECT_EQ(r.io->GetWaveOutCount(), 4);
  EXPECT_EQ(r.done[0]->dwBytesRecorded, 320u);
}

TEST(WaveOut, ErrorsAreNoticedAndCloseTheOutput) {
  Rig r;
  r.io->WaveOutOpen();
  r.block(1, 8001);  // larger than the 8,000-byte staging buffer
  r.window.pump();
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_NE(r.errors[0].find("8001"), std::string::npos);
  EXPECT_TRUE(r.sys->out->written.empty());
  EXPECT_EQ(r.io->GetWaveOutEnable(), 1);
  // Exactly 8,000 bytes still fits, and the refused block before it left the output open.
  r.block(2, 8000);
  EXPECT_EQ(r.sys->out->written.size(), 1u);

  // Unlike an oversized block, a failed device write closes the output, so later blocks are
  // dropped without a further write.
  r.sys->out->failWrite = true;
  r.block(3);
  r.window.pump();
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[1], "fake device error");
  EXPECT_EQ(r.io->GetWaveOutEnable(), 0);
  r.block(4);  // dropped
  EXPECT_EQ(r.sys->out->written.size(), 1u);
}

TEST(WaveOut, OpenTriesTheMapperThenDevicesThatPlayTheFormat) {
  Rig r;
  r.sys->mapperOpens = false;
  // The list index is the device number: 0 fails its capability query, 1 offers only 44.1 kHz
  // stereo, and 2 includes 22.05 kHz mono, so only 2 is opened.
  r.sys->devices = {-1, WAVE_FORMAT_4S16, WAVE_FORMAT_4M16 | WAVE_FORMAT_2M16};
  r.io->WaveOutOpen(22050, 1);
  r.window.pump();
  EXPECT_EQ(r.io->GetWaveOutEnable(), 1);
  EXPECT_EQ(r.sys->openedDevices, (std::vector<int>{2}));
  ASSERT_EQ(r.errors.size(), 1u);  // device 0's capabilities
  EXPECT_EQ(r.io->GetWaveOutBlockMax(), 22050);

  // 48 kHz has no format bit: only the mapper could play it.
  r.io->WaveOutOpen(48000, 2);
  r.window.pump();
  EXPECT_EQ(r.io->GetWaveOutEnable(), 0);
  EXPECT_EQ(r.errors.back(), "caps of device 0 unreadable");
  EXPECT_EQ(r.sys->out->closed, 1) << "reopening closes the device it had";
}

TEST(WaveOut, DestroyClosesTheDevice) {
  auto sys = std::make_shared<FakeWaveSystem>();
  vy::MessageWindow window;
  TAudioIO* io = new TAudioIO(&window, sys);
  io->WaveOutOpen();
  std::vector<char> b(320, 1);
  for (int i = 0; i < 5; ++i) io->WaveOut(b.data(), 320);
  // io is a raw pointer because this call ends its life. No notice may stay pending afterwards,
  // since notices carry the object's address.
  TAudioIODestroy(io);
  EXPECT_EQ(sys->out->opened, 1);
  EXPECT_EQ(sys->out->closed, 1);
  EXPECT_EQ(window.pending(), 0);
  TAudioIODestroy(nullptr);
}

}  // namespace

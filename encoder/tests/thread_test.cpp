// Encoder thread lifecycle: every way of stopping ends the thread promptly.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/message.h"
#include "platform/thread.h"
#include "vidraft/frame_buffer.h"
#include "vidraft/venc_thread.h"

namespace {

struct Harness {
  vy::MessageWindow win;
  int loaded = 0, coded = 0, paramErrors = 0;
  Harness() {
    win.setHandler([this](UINT msg, WPARAM, LPARAM) -> LRESULT {
      if (msg == WM_VENC_FRAMELOADED) ++loaded;
      if (msg == WM_VENC_FRAMECODED) ++coded;
      if (msg == WM_VENC_PARAMERROR) ++paramErrors;
      return 0;
    });
  }
};

// Loads one grey picture and lets the encoder code it.
void codeOne(Harness& h, TFrameBuffer& fb, TVEncThread& enc) {
  ASSERT_TRUE(h.win.pumpUntil([&] { return enc.IsLoadFrame(); }, 5000));
  std::vector<uint8_t> f(16 * 16 * 3, 100);
  VIDEOHDR hdr;
  hdr.lpData = f.data();
  hdr.dwBufferLength = static_cast<DWORD>(f.size());
  const int before = h.loaded;
  ASSERT_EQ(fb.loadFrame(&hdr), 1);
  ASSERT_TRUE(h.win.pumpUntil([&] { return h.loaded > before; }, 5000));
  const int c = h.coded;
  enc.setEvent();
  ASSERT_TRUE(h.win.pumpUntil([&] { return h.coded > c; }, 5000));
}

}  // namespace

// The notice numbers are fixed: the converter's message map and older
// callers rely on them.
static_assert(WM_VENC_FRAMECODED == 1225 && WM_VENC_PARAMERROR == 1226);
static_assert(WM_VENC_FRAMELOADED == 1425);

TEST(EncoderThread, LifecycleTable) {
  enum Stop { kBeforeResume, kWaitingForFrame, kWaitingForTaken, kFullRing, kDestructorOnly };
  for (Stop stop : {kBeforeResume, kWaitingForFrame, kWaitingForTaken, kFullRing, kDestructorOnly}) {
    SCOPED_TRACE(static_cast<int>(stop));
    Harness h;
    TFrameBuffer fb(&h.win, 16, 16);
    auto* enc = new TVEncThread(&fb, &h.win, nullptr, 0, 1, "/nonexistent/vy_enc.dat");
    EXPECT_EQ(h.paramErrors, 1);  // sent: handled before the constructor returned
    EXPECT_EQ(enc->GetParamError(), -1);
    EXPECT_TRUE(enc->SizeOverridden());  // built-in 128x96 gives way to the frame buffer's 16x16
    enc->SetConverterMode(1);
    TECIData rec{7, 7, 7};
    EXPECT_EQ(enc->GetEncInfo(&rec), 0);
    EXPECT_EQ(rec.time, 7);
    if (stop != kBeforeResume) enc->Resume();
    if (stop == kWaitingForTaken || stop == kFullRing) {
      if (stop == kFullRing) {
        // The caller never drains: the ring is filled so the next picture cannot fit.
        std::vector<char> junk(kVEncRingSize, 0);
        enc->GetBitBuffer()->put(junk.data(), kVEncRingSize);
        ASSERT_TRUE(h.win.pumpUntil([&] { return enc->IsLoadFrame(); }, 5000));
        std::vector<uint8_t> f(16 * 16 * 3, 100);
        VIDEOHDR hdr;
        hdr.lpData = f.data();
        hdr.dwBufferLength = static_cast<DWORD>(f.size());
        ASSERT_EQ(fb.loadFrame(&hdr), 1);
        ASSERT_TRUE(h.win.pumpUntil([&] { return h.loaded > 0; }, 5000));
        enc->setEvent();
        vy::Sleep(50);  // the thread now waits for room
      } else {
        codeOne(h, fb, *enc);
        EXPECT_EQ(enc->GetEncInfo(&rec), 1);
        EXPECT_EQ(rec.vopType, 0);
        EXPECT_EQ(rec.time, 0);
        EXPECT_EQ(rec.bytes, enc->GetBitBuffer()->getDataSize());
      }
    }
    if (stop != kDestructorOnly) enc->term();
    delete enc;  // stops a thread that still runs; writes nothing
    h.win.pump();
    if (stop == kWaitingForTaken) {
      EXPECT_EQ(h.coded, 1);
    }
  }
}

TEST(EncoderThread, PicturesFollowTheHandshake) {
  Harness h;
  TFrameBuffer fb(&h.win, 32, 32);
  TVEncThread enc(&fb, &h.win, nullptr, 0, 1, "/nonexistent/vy_enc.dat");
  enc.SetConverterMode(1);
  enc.SetBitRate(32000);
  enc.Resume();
  int total = 0;
  for (int i = 0; i < 4; ++i) {
    codeOne(h, fb, enc);
    TECIData rec{};
    ASSERT_EQ(enc.GetEncInfo(&rec), 1);
    EXPECT_EQ(rec.vopType, i == 0 ? 0 : 1);
    EXPECT_EQ(enc.GetBitBuffer()->getDataSize(), rec.bytes);
    std::vector<char> buf(static_cast<size_t>(rec.bytes));
    enc.GetBitBuffer()->show(buf.data(), rec.bytes);
    enc.GetBitBuffer()->skip(rec.bytes);
    total += rec.bytes;
    enc.setECFlag();
  }
  EXPECT_GT(total, 29);
  enc.term();
  // Only the end code is left.
  EXPECT_EQ(enc.GetBitBuffer()->getDataSize(), 12);
}

// The codec's own thread: packets put into its ring are decoded as they come.
#include <gtest/gtest.h>

#include <corvane/ring_buffer.h>
#include <platform/thread.h>
#include <tonmere/audio_codec.h>

#include <functional>
#include <memory>
#include <vector>

#include "fake_qpl.h"

namespace {

// Waits for a condition; the bound only ends a test whose thread is stuck.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 6000; ++i) {
    if (pred()) return true;
    vy::Sleep(5);
  }
  return pred();
}

void put(TAudioCodec& c, std::vector<char> bytes) {
  TRingBuffer* ring = c.GetBitBuffer();
  ASSERT_GE(ring->getFreeSize(), static_cast<int>(bytes.size()));
  ring->put(bytes.data(), static_cast<int>(bytes.size()));
}

TEST(CodecThread, FixedRateWaitsForWholePackets) {
  FakeQpl<IQPLPvHrCodec> half(17, false);
  TAudioCodec c(nullptr, 0x82);
  c.SetQplObject(static_cast<IQPLPvHrCodec*>(&half));
  c.Resume();
  auto p1 = fakePacket(3, 1), p2 = fakePacket(3, 2);
  std::vector<char> first(p1);
  first.insert(first.end(), p2.begin(), p2.begin() + 10);
  put(c, first);
  ASSERT_TRUE(eventually([&] { return half.frames.load() == 1; }));
  c.FileEnded();  // the end of input does not decode a part
  vy::Sleep(50);
  EXPECT_EQ(half.frames.load(), 1);
  EXPECT_EQ(c.GetBitBuffer()->getDataSize(), 10);
  put(c, std::vector<char>(p2.begin() + 10, p2.end()));
  ASSERT_TRUE(eventually([&] { return half.frames.load() == 2; }));
  c.term();
  EXPECT_EQ(half.tags(), (std::vector<int>{1, 2}));
  EXPECT_EQ(c.GetBitBuffer()->getDataSize(), 0) << "the part was taken at the end of input";
}

TEST(CodecThread, VariableRateFollowsRateBytesAndSkipsStrayOnes) {
  FakeQpl<IQPLPvVrFrCodec> var(35, true);
  TAudioCodec c(nullptr, 0xB2);
  c.SetQplObject(static_cast<IQPLPvVrFrCodec*>(&var));
  c.Resume();
  put(c, fakePacket(4, 1));
  put(c, {char(0xE0)});  // not a rate byte
  auto p = fakePacket(2, 3);
  put(c, std::vector<char>(p.begin(), p.begin() + 5));
  ASSERT_TRUE(eventually([&] { return var.frames.load() == 1 && c.GetBitBuffer()->getDataSize() == 5; }));
  put(c, std::vector<char>(p.begin() + 5, p.end()));
  put(c, fakePacket(0, 0));
  ASSERT_TRUE(eventually([&] { return var.frames.load() == 3; }));
  c.term();
  EXPECT_EQ(var.tags(), (std::vector<int>{1, 3, 0}));
  EXPECT_EQ(c.GetBitBuffer()->getDataSize(), 0);
}

TEST(CodecThread, PauseHoldsDecoding) {
  FakeQpl<IQPLPvFrCodec> full(35, false);
  TAudioCodec c(nullptr, 0x92);
  c.SetQplObject(static_cast<IQPLPvFrCodec*>(&full));
  c.SetPause(1);
  c.Resume();
  put(c, fakePacket(4, 1));
  vy::Sleep(150);
  EXPECT_EQ(full.frames.load(), 0);
  c.SetPause(0);
  ASSERT_TRUE(eventually([&] { return full.frames.load() == 1; }));
  c.term();
}

TEST(CodecThread, TermBeforeAndAfterResume) {
  FakeQpl<IQPLPvHrCodec> half(17, false);
  {
    TAudioCodec never(nullptr, 0x82);  // never resumed: term lets it end at once
    never.SetQplObject(static_cast<IQPLPvHrCodec*>(&half));
    never.term();
  }
  {
    TAudioCodec waiting(nullptr, 0x82);  // waiting on an empty ring
    waiting.SetQplObject(static_cast<IQPLPvHrCodec*>(&half));
    waiting.Resume();
    vy::Sleep(20);
    waiting.term();
    waiting.term();  // a second term is harmless
  }
  {
    // An encoder's thread ends at once after Resume; a codec that is not
    // usable never decodes.
    TAudioCodec enc(nullptr, 0x81);
    enc.Resume();
    enc.term();
  }
  EXPECT_EQ(half.frames.load(), 0);
}

TEST(CodecThread, DestructorStopsARunningThread) {
  FakeQpl<IQPLPvHrCodec> half(17, false);
  auto* c = TAudioCodecCreate(nullptr, 0x82);
  c->SetQplObject(static_cast<IQPLPvHrCodec*>(&half));
  c->Resume();
  put(*c, fakePacket(3, 4));
  ASSERT_TRUE(eventually([&] { return half.frames.load() == 1; }));
  TAudioCodecDestroy(c);  // without term
  TAudioCodecDestroy(nullptr);
}

}  // namespace

// encodeAudio and decodeAudio on the caller's thread, with stand-in QCELP objects.
#include <gtest/gtest.h>

#include <corvane/ring_buffer.h>
#include <tonmere/audio_codec.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fake_qpl.h"

namespace {

std::vector<char> pcmOf(const std::vector<int16_t>& s) {
  std::vector<char> b(s.size() * 2);
  std::memcpy(b.data(), s.data(), b.size());
  return b;
}

std::vector<char> loud(int samples) {
  std::vector<int16_t> s(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) s[static_cast<size_t>(i)] = static_cast<int16_t>((i % 2 ? 1 : -1) * (3000 + i));
  return pcmOf(s);
}

int16_t sampleOf(const std::vector<char>& b, int i) {
  int16_t v;
  std::memcpy(&v, b.data() + 2 * i, 2);
  return v;
}

using HalfFixed = FakeQpl<IQPLPvHrCodec>;
using FullFixed = FakeQpl<IQPLPvFrCodec>;
using HalfVar = FakeQpl<IQPLPvVrHrCodec>;
using FullVar = FakeQpl<IQPLPvVrFrCodec>;

struct Encoder {
  HalfFixed half{17, false};
  FullFixed full{35, false};
  std::unique_ptr<TAudioCodec> codec;
  explicit Encoder(int mode) : codec(TAudioCodecCreate(nullptr, mode)) {
    if ((mode & 0xF0) == 0x80)
      codec->SetQplObject(static_cast<IQPLPvHrCodec*>(&half));
    else
      codec->SetQplObject(static_cast<IQPLPvFrCodec*>(&full));
  }
  ~Encoder() { codec->term(); }
  int ringBytes() { return codec->GetBitBuffer()->getDataSize(); }
};

TEST(EncodeAudio, PacketsPerFrameByModeAndLength) {
  struct Case {
    int mode;
    int bytes;
    int result;
    int ring;
  } cases[] = {
      {0x81, 320, 17, 17}, {0x91, 320, 35, 35}, {0x81, 640, 34, 34}, {0x91, 959, 70, 70},  // a partial frame is ignored
      {0x81, 319, -1, 0},  {0x91, 100, -1, 0},  {0x81, 0, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << std::hex << c.mode << std::dec << " bytes " << c.bytes);
    Encoder e(c.mode);
    EXPECT_EQ(e.codec->GetEnabled(), 1);
    EXPECT_EQ(e.codec->GetPacketBytes(), c.mode == 0x81 ? 17 : 35);  // low 16 bits of the info word
    EXPECT_EQ((c.mode == 0x81 ? e.half.initDirection.load() : e.full.initDirection.load()), 1);
    auto pcm = loud(c.bytes / 2 + 1);
    EXPECT_EQ(e.codec->encodeAudio(pcm.data(), c.bytes), c.result);
    EXPECT_EQ(e.ringBytes(), c.ring);
  }
}

TEST(EncodeAudio, RefusedWhenNotUsableOrDecoding) {
  std::unique_ptr<TAudioCodec> none(TAudioCodecCreate(nullptr, 0x81));
  auto pcm = loud(160);
  EXPECT_EQ(none->GetEnabled(), 0);
  EXPECT_EQ(none->encodeAudio(pcm.data(), 320), -1);
  none->term();

  HalfFixed half(17, false);
  std::unique_ptr<TAudioCodec> dec(TAudioCodecCreate(nullptr, 0x82));
  dec->SetQplObject(static_cast<IQPLPvHrCodec*>(&half));
  EXPECT_EQ(half.initDirection.load(), 2);
  EXPECT_EQ(dec->encodeAudio(pcm.data(), 320), -1);
  dec->SetQplObject(static_cast<IQPLPvHrCodec*>(nullptr));  // ignored
  EXPECT_EQ(dec->GetEnabled(), 1);
  dec->term();

  // Codec values without a codec never become usable.
  for (int mode : {0x31, 0x51, 0xE1}) {
    std::unique_ptr<TAudioCodec> c(TAudioCodecCreate(nullptr, mode));
    EXPECT_EQ(c->GetPacketBytes(), 0);
    EXPECT_EQ(c->encodeAudio(pcm.data(), 480), -1);
    c->term();
  }
}

TEST(EncodeAudio, QuietFrameRule) {
  struct Case {
    const char* name;
    std::vector<char> pcm;
    int bytes;
    int marked;  // sample index set to 10, or -1
    int result;
  } cases[] = {
      {"silent frame", std::vector<char>(320, 0), 320, 80, 17},
      {"loud frame", loud(160), 320, -1, 17},
      {"short loud block", loud(50), 100, -1, -1},
      {"short silent block", std::vector<char>(100, 0), 100, 25, -1},
      {"average just under 3", pcmOf(std::vector<int16_t>(160, -2)), 320, 80, 17},
      {"average of 3", pcmOf(std::vector<int16_t>(160, 3)), 320, -1, 17},
      {"one loud sample", pcmOf({12000}), 2, 0, -1},
      {"single byte", std::vector<char>(1, 0), 1, -1, -1},
      // 70,000 full-scale samples: the magnitude sum passes 2^31.
      {"huge loud block", pcmOf(std::vector<int16_t>(70000, -32768)), 140000, -1, 437 * 17},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder e(0x81);
    auto before = c.pcm;
    EXPECT_EQ(e.codec->encodeAudio(c.pcm.data(), c.bytes), c.result);
    if (c.marked >= 0) {
      EXPECT_EQ(sampleOf(c.pcm, c.marked), 10);
      before[static_cast<size_t>(2 * c.marked)] = c.pcm[static_cast<size_t>(2 * c.marked)];
      before[static_cast<size_t>(2 * c.marked + 1)] = c.pcm[static_cast<size_t>(2 * c.marked + 1)];
    }
    EXPECT_EQ(c.pcm, before);
  }
}

TEST(EncodeAudio, PacketsThatDoNotFitTheRingAreDroppedButCounted) {
  for (int mode : {0x81, 0x91}) {
    Encoder e(mode);
    int packet = mode == 0x81 ? 17 : 35;
    TRingBuffer* ring = e.codec->GetBitBuffer();
    std::vector<char> fill(static_cast<size_t>(TAudioCodec::kRingBytes - 20), 1);
    ring->put(fill.data(), static_cast<int>(fill.size()));
    auto pcm = loud(320);
    EXPECT_EQ(e.codec->encodeAudio(pcm.data(), 640), 2 * packet);
    // 20 bytes free: one half-rate packet fits, no full-rate one.
    EXPECT_EQ(ring->getFreeSize(), mode == 0x81 ? 3 : 20);
  }
}

TEST(EncodeAudio, VariableRateUsesTheReturnedLength) {
  HalfVar var(17, true);
  std::unique_ptr<TAudioCodec> c(TAudioCodecCreate(nullptr, 0xA1));
  c->SetQplObject(static_cast<IQPLPvVrHrCodec*>(&var));
  // First samples pick rates 4, 2, 1: packets of 35, 8 and 4 bytes.
  auto pcm = loud(480);
  for (int f = 0; f < 3; ++f) {
    int16_t s0 = static_cast<int16_t>(0x1200 + (f == 0 ? 4 : f == 1 ? 2 : 1));
    std::memcpy(pcm.data() + 320 * f, &s0, 2);
  }
  EXPECT_EQ(c->encodeAudio(pcm.data(), 960), 35 + 8 + 4);
  std::vector<char> ring(47);
  ASSERT_EQ(c->GetBitBuffer()->show(ring.data(), 47), 47);
  EXPECT_EQ(ring[0], 4);
  EXPECT_EQ(ring[35], 2);
  EXPECT_EQ(ring[43], 1);
  c->term();
}

struct Decoder {
  HalfFixed halfFixed{17, false};
  FullFixed fullFixed{35, false};
  HalfVar halfVar{17, true};
  FullVar fullVar{35, true};
  std::unique_ptr<TAudioCodec> codec;
  explicit Decoder(int mode) : codec(TAudioCodecCreate(nullptr, mode)) {
    switch (mode) {
      case 0x82: codec->SetQplObject(static_cast<IQPLPvHrCodec*>(&halfFixed)); break;
      case 0x92: codec->SetQplObject(static_cast<IQPLPvFrCodec*>(&fullFixed)); break;
      case 0xA2: codec->SetQplObject(static_cast<IQPLPvVrHrCodec*>(&halfVar)); break;
      case 0xB2: codec->SetQplObject(static_cast<IQPLPvVrFrCodec*>(&fullVar)); break;
    }
  }
  ~Decoder() { codec->term(); }
};

std::vector<char> join(const std::vector<std::vector<char>>& parts) {
  std::vector<char> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The frame values a decode produced, one per 320 bytes.
std::vector<int> frameValues(const std::vector<char>& out, int bytes) {
  std::vector<int> v;
  for (int at = 0; at + 320 <= bytes; at += 320) {
    v.push_back(sampleOf(out, at / 2));
    for (int i = 1; i < 160; ++i) EXPECT_EQ(sampleOf(out, at / 2 + i), v.back());
  }
  return v;
}

TEST(DecodeAudio, QcelpPacketTables) {
  auto var = [](std::vector<std::vector<char>> parts) { return join(parts); };
  struct Case {
    const char* name;
    int mode;
    std::vector<char> in;
    int outLen;
    int result;
    std::vector<int> frames;
  } cases[] = {
      {"half fixed, three packets",
       0x82,
       var({fakePacket(3, 1), fakePacket(3, 2), fakePacket(3, 3)}),
       2000,
       960,
       {fakeFrameValue(1, 17), fakeFrameValue(2, 17), fakeFrameValue(3, 17)}},
      {"full fixed, partial second packet",
       0x92,
       var({fakePacket(4, 7), std::vector<char>(20, 4)}),
       2000,
       320,
       {fakeFrameValue(7, 35)}},
      {"fixed, less than a packet", 0x82, std::vector<char>(16, 3), 2000, 0, {}},
      {"fixed, room for one frame", 0x82, var({fakePacket(3, 1), fakePacket(3, 2)}), 639, 320, {fakeFrameValue(1, 17)}},
      {"variable 04+34, 03+16",
       0xA2,
       var({fakePacket(4, 5), fakePacket(3, 6)}),
       2000,
       640,
       {fakeFrameValue(5, 35), fakeFrameValue(6, 17)}},
      {"variable, every rate",
       0xB2,
       var({fakePacket(0, 0), fakePacket(1, 1), fakePacket(2, 2), fakePacket(3, 3), fakePacket(4, 4)}),
       2000,
       1600,
       {fakeFrameValue(0, 1), fakeFrameValue(1, 4), fakeFrameValue(2, 8), fakeFrameValue(3, 17),
        fakeFrameValue(4, 35)}},
      {"variable, starts with byte 7", 0xA2, var({{7}, fakePacket(3, 1)}), 2000, 0, {}},
      {"variable, starts with byte 0x90", 0xA2, var({{char(0x90)}, fakePacket(3, 1)}), 2000, 0, {}},
      // A stray byte in the middle stands for one silent frame and decoding goes on.
      {"variable, stray byte 0xFF mid-buffer",
       0xA2,
       var({fakePacket(4, 1), {char(0xFF)}, fakePacket(3, 2)}),
       2000,
       960,
       {fakeFrameValue(1, 35), 0, fakeFrameValue(2, 17)}},
      {"variable, stray byte 5 mid-buffer",
       0xB2,
       var({fakePacket(2, 1), {5}, {5}, fakePacket(2, 2)}),
       2000,
       1280,
       {fakeFrameValue(1, 8), 0, 0, fakeFrameValue(2, 8)}},
      {"variable, truncated last packet", 0xA2, var({fakePacket(3, 1), {3, 9, 9}}), 2000, 320, {fakeFrameValue(1, 17)}},
      {"variable, out of room", 0xA2, var({fakePacket(1, 1), fakePacket(1, 2)}), 400, 320, {fakeFrameValue(1, 4)}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d(c.mode);
    std::vector<char> out(static_cast<size_t>(c.outLen) + 64, 0x7B);
    int r = d.codec->decodeAudio(c.in.data(), static_cast<int>(c.in.size()), out.data(), c.outLen);
    EXPECT_EQ(r, c.result);
    if (r > 0) {
      EXPECT_EQ(frameValues(out, r), c.frames);
    }
    for (size_t i = static_cast<size_t>(c.outLen); i < out.size(); ++i) ASSERT_EQ(out[i], 0x7B) << "past the room";
  }
}

TEST(DecodeAudio, RefusedWhenNotUsableOrEncoding) {
  std::vector<char> in = fakePacket(3, 1), out(640);
  std::unique_ptr<TAudioCodec> none(TAudioCodecCreate(nullptr, 0x82));
  EXPECT_EQ(none->decodeAudio(in.data(), 17, out.data(), 640), -1);
  none->term();
  Encoder e(0x81);
  EXPECT_EQ(e.codec->decodeAudio(in.data(), 17, out.data(), 640), -1);
}

TEST(AudioCodec, BaseDeleteOfADerivedCodecRunsItsDestructor) {
  static int destroyed = 0;
  struct Derived : TAudioCodec {
    Derived() : TAudioCodec(nullptr, 0xC2) {}
    ~Derived() override { ++destroyed; }
    void Execute() override {}
  };
  TAudioCodec* c = new Derived;
  c->Resume();
  delete c;  // no term: the destructor stops the thread
  EXPECT_EQ(destroyed, 1);
}

}  // namespace

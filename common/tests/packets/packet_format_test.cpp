// The packet header, the multiplexer and the demultiplexer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "corvane/packet_header.h"
#include "corvane/packet_io.h"
#include "platform/thread.h"

namespace {

using RingPtr = std::unique_ptr<TRingBuffer, void (*)(TRingBuffer*)>;
// Binds each ring to TRingBufferDestroy, so it is released when its scope ends, also when a failed
// ASSERT leaves the test early.
RingPtr ring(int size) { return RingPtr(TRingBufferCreate(size), TRingBufferDestroy); }

// Byte i is seed * 31 + i cut to eight bits, so seed 1 starts at 31 and seed 2 at 62. Different
// seeds for video and audio make swapped or shifted payloads compare unequal.
std::vector<char> bytes(int n, int seed) {
  std::vector<char> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<char>(seed * 31 + i);
  return v;
}

// put takes a non-const pointer, hence the cast. Its result is not looked at, so callers create
// the ring larger than the data they put in.
void fill(TRingBuffer* r, const std::vector<char>& v) {
  r->put(const_cast<char*>(v.data()), static_cast<int>(v.size()));
}

// show copies the bytes out and skip then consumes the same number, so a second drain yields only
// what arrived in between.
std::vector<char> drain(TRingBuffer* r) {
  std::vector<char> v(static_cast<std::size_t>(r->getDataSize()));
  r->show(v.data(), static_cast<int>(v.size()));
  r->skip(static_cast<int>(v.size()));
  return v;
}

// Little-endian fields read here independently of the library's parser.
unsigned le16(const char* p) { return static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8; }
// le16 returns unsigned, so a set top bit in the upper half shifts into bit 31 without signed
// overflow.
unsigned le32(const char* p) { return le16(p) | le16(p + 2) << 16; }

// Writes the 16 header bytes without checking that they agree, which lets the tests build headers
// the multiplexer would not send. The audio field and the total are free arguments, not derived
// from the payload.
std::vector<char> rawHeader(unsigned magic, unsigned serial, int v, unsigned afield, int total, unsigned user) {
  std::vector<char> h(16);
  auto put16 = [&](int at, unsigned x) {
    h[static_cast<std::size_t>(at)] = static_cast<char>(x);
    h[static_cast<std::size_t>(at + 1)] = static_cast<char>(x >> 8);
  };
  put16(0, magic & 0xFFFF);
  put16(2, magic >> 16);
  put16(4, serial);
  // The mask keeps the two's complement form of a negative length: -16 is stored as 0xFFF0.
  put16(6, static_cast<unsigned>(v) & 0xFFFF);
  put16(8, afield);
  put16(10, static_cast<unsigned>(total) & 0xFFFF);
  put16(12, user & 0xFFFF);
  put16(14, user >> 16);
  return h;
}

// Each row fills two rings, multiplexes one packet and works out what was taken from what is left
// in the rings. The packet then goes through a demultiplexer, so header, payload order and ring
// bookkeeping are checked together.
TEST(PacketMux, TableOfLimitsUnitsAndDestinations) {
  struct Case {
    int videoLimit, videoReadable, audioUnit, audioReadable, dstLen;
    // Expected results: Mux's return value, then the bytes that must still be in each ring
    // afterwards.
    int length, videoLeft, audioLeft;
  };
  // With a unit of 36, 100 readable bytes give two units, 72 bytes, so the length is 16 + 72 = 88
  // and 28 stay. The 12-bit limit of 4095 allows 113 units, 4068 bytes. When both compete for
  // 16384 bytes, audio keeps its 4068 and video gets the remaining 16384 - 16 - 4068 = 12300,
  // leaving 7700 of 20000.
  const Case cases[] = {
      {1000, 2500, 0, 0, 16384, 1016, 1500, 0},     // the video limit per packet
      {1000, 0, 36, 100, 16384, 88, 0, 28},         // whole audio units only
      {0, 0, 0, 0, 16384, 16, 0, 0},                // an empty packet is a packet
      {1000, 10, 0, 100, 16384, 26, 0, 100},        // audio unit not set: no audio taken
      {0, 0, 36, 5000, 16384, 16 + 4068, 0, 932},   // audio kept within 12 bits
      {20000, 20000, 0, 0, 32768, 16384, 3632, 0},  // within a receiver's datagram
      {20000, 20000, 36, 5000, 32768, 16384, 7700, 932},
      {-5, 100, 0, 0, 16384, 16, 100, 0},           // a negative limit takes nothing
      {1000, 2500, 36, 100, 1087, -1, 2500, 100},   // too small: nothing is taken
      {1000, 2500, 36, 100, 1088, 1088, 1500, 28},  // exactly large enough
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.videoLimit << " video " << c.videoReadable << " unit "
                                    << c.audioUnit << " audio " << c.audioReadable << " dst " << c.dstLen);
    auto video = ring(40000), audio = ring(8000);
    const auto vIn = bytes(c.videoReadable, 1), aIn = bytes(c.audioReadable, 2);
    fill(video.get(), vIn);
    fill(audio.get(), aIn);
    TPacketIO mux;
    mux.SetVideoPacketBytes(c.videoLimit);
    mux.SetAudioPacketBytes(c.audioUnit);
    // The kind lands above the 12 length bits, which is where the 0x1000 expected below comes
    // from.
    mux.SetSAFlag(1);
    std::vector<char> dst(static_cast<std::size_t>(c.dstLen));
    const int n = mux.Mux(video.get(), audio.get(), dst.data(), c.dstLen);
    EXPECT_EQ(n, c.length);
    EXPECT_EQ(video->getDataSize(), c.videoLeft);
    EXPECT_EQ(audio->getDataSize(), c.audioLeft);
    // A refused packet must not use up a serial number either, and there is no header to look at.
    if (n < 0) {
      EXPECT_EQ(mux.GetSSerial(), 0);
      continue;
    }
    const int v = c.videoReadable - c.videoLeft, a = c.audioReadable - c.audioLeft;
    EXPECT_EQ(le32(dst.data()), 0x1D3u);
    EXPECT_EQ(le16(dst.data() + 6), static_cast<unsigned>(v));
    EXPECT_EQ(le16(dst.data() + 10), static_cast<unsigned>(n));
    if (a > 0)
      EXPECT_EQ(le16(dst.data() + 8), 0x1000u | static_cast<unsigned>(a));
    else
      EXPECT_EQ(le16(dst.data() + 8), 0u);  // the first packet's gap is 0
    // The payloads come out whole and in order on the other side.
    auto v2 = ring(40000), a2 = ring(8000);
    // A separate object, so nothing remembered by the sending side can help the receiving side.
    TPacketIO demux;
    ASSERT_EQ(demux.Demux(dst.data(), n, v2.get(), a2.get()), 1);
    EXPECT_EQ(drain(v2.get()), std::vector<char>(vIn.begin(), vIn.begin() + v));
    EXPECT_EQ(drain(a2.get()), std::vector<char>(aIn.begin(), aIn.begin() + a));
    // The kind comes back only with audio, although the sender's flag was 1 in every row.
    EXPECT_EQ(demux.GetRAFlag(), a > 0 ? 1 : 0);
  }
}

// A gap is stored as its negative in 16 bits: 40 becomes 65536 - 40 = 0xFFD8. The cap at 32767
// keeps bit 15 set for every nonzero gap; without it a gap of 65536 would wrap to 0.
TEST(PacketMux, GapFieldOfPacketsWithoutAudio) {
  EXPECT_EQ(corvane::packetGapField(0), 0u);
  EXPECT_EQ(corvane::packetGapField(40), 0xFFD8u);
  EXPECT_EQ(corvane::packetGapField(32767), 0x8001u);
  EXPECT_EQ(corvane::packetGapField(32768), 0x8001u);  // longer gaps are written as the longest
  EXPECT_EQ(corvane::packetGapField(0xFFFFFFFFu), 0x8001u);

  // The second packet without audio carries the gap (bit 15 set unless 0 ms
  // passed); either way the demultiplexer reads no audio.
  TPacketIO mux;
  char dst[64];
  ASSERT_EQ(mux.Mux(nullptr, nullptr, dst, sizeof dst), 16);
  // Makes sure that some milliseconds pass between the packets, since a gap of 0 would leave bit
  // 15 clear. The exact gap depends on scheduling, so only that bit is checked.
  vy::Sleep(3);
  ASSERT_EQ(mux.Mux(nullptr, nullptr, dst, sizeof dst), 16);
  EXPECT_NE(le16(dst + 8) & 0x8000u, 0u);
  auto a = ring(100);
  TPacketIO demux;
  EXPECT_EQ(demux.Demux(dst, 16, nullptr, a.get()), 1);
  EXPECT_EQ(a->getDataSize(), 0);

  // The low 12 bits of 0xFFD8 are 4056, which would be taken for an audio length if bit 15 were
  // ignored. The total of 20 is the header plus four video bytes.
  auto pkt = rawHeader(0x1D3, 5, 4, 0xFFD8, 20, 0);
  pkt.insert(pkt.end(), {1, 2, 3, 4});
  auto v = ring(100);
  EXPECT_EQ(demux.Demux(pkt.data(), 20, v.get(), a.get()), 1);
  EXPECT_EQ(demux.GetRAFlag(), 0);
  EXPECT_EQ(v->getDataSize(), 4);
  EXPECT_EQ(a->getDataSize(), 0);
}

TEST(PacketMux, SerialWrapsFrom65535To1) {
  TPacketIO mux;
  char dst[16];
  // The value set here is the serial of the next packet, not of the last one sent. 0 is skipped at
  // the wrap, so after four packets the next serial is 3.
  mux.SetSSerial(65534);
  for (unsigned want : {65534u, 65535u, 1u, 2u}) {
    ASSERT_EQ(mux.Mux(nullptr, nullptr, dst, 16), 16);
    EXPECT_EQ(le16(dst + 4), want);
  }
  EXPECT_EQ(mux.GetSSerial(), 3);
  TPacketIO demux;
  auto h = rawHeader(0x1D3, 65535, 0, 0, 16, 0);
  ASSERT_EQ(demux.Demux(h.data(), 16, nullptr, nullptr), 1);
  EXPECT_EQ(demux.GetRSerial(), -1);  // sign-extended, as the field is read
}

TEST(PacketMux, KindAndFrameBoundaryStayInTheirBits) {
  auto video = ring(1000), audio = ring(1000);
  video->putFrameType(20);  // 20 + 8 does not fit 4 bits
  fill(video.get(), bytes(10, 1));
  fill(audio.get(), bytes(36, 2));
  TPacketIO mux;
  mux.SetVideoPacketBytes(100);
  mux.SetAudioPacketBytes(36);
  // 9 cut to three bits is 1, so the audio field is 0x1000 plus the length of 36.
  mux.SetSAFlag(9);  // the multiplexer's kind has 3 bits: bit 15 marks a gap
  char dst[200];
  ASSERT_EQ(mux.Mux(video.get(), audio.get(), dst, sizeof dst), 62);
  EXPECT_EQ(le16(dst + 8), 0x1000u | 36u);
  EXPECT_EQ(le32(dst + 12), 12u << 24);  // (20 + 8) & 15, nothing in bits 28-31
  TPacketIO demux;
  auto a2 = ring(1000);
  // Without a video ring the packet is still accepted and its audio still delivered.
  ASSERT_EQ(demux.Demux(dst, 62, nullptr, a2.get()), 1);
  EXPECT_EQ(a2->getDataSize(), 36);

  // The frame type replaces bits 24-27 and leaves the others alone: 0x7B is cut to 0xB, and bit 28
  // survives. -1 leaves the four bits zero, where plain masking would give 15. The 8 seen above is
  // not added here.
  EXPECT_EQ(corvane::packetUserWord(0xF0FF00FFu, -1), 0xF0FF00FFu & ~0x0F000000u);
  EXPECT_EQ(corvane::packetUserWord(0, 11), 11u << 24);
  EXPECT_EQ(corvane::packetUserWord(0x10000000u, 0x7B), 0x1B000000u);
}

TEST(PacketDemux, RingsNeedMoreRoomThanThePayload) {
  // The total of 30 is 16 + 10 + 4, with kind 1 above the audio length.
  auto pkt = rawHeader(0x1D3, 1, 10, 0x1000 | 4, 30, 0);
  const auto body = bytes(14, 3);
  pkt.insert(pkt.end(), body.begin(), body.end());
  TPacketIO demux;
  // A ring exactly as large as the payload takes nothing; one byte more is enough. Demux returns 1
  // both times, so its result tells that the packet was valid, not that its payload was stored.
  for (auto [videoFree, audioFree, videoIn, audioIn] : {std::tuple{10, 4, 0, 0}, {11, 5, 10, 4}}) {
    auto v = ring(videoFree), a = ring(audioFree);
    EXPECT_EQ(demux.Demux(pkt.data(), 30, v.get(), a.get()), 1);
    EXPECT_EQ(v->getDataSize(), videoIn);
    EXPECT_EQ(a->getDataSize(), audioIn);
  }
}

// Crafted headers: every reading refuses what would copy from outside the
// received bytes.
TEST(PacketHeader, RejectsCraftedHeaders) {
  using corvane::AudioField;
  struct Case {
    const char* what;
    unsigned magic;
    int v;
    unsigned afield;
    int total;
    int len;  // bytes received
    // Whether each reading of the audio field accepts the header: KindAndLength, Multiplexer and
    // TimeDivision.
    bool plain, mux, tdm;
  };
  // Several rows add up on purpose, so that only one check can refuse them: 16 - 6 + 6 is 16, and
  // 16 + 20 - 4 is 32. Read as time division, 0x1006 is a length of 4102, which does not fit a
  // total of 32. The 5000 row is the reverse: its low 12 bits give only 904.
  const Case cases[] = {
      {"empty packet", 0x1D3, 0, 0, 16, 16, true, true, true},
      {"valid", 0x1D3, 10, 0x1000 | 6, 32, 32, true, true, false},  // kind bits are length to time division
      {"more bytes than the total", 0x1D3, 10, 6, 32, 100, true, true, true},
      {"wrong magic", 0x1D4, 0, 0, 16, 16, false, false, false},
      {"header cut off", 0x1D3, 0, 0, 16, 15, false, false, false},
      {"negative video", 0x1D3, -16, 0, 0, 16, false, false, false},
      {"negative video, total 16", 0x1D3, -6, 6, 16, 16, false, false, false},
      {"total below the header", 0x1D3, 0, 0, 8, 16, false, false, false},
      {"negative total", 0x1D3, 0, 0, -16, 16, false, false, false},
      {"total beyond the bytes", 0x1D3, 100, 0, 116, 40, false, false, false},
      {"total does not add up", 0x1D3, 4, 0, 30, 30, false, false, false},
      {"gap field", 0x1D3, 4, 0xFFD8, 20, 20, false, true, false},
      {"negative time-division audio", 0x1D3, 20, 0xFFFC, 32, 40, false, false, false},
      {"time-division audio beyond 12 bits", 0x1D3, 0, 5000, 5016, 5016, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto pkt = rawHeader(c.magic, 3, c.v, c.afield, c.total, 0);
    // At least the full header stays in memory, even where the parser is told that only 15 bytes
    // arrived.
    pkt.resize(std::max<std::size_t>(16, static_cast<std::size_t>(c.len)));
    const auto* p = reinterpret_cast<const unsigned char*>(pkt.data());
    corvane::PacketInfo info;
    EXPECT_EQ(corvane::parsePacketHeader(p, c.len, AudioField::KindAndLength, &info), c.plain);
    EXPECT_EQ(corvane::parsePacketHeader(p, c.len, AudioField::Multiplexer, &info), c.mux);
    EXPECT_EQ(corvane::parsePacketHeader(p, c.len, AudioField::TimeDivision, &info), c.tdm);
    TPacketIO demux;
    auto v = ring(64), a = ring(64);
    // Demux reads the audio field the multiplexer's way, so it must agree with the mux column.
    EXPECT_EQ(demux.Demux(pkt.data(), c.len, v.get(), a.get()), c.mux ? 1 : 0);
  }
}

}  // namespace

// The codec objects through their public interface: the class/interface
// table, reference counting, packet sizes and rate bytes, decoding,
// re-initialisation and random packets.
#include <gtest/gtest.h>

#include <memory>

#include <platform/tempfile.h>

#include "test_support.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace qpltest;

namespace {

// Counts libavcodec complaints (a packet the decoder finds implausible is
// reported and concealed as an erasure).
int gComplaints = 0;
void countComplaints(void*, int level, const char*, va_list) {
  if (level <= AV_LOG_WARNING) ++gComplaints;
}

struct QuietLog {
  QuietLog() {
    gComplaints = 0;
    av_log_set_callback(countComplaints);
  }
  ~QuietLog() { av_log_set_callback(av_log_default_callback); }
};

}  // namespace

TEST(QplObjects, EachClassInterfacePairMakesItsObject) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    void* p = nullptr;
    ASSERT_EQ(QPLCreateInstance(k.clsid, k.iid, &p), S_OK);
    ASSERT_NE(p, nullptr);
    auto* c = static_cast<IQPLPvCodec*>(p);
    QPLCodecInfo info{0xFFFFFFFFu, 0};
    EXPECT_EQ(c->GetInfo(&info), S_OK);
    EXPECT_EQ(info.packet & 0xFFFF, static_cast<DWORD>(k.packet));
    EXPECT_EQ(info.frameBytes, 320u);
    EXPECT_EQ(c->GetInfo(nullptr), E_POINTER);

    // Reference counting: QueryInterface answers the own interface only.
    void* q = nullptr;
    EXPECT_EQ(c->QueryInterface(k.iid, &q), S_OK);
    EXPECT_EQ(q, p);
    EXPECT_EQ(c->AddRef(), 3u);
    EXPECT_EQ(c->Release(), 2u);
    EXPECT_EQ(c->Release(), 1u);
    EXPECT_EQ(c->Release(), 0u);  // freed (a leak or a double free shows under ASan)
  }
}

TEST(QplObjects, MismatchedOrUnknownIdsGiveNoObject) {
  for (const Kind& k : kKinds) {
    for (const Kind& other : kKinds) {
      if (&k == &other) continue;
      void* p = reinterpret_cast<void*>(1);
      EXPECT_NE(QPLCreateInstance(k.clsid, other.iid, &p), S_OK);
      EXPECT_EQ(p, nullptr);
      // An interface id given as the class id.
      p = reinterpret_cast<void*>(1);
      EXPECT_NE(QPLCreateInstance(k.iid, k.iid, &p), S_OK);
      EXPECT_EQ(p, nullptr);
    }
    void* q = nullptr;
    auto* c = create(k, QPL_ENCODE);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->QueryInterface(kKinds[(&k - kKinds + 1) % 4].iid, &q), E_NOINTERFACE);
    EXPECT_EQ(q, nullptr);
    c->Release();
  }
  EXPECT_EQ(QPLCreateInstance(kKinds[0].clsid, kKinds[0].iid, nullptr), E_POINTER);
}

TEST(QplObjects, ProcessNeedsInitAndAKnownDirection) {
  void* p = nullptr;
  ASSERT_EQ(QPLCreateInstance(CLSID_QPLPvFrCodec, IID_IQPLPvFrCodec, &p), S_OK);
  auto* c = static_cast<IQPLPvCodec*>(p);
  Pcm pcm = silence(160);
  std::uint8_t out[400] = {};
  EXPECT_EQ(c->Process(1, pcm.data(), out), E_FAIL);
  EXPECT_EQ(c->Init(3), E_INVALIDARG);
  EXPECT_EQ(c->Process(1, pcm.data(), out), E_FAIL);
  EXPECT_EQ(c->Init(QPL_ENCODE), S_OK);
  EXPECT_EQ(c->Process(1, nullptr, out), E_POINTER);
  EXPECT_EQ(c->Process(1, pcm.data(), nullptr), E_POINTER);
  c->Release();
}

// Fixed objects: every packet has the fixed size and rate byte, on every
// kind of input, and decodes without the decoder finding it implausible.
TEST(QplObjects, FixedRatePacketsOnAllInputs) {
  std::vector<std::pair<std::string, Pcm>> inputs = {
      {"silence", silence(160 * 50)},
      {"noise", noise(160 * 50, 20000, 7)},
      {"quiet noise", noise(160 * 50, 40, 8)},
      {"tone 1 kHz", tone(160 * 50, 1000, 12000)},
      {"tone 300 Hz full scale", tone(160 * 50, 300, 32767)},
      {"tone 3.9 kHz", tone(160 * 50, 3900, 8000)},
  };
  const auto clips = speechClips();
  if (!clips.empty()) {
    Pcm speech;
    const std::string dir = vy::makeTempFolder("qpl-objects");
    if (!dir.empty()) {
      if (loadSpeech8k(clips[0], dir, speech)) inputs.push_back({"speech", speech});
      vy::removeTree(dir);
    }
  }
  for (const int k : {0, 2}) {
    const Kind& kind = kKinds[k];
    for (const auto& [name, pcm] : inputs) {
      SCOPED_TRACE(std::string(kind.name) + ", " + name);
      auto* enc = create(kind, QPL_ENCODE);
      auto* dec = create(kind, QPL_DECODE);
      ASSERT_TRUE(enc && dec);
      QuietLog log;
      for (size_t f = 0; (f + 1) * 160 <= pcm.size(); ++f) {
        std::uint8_t packet[64];
        const HRESULT len = enc->Process(1, pcm.data() + f * 160, packet);
        ASSERT_EQ(len, kind.packet);
        ASSERT_EQ(packet[0], kind.packet == 35 ? 4 : 3);
        std::int16_t out[160];
        EXPECT_EQ(dec->Process(1, packet, out), 320);
      }
      EXPECT_EQ(gComplaints, 0);
      enc->Release();
      dec->Release();
    }
  }
}

// Variable objects: lengths follow the rate byte, never above the object's
// largest packet; silence goes to rate 1/8 and voiced sound to the top rate.
TEST(QplObjects, VariableRatePackets) {
  const int sizes[5] = {1, 4, 8, 17, 35};
  Pcm mixed = silence(160 * 30);
  const Pcm t = tone(160 * 30, 440, 10000);
  const Pcm n = noise(160 * 30, 3000, 3);
  mixed.insert(mixed.end(), t.begin(), t.end());
  mixed.insert(mixed.end(), n.begin(), n.end());
  mixed.insert(mixed.end(), 160 * 30, 0);
  for (const int k : {1, 3}) {
    const Kind& kind = kKinds[k];
    SCOPED_TRACE(kind.name);
    auto* enc = create(kind, QPL_ENCODE);
    auto* dec = create(kind, QPL_DECODE);
    ASSERT_TRUE(enc && dec);
    QuietLog log;
    int count[5] = {};
    for (size_t f = 0; (f + 1) * 160 <= mixed.size(); ++f) {
      std::uint8_t packet[64];
      const HRESULT len = enc->Process(1, mixed.data() + f * 160, packet);
      ASSERT_GE(len, 1);
      ASSERT_LE(len, kind.packet);
      ASSERT_LE(packet[0], 4);
      ASSERT_EQ(len, sizes[packet[0]]);
      ++count[packet[0]];
      const int section = static_cast<int>(f / 30);
      if ((section == 0 || section == 3) && f % 30 >= 3) {
        EXPECT_EQ(packet[0], 1) << "frame " << f;
      }
      if (section == 1 && f % 30 >= 2) {
        EXPECT_EQ(packet[0], kind.packet == 35 ? 4 : 3) << "frame " << f;
      }
      std::int16_t out[160];
      EXPECT_EQ(dec->Process(1, packet, out), 320);
    }
    EXPECT_EQ(gComplaints, 0);
    EXPECT_EQ(count[0], 0);
    enc->Release();
    dec->Release();
  }
}

// On real speech the variable objects use every rate they have (no blank
// frames), and the decoder accepts every packet.
TEST(QplObjects, VariableRateOnSpeech) {
  const auto clips = speechClips();
  if (clips.empty()) GTEST_SKIP() << "pocketsphinx-testdata not installed";
  const std::string dir = vy::makeTempFolder("qpl-objects");
  Pcm speech;
  const bool ok = loadSpeech8k(clips[0], dir, speech);
  vy::removeTree(dir);
  ASSERT_TRUE(ok);
  for (const int k : {1, 3}) {
    const Kind& kind = kKinds[k];
    SCOPED_TRACE(kind.name);
    auto* enc = create(kind, QPL_ENCODE);
    auto* dec = create(kind, QPL_DECODE);
    ASSERT_TRUE(enc && dec);
    QuietLog log;
    int count[5] = {};
    size_t bytes = 0;
    for (const auto& p : encodeAll(enc, speech)) {
      ASSERT_FALSE(p.empty());
      ASSERT_LE(p[0], kind.packet == 35 ? 4 : 3);
      ++count[p[0]];
      bytes += p.size();
      std::int16_t out[160];
      dec->Process(1, p.data(), out);
    }
    EXPECT_EQ(gComplaints, 0);
    EXPECT_EQ(count[0], 0);
    for (int r = 1; r <= (kind.packet == 35 ? 4 : 3); ++r) EXPECT_GT(count[r], 0) << "rate " << r;
    // Fewer bytes than the fixed rate would take.
    EXPECT_LT(bytes, speech.size() / 160 * static_cast<size_t>(kind.packet));
    enc->Release();
    dec->Release();
  }
}

TEST(QplObjects, BadRateBytesDecodeToSilence) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto* enc = create(k, QPL_ENCODE);
    auto* dec = create(k, QPL_DECODE);
    ASSERT_TRUE(enc && dec);
    // Prime the decoder with sound so silence is not its natural output.
    const Pcm t = tone(160 * 10, 500, 10000);
    for (const auto& p : encodeAll(enc, t)) {
      std::int16_t out[160];
      std::uint8_t buf[35] = {};
      std::copy(p.begin(), p.end(), buf);
      dec->Process(1, buf, out);
    }
    QuietLog log;
    for (const int rate : {5, 6, 13, 15, 0x80, 0xFF, k.packet == 17 ? 4 : 5}) {
      std::uint8_t packet[35];
      std::fill(packet, packet + 35, 0x55);
      packet[0] = static_cast<std::uint8_t>(rate);
      std::int16_t out[160];
      std::fill(out, out + 160, 1234);
      EXPECT_EQ(dec->Process(1, packet, out), 320);
      for (std::int16_t s : out) ASSERT_EQ(s, 0) << "rate byte " << rate;
    }
    enc->Release();
    dec->Release();
  }
}

TEST(QplObjects, InitStartsOver) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto* enc = create(k, QPL_ENCODE);
    ASSERT_NE(enc, nullptr);
    const Pcm pcm = noise(160 * 20, 6000, 11);
    const auto first = encodeAll(enc, pcm);
    ASSERT_EQ(enc->Init(QPL_ENCODE), S_OK);
    EXPECT_EQ(encodeAll(enc, pcm), first);

    // The same object turned into a decoder, then reset between two runs.
    ASSERT_EQ(enc->Init(QPL_DECODE), S_OK);
    IQPLPvCodec* dec = enc;
    std::vector<std::int16_t> a, b;
    for (int pass = 0; pass < 2; ++pass) {
      auto& sink = pass ? b : a;
      for (const auto& p : first) {
        std::uint8_t buf[35] = {};
        std::copy(p.begin(), p.end(), buf);
        std::int16_t out[160];
        dec->Process(1, buf, out);
        sink.insert(sink.end(), out, out + 160);
      }
      ASSERT_EQ(dec->Init(QPL_DECODE), S_OK);
    }
    EXPECT_EQ(a, b);
    dec->Release();
  }
}

// Random packets of every rate (and erasures) to every decoder: always 320
// bytes out, and never a read past the bytes the packet's rate gives (each
// packet lies in a buffer of exactly that size, so ASan sees any over-read).
TEST(QplObjects, RandomPacketsAlwaysGiveAFrame) {
  const int sizes[5] = {1, 4, 8, 17, 35};
  std::mt19937 rng(12345);
  QuietLog log;
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto* dec = create(k, QPL_DECODE);
    ASSERT_NE(dec, nullptr);
    for (int i = 0; i < 3000; ++i) {
      int rate = static_cast<int>(rng() % 7);
      if (rate == 5) rate = 14;  // erasure
      if (rate == 6) rate = static_cast<int>(rng() % 256);
      const int maxRate = k.packet == 35 ? 4 : 3;
      // A fixed object is handed its fixed size; a variable one the size of
      // the rate byte (or one byte for anything else).
      int len = k.variable ? (rate <= 4 ? sizes[rate] : 1) : k.packet;
      if (k.variable && rate > maxRate && rate <= 4) len = sizes[rate];
      std::unique_ptr<std::uint8_t[]> packet(new std::uint8_t[static_cast<size_t>(len)]);
      for (int b = 0; b < len; ++b) packet[static_cast<size_t>(b)] = static_cast<std::uint8_t>(rng());
      packet[0] = static_cast<std::uint8_t>(rate);
      std::unique_ptr<std::int16_t[]> out(new std::int16_t[160]);
      ASSERT_EQ(dec->Process(1, packet.get(), out.get()), 320);
    }
    dec->Release();
  }
}

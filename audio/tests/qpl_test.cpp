// The coder with the real QCELP objects: PCM to packets through the ring and back.
#include <gtest/gtest.h>

#include <corvane/ring_buffer.h>
#include <qpl/qpl.h>
#include <tonmere/audio_codec.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

template <typename I>
I* make(const GUID& clsid, const GUID& iid) {
  void* o = nullptr;
  EXPECT_EQ(QPLCreateInstance(clsid, iid, &o), S_OK);
  return static_cast<I*>(o);
}

// 2 s of a voiced-like sound: a 120 Hz pulse train through two resonances.
std::vector<char> voiced() {
  const int n = 16000;
  std::vector<double> x(n);
  double y1 = 0, y2 = 0, z1 = 0, z2 = 0;
  for (int i = 0; i < n; ++i) {
    double e = (i % 67 == 0) ? 8000.0 : 0.0;
    double a = e + 1.6 * y1 - 0.85 * y2;  // about 700 Hz
    y2 = y1;
    y1 = a;
    double b = a + 0.5 * z1 - 0.8 * z2;  // about 1,700 Hz
    z2 = z1;
    z1 = b;
    x[static_cast<size_t>(i)] = b * 0.05;
  }
  std::vector<char> pcm(n * 2);
  for (int i = 0; i < n; ++i) {
    auto v = static_cast<int16_t>(std::max(-32000.0, std::min(32000.0, x[static_cast<size_t>(i)])));
    std::memcpy(pcm.data() + 2 * i, &v, 2);
  }
  return pcm;
}

double energy(const std::vector<char>& pcm, size_t from) {
  double s = 0;
  for (size_t i = from; i + 1 < pcm.size(); i += 2) {
    int16_t v;
    std::memcpy(&v, pcm.data() + i, 2);
    s += double(v) * v;
  }
  return s;
}

TEST(QcelpObjects, RoundTripThroughTheCoder) {
  struct Case {
    int encMode, decMode;
  } cases[] = {{0x81, 0x82}, {0x91, 0x92}, {0xA1, 0xA2}, {0xB1, 0xB2}};
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << k.encMode);
    IQPLPvCodec* enc = nullptr;
    IQPLPvCodec* dec = nullptr;
    std::unique_ptr<TAudioCodec> e(TAudioCodecCreate(nullptr, k.encMode));
    std::unique_ptr<TAudioCodec> d(TAudioCodecCreate(nullptr, k.decMode));
    switch (k.encMode) {
      case 0x81: {
        auto* a = make<IQPLPvHrCodec>(CLSID_QPLPvHrCodec, IID_IQPLPvHrCodec);
        auto* b = make<IQPLPvHrCodec>(CLSID_QPLPvHrCodec, IID_IQPLPvHrCodec);
        e->SetQplObject(a), d->SetQplObject(b), enc = a, dec = b;
        break;
      }
      case 0x91: {
        auto* a = make<IQPLPvFrCodec>(CLSID_QPLPvFrCodec, IID_IQPLPvFrCodec);
        auto* b = make<IQPLPvFrCodec>(CLSID_QPLPvFrCodec, IID_IQPLPvFrCodec);
        e->SetQplObject(a), d->SetQplObject(b), enc = a, dec = b;
        break;
      }
      case 0xA1: {
        auto* a = make<IQPLPvVrHrCodec>(CLSID_QPLPvVrHrCodec, IID_IQPLPvVrHrCodec);
        auto* b = make<IQPLPvVrHrCodec>(CLSID_QPLPvVrHrCodec, IID_IQPLPvVrHrCodec);
        e->SetQplObject(a), d->SetQplObject(b), enc = a, dec = b;
        break;
      }
      default: {
        auto* a = make<IQPLPvVrFrCodec>(CLSID_QPLPvVrFrCodec, IID_IQPLPvVrFrCodec);
        auto* b = make<IQPLPvVrFrCodec>(CLSID_QPLPvVrFrCodec, IID_IQPLPvVrFrCodec);
        e->SetQplObject(a), d->SetQplObject(b), enc = a, dec = b;
        break;
      }
    }
    ASSERT_EQ(e->GetEnabled(), 1);
    std::vector<char> pcm = voiced();
    std::vector<char> packets;
    TRingBuffer* ring = e->GetBitBuffer();
    for (size_t at = 0; at < pcm.size(); at += 320) {
      int r = e->encodeAudio(pcm.data() + at, 320);
      ASSERT_GT(r, 0);
      if (k.encMode == 0x81) {
        EXPECT_EQ(r, 17);
      }
      if (k.encMode == 0x91) {
        EXPECT_EQ(r, 35);
      }
      std::vector<char> p(static_cast<size_t>(ring->getDataSize()));
      ring->show(p.data(), static_cast<int>(p.size()));
      ring->skip(static_cast<int>(p.size()));
      packets.insert(packets.end(), p.begin(), p.end());
    }
    std::vector<char> out(pcm.size() + 640);
    int got =
        d->decodeAudio(packets.data(), static_cast<int>(packets.size()), out.data(), static_cast<int>(out.size()));
    EXPECT_EQ(got, static_cast<int>(pcm.size()));
    out.resize(static_cast<size_t>(std::max(got, 0)));
    // A vocoder keeps the loudness, not the waveform.
    double ratio = energy(out, 3200) / energy(pcm, 3200);
    EXPECT_GT(ratio, 0.1);
    EXPECT_LT(ratio, 10.0);
    e->term();
    d->term();
    e.reset();
    d.reset();
    enc->Release();
    dec->Release();
  }
}

}  // namespace

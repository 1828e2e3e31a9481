// Inner parts: packet layouts and packing, the LSP conversion of the
// synthesis model, the search kernels, and QCP file building and parsing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "platform/cpu.h"
#include "qcelp_model.h"
#include "qcelp_pack.h"
#include "qcelp_search.h"
#include "qcp_file.h"

using namespace qpl;

TEST(QplPacking, LayoutsCarryTheBitsOfEachRate) {
  // Data bits of rates 1/8, 1/4, 1/2 and 1, and the bytes that hold them.
  const int bits[5] = {0, 20, 54, 124, 266};
  for (int r = 1; r <= 4; ++r) {
    EXPECT_EQ(layoutBits(r), bits[r]) << r;
    EXPECT_EQ((bits[r] + 7) / 8 + 1, kPacketBytes[r]) << r;
  }
}

TEST(QplPacking, RoundTripAndBitOrder) {
  std::mt19937 rng(5);
  for (int r = 1; r <= 4; ++r) {
    for (int iter = 0; iter < 200; ++iter) {
      Frame f{};
      // Random values in the layout's own fields.
      for (int i = 0; i < kLayoutFields[r]; ++i) {
        const BitField& b = kLayout[r][i];
        const unsigned v = rng() & ((1u << b.bitlen) - 1u);
        std::uint8_t* p = nullptr;
        switch (b.field) {
          case fCbSign: p = &f.cbsign[b.element]; break;
          case fCbGain: p = &f.cbgain[b.element]; break;
          case fCIndex: p = &f.cindex[b.element]; break;
          case fPLag: p = &f.plag[b.element]; break;
          case fPFrac: p = &f.pfrac[b.element]; break;
          case fPGain: p = &f.pgain[b.element]; break;
          case fLspv: p = &f.lspv[b.element]; break;
          case fReserved: p = &f.reserved; break;
        }
        *p = static_cast<std::uint8_t>(*p | (v << b.bitpos));
      }
      std::uint8_t buf[35];
      ASSERT_EQ(packFrame(r, f, buf), kPacketBytes[r]);
      EXPECT_EQ(buf[0], r);
      Frame g;
      unpackFrame(r, buf, g);
      EXPECT_EQ(std::memcmp(&f, &g, sizeof f), 0);
      // Bits after the layout stay zero.
      const int used = layoutBits(r);
      for (int bit = used; bit < (kPacketBytes[r] - 1) * 8; ++bit)
        EXPECT_EQ((buf[1 + bit / 8] >> (7 - bit % 8)) & 1, 0);
    }
  }
  // Rate 1: the first field sent is bits 0-2 of the third LSP vector index,
  // most significant first.
  Frame f{};
  f.lspv[2] = 0x05;  // 000 0101: low three bits 101
  std::uint8_t buf[35];
  packFrame(kFull, f, buf);
  EXPECT_EQ(buf[1] >> 5, 0x5);
}

TEST(QplModel, EvenlySpacedLspsGiveAFlatFilter) {
  double lsp[kOrder];
  for (int i = 0; i < kOrder; ++i) lsp[i] = (i + 1) / 11.0;
  float lpc[kOrder];
  lspToLpc(lsp, lpc);
  for (float a : lpc) EXPECT_NEAR(a, 0.f, 1e-6);
  // A resonance near 1 kHz (two close LSPs) makes a real filter.
  lsp[1] = 0.245;
  lsp[2] = 0.255;
  lspToLpc(lsp, lpc);
  double sum = 0;
  for (float a : lpc) sum += std::fabs(a);
  EXPECT_GT(sum, 0.5);
}

// At every processor level the search kernels give the plain forms' results
// bit for bit (the packets depend on them), including a left-out shift.
TEST(QplSearch, VectorFormsEqualThePlainForms) {
  vy::forEachCpuLevel([&](vy::CpuLevel level) {
    SCOPED_TRACE(vy::cpuLevelName(level));
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> val(-1.f, 1.f);
    auto same = [](const float* a, const float* b, int n) { return std::memcmp(a, b, sizeof(float) * n) == 0; };
    for (int iter = 0; iter < 200; ++iter) {
      float d[10], rh[10], rx[160], rho[16][128], tab[128];
      for (float& v : d) v = val(rng);
      for (float& v : rh) v = val(rng);
      for (float& v : rx) v = val(rng);
      for (auto& row : rho)
        for (float& v : row) v = val(rng);
      for (float& v : tab) v = val(rng);
      float cr[128], en[128], cr2[128], en2[128];
      search::shortCorrelations(d, rh, rx, rho, cr, en);
      search::plain::shortCorrelations(d, rh, rx, rho, cr2, en2);
      ASSERT_TRUE(same(cr, cr2, 128) && same(en, en2, 128)) << iter;

      for (int i = 0; i < 128; ++i) en[i] = std::fabs(en[i]);
      en[iter % 128] = 1e-21f;
      float sc[128], sc2[128];
      search::matchScores(cr, en, sc);
      search::plain::matchScores(cr, en, sc2);
      ASSERT_TRUE(same(sc, sc2, 128)) << iter;
      EXPECT_EQ(sc[iter % 128], -1.f);

      float P[10][12] = {};
      for (int r = 0; r < 10; ++r)
        for (int k = 0; k < 10; ++k) P[r][k] = val(rng);
      int shifts[8];
      for (int& s : shifts) s = static_cast<int>(rng() % 128);
      const int n = 1 + iter % 8;
      float e[8], e2[8];
      search::shortEnergies(P, tab, shifts, n, e);
      search::plain::shortEnergies(P, tab, shifts, n, e2);
      ASSERT_TRUE(same(e, e2, n)) << iter;

      // Pitch responses and their correlations, odd row counts included.
      const int rows = 2 + iter % 9;
      float h[40], v[12], t[40], rowsA[12][40], rowsB[12][40];
      for (float& x : h) x = val(rng);
      for (float& x : v) x = val(rng);
      for (float& x : t) x = val(rng);
      for (int k = 0; k < 40; ++k) rowsA[0][k] = rowsB[0][k] = val(rng);
      search::pitchResponses(h, v, rowsA, rows);
      search::plain::pitchResponses(h, v, rowsB, rows);
      ASSERT_TRUE(same(rowsA[0], rowsB[0], 40 * rows)) << iter;
      float c1[12], e1[12], c2[12], e2b[12];
      search::corrEnergies(t, rowsA, rows, c1, e1);
      search::plain::corrEnergies(t, rowsA, rows, c2, e2b);
      ASSERT_TRUE(same(c1, c2, rows) && same(e1, e2b, rows)) << iter;
      search::dotsInOrder(t, rowsA, rows, c1, e1);
      search::plain::dotsInOrder(t, rowsA, rows, c2, e2b);
      ASSERT_TRUE(same(c1, c2, rows) && same(e1, e2b, rows)) << iter;
    }
  });
}

TEST(QplQcp, BuildAndParseBothKinds) {
  for (const bool variable : {false, true}) {
    QcpStream s;
    s.variable = variable;
    s.packetSize = 35;
    const int sizes[5] = {1, 4, 8, 17, 35};
    for (int i = 0; i < 11; ++i) {
      const int rate = variable ? 1 + i % 4 : 4;
      std::vector<std::uint8_t> p(static_cast<size_t>(sizes[rate]), static_cast<std::uint8_t>(i));
      p[0] = static_cast<std::uint8_t>(rate);
      s.packets.push_back(p);
    }
    const auto bytes = buildQcp(s);
    EXPECT_EQ(std::memcmp(bytes.data(), "RIFF", 4), 0);
    EXPECT_EQ(std::memcmp(bytes.data() + 8, "QLCMfmt ", 8), 0);
    EXPECT_EQ(bytes.size() % 2, 0u);  // chunks stay word aligned
    const std::uint32_t riff = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | static_cast<std::uint32_t>(bytes[7]) << 24;
    EXPECT_EQ(riff, bytes.size() - 8);
    QcpStream back;
    std::string err;
    ASSERT_TRUE(parseQcp(bytes, back, &err)) << err;
    EXPECT_EQ(back.variable, variable);
    EXPECT_EQ(back.packetSize, 35);
    EXPECT_EQ(back.packets, s.packets);
  }
}

TEST(QplQcp, MalformedFilesAreRefused) {
  QcpStream s;
  s.packets.push_back(std::vector<std::uint8_t>(35, 4));
  const auto good = buildQcp(s);
  QcpStream out;
  std::string err;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  auto notRiff = good;
  notRiff[0] = 'X';
  cases.push_back({"not RIFF", notRiff});
  auto otherCodec = good;
  otherCodec[12 + 8 + 5] ^= 0xFF;  // inside the codec GUID
  cases.push_back({"other codec", otherCodec});
  auto longChunk = good;
  longChunk[16] = 0xFF;  // fmt size far past the end
  longChunk[17] = 0xFF;
  cases.push_back({"chunk past end", longChunk});
  auto cut = good;
  cut.resize(40);
  cases.push_back({"cut in fmt", cut});
  for (const auto& c : cases) {
    err.clear();
    EXPECT_FALSE(parseQcp(c.bytes, out, &err)) << c.what;
    EXPECT_FALSE(err.empty()) << c.what;
  }
}

#include <gtest/gtest.h>

#include <string>

#include "bit_writer.h"
#include "quantizer.h"
#include "vop_state.h"

using namespace vidraft;

namespace {

std::string hex(const std::vector<uint8_t>& v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) s += std::string{d[b >> 4], d[b & 15]};
  return s;
}

}  // namespace

TEST(BitWriter, AlignmentAndEndCode) {
  TBitWriter w(1);
  w.putBits(0x5, 3);
  EXPECT_EQ(w.byteAlign(), 5);
  EXPECT_EQ(w.byteAlign(), 8);
  EXPECT_EQ(hex(w.take()), "af7f");  // 101 0 1111, then 0x7F
  EXPECT_EQ(w.writeEndCode(), 96);
  EXPECT_EQ(hex(w.take()), "000001b10000000000000000");
}

// The stream headers of the three picture sizes, byte for byte: 29 bytes each.
TEST(BitWriter, GoldenStreamHeaders) {
  struct Case {
    int w, h;
    const char* bytes;
  };
  const Case cases[] = {
      {96, 80, "000001b001000001b58913000001010000012000845d4c28182050a3"},
      {128, 96, "000001b001000001b58913000001010000012000845d4c28202060a3"},
      {176, 144, "000001b001000001b58913000001010000012000845d4c282c2090a3"},
  };
  for (const Case& c : cases) {
    TBitWriter w(1);
    w.setProfileLevel(TBitWriter::profileLevelFor(c.w, 26000));
    const int bits = w.writeVosVo(1) + w.writeVol(c.w, c.h);
    const auto bytes = w.take();
    EXPECT_EQ(bits, 29 * 8);
    ASSERT_EQ(bytes.size(), 29u);
    EXPECT_EQ(hex(bytes).substr(0, 56), c.bytes) << c.w << "x" << c.h;
  }
}

TEST(BitWriter, ProfileLevelAndTimeIncrementWidth) {
  EXPECT_EQ(TBitWriter::profileLevelFor(176, 64000), 1);
  EXPECT_EQ(TBitWriter::profileLevelFor(176, 96000), 2);
  EXPECT_EQ(TBitWriter::profileLevelFor(176, 200000), 3);
  EXPECT_EQ(TBitWriter::profileLevelFor(320, 64000), 3);
  EXPECT_EQ(TBitWriter::profileLevelFor(640, 64000), 0x33);
  EXPECT_EQ(TBitWriter::profileLevelFor(800, 64000), 0x34);
  EXPECT_EQ(TBitWriter::timeIncrementBits(30000), 15);
  EXPECT_EQ(TBitWriter::timeIncrementBits(40000), 16);
  EXPECT_EQ(TBitWriter::timeIncrementBits(16384), 14);
  EXPECT_EQ(TBitWriter::timeIncrementBits(4), 2);
  EXPECT_EQ(TBitWriter::timeIncrementBits(2), 1);
}

TEST(BitWriter, VopTimeCarriesWholeSeconds) {
  TBitWriter w(1);
  VopState s(16, 16);
  s.isI = false;
  s.timeInterval = 3;
  s.startQp = 5;
  for (int i = 0; i < 9; ++i) {
    w.writeVop(s);
    w.byteAlign();
  }
  w.take();
  EXPECT_EQ(w.accumulator(), 27027);
  // The tenth carries one modulo_time_base bit and the remainder 30.
  const int bits = w.writeVop(s);
  EXPECT_EQ(w.accumulator(), 30);
  EXPECT_EQ(bits, 32 + 2 + 2 + 1 + 15 + 1 + 1 + 1 + 3 + 5 + 3);
  const auto b = w.take();
  EXPECT_EQ(b[4] >> 6, 1);        // P-VOP
  EXPECT_EQ((b[4] >> 4) & 3, 2);  // "10": one second
}

TEST(MacroblockLayer, HeadersVectorsAndEscapes) {
  VopState s(48, 32);  // 3 x 2 macroblocks
  TBitWriter w(1);
  s.isI = false;
  // Not coded: one bit.
  const int n = s.index(0, 0);
  s.inter[n] = 1;
  EXPECT_EQ(w.codeMacroblock(s, 0, 0), 1);
  EXPECT_EQ(s.cls[n], kCbp0);
  // The same with DQUANT 2: inter+q, pattern 0, the vector difference.
  s.dquant[n] = 2;
  // not_coded 0, MCBPC inter+q 011, CBPY 11 (pattern 0 inverted), dquant 11, mvd 1 1.
  EXPECT_EQ(w.codeMacroblock(s, 0, 0), 1 + 3 + 2 + 2 + 1 + 1);
  s.dquant[n] = 0;

  // Vector prediction: first row predicts the left neighbour, below takes
  // the median, the top-left corner predicts zero.
  s.mvx[s.index(0, 0)] = 4;
  s.mvy[s.index(0, 0)] = -2;
  s.mvx[s.index(1, 0)] = 6;
  s.mvx[s.index(2, 0)] = -8;
  int px, py;
  predictVector(s, 0, 0, &px, &py);
  EXPECT_EQ(px, 0);
  predictVector(s, 1, 0, &px, &py);
  EXPECT_EQ(px, 4);
  EXPECT_EQ(py, -2);
  predictVector(s, 1, 1, &px, &py);  // A (0,1)=0, B (1,0)=6, C (2,0)=-8 -> 0
  EXPECT_EQ(px, 0);
  predictVector(s, 0, 1, &px, &py);  // A absent (0), B 4, C 6 -> 4
  EXPECT_EQ(px, 4);
  predictVector(s, 2, 1, &px, &py);  // C absent (0): A 0, B -8 -> 0
  EXPECT_EQ(px, 0);

  // A vector difference of 40 is coded as -24: MVD magnitude 24 is 10 bits.
  VopState t(16, 16);
  TBitWriter w2(1);
  t.isI = false;
  const int m = t.index(0, 0);
  t.inter[m] = 1;
  t.mvx[m] = 40;
  t.levelsOf(m)[0] = 1;  // one coefficient in block 0
  // not_coded 0, MCBPC 1, CBPY 1011 (pattern 1000 inverted), MVD 24 (10
  // bits) and its sign, MVD 0, then (last 1, run 0, level 1) 0111 and a sign.
  EXPECT_EQ(w2.codeMacroblock(t, 0, 0), 1 + 1 + 4 + 11 + 1 + 5);
  EXPECT_EQ(t.cbp[m], 32);
}

TEST(Quantiser, TableLevelsAndReconstruction) {
  TQuantizer q(QpCoefficients{22, 91, 60, 155, 420, 2200});
  const int want[16] = {7, 7, 8, 9, 10, 11, 12, 14, 15, 17, 19, 21, 24, 26, 29, 31};
  for (int b = 0; b < 16; ++b) EXPECT_EQ(q.qpOf(b), want[b]) << b;
  // Running QP moves by at most 2.
  int running = 7;
  EXPECT_EQ(q.nextQp(15, &running), 9);
  EXPECT_EQ(running, 9);

  VopState s(16, 16);
  alignas(32) short c[384] = {};
  c[1] = 10;
  c[2] = -10;
  q.quantInter(s, 0, 0, c, 1, false);
  EXPECT_EQ(s.levelsOf(s.index(0, 0))[1], 5);
  EXPECT_EQ(s.levelsOf(s.index(0, 0))[2], -5);
  EXPECT_EQ(c[1], 11);
  EXPECT_EQ(c[2], -11);
  // Intra AC at QP 2: 9 -> level 2 -> 9.
  short ci[384] = {};
  for (int b = 0; b < 6; ++b) ci[b * 64] = 1024;
  ci[1] = 9;
  q.quantIntra(s, 0, 0, ci, 2, false);
  EXPECT_EQ(s.levelsOf(s.index(0, 0))[1], 2);
  EXPECT_EQ(ci[1], 9);
  // DC 1024 predicted from 1024: differential 0, reconstruction 1024.
  EXPECT_EQ(s.levelsOf(s.index(0, 0))[0], 0);
  EXPECT_EQ(ci[0], 1024);
}

TEST(Classification, GradeBackgroundAndIntraChoice) {
  short flat[384] = {};
  EXPECT_EQ(gradeMacroblock(flat, 5), 3);
  short busy[384];
  for (int i = 0; i < 384; ++i) busy[i] = 50;
  EXPECT_EQ(gradeMacroblock(busy, 5), 0);
  short cur[384], back[384];
  for (int i = 0; i < 384; ++i) cur[i] = back[i] = static_cast<short>(i % 200);
  EXPECT_EQ(backgroundDecision(cur, back, back, 128), kStatic);
  short far[384];
  for (int i = 0; i < 384; ++i) far[i] = static_cast<short>(cur[i] + 10);
  EXPECT_EQ(backgroundDecision(cur, far, back, 128), kNonSignificant);
  EXPECT_EQ(backgroundDecision(cur, far, far, 128), kSignificant);
  // Samples deviating by 50 in all from their mean: intra at SAD 700, inter at 600.
  short mb[384];
  for (int i = 0; i < 256; ++i) mb[i] = 100;
  mb[0] = 125;
  mb[1] = 75;
  EXPECT_FALSE(chooseInter(700, mb));
  EXPECT_TRUE(chooseInter(600, mb));
}

/*
 * Turns transformed macroblocks into quantised levels and, in the same pass, overwrites the
 * coefficients with their reconstructions, so that prediction works from reconstructed values. The
 * sample tests that grade a macroblock, compare it with the background and weigh intra against
 * inter stand beside this as free functions without state. The quantiser methods share the
 * VopState: levels, prediction store, AC prediction flag and scan direction, all kept by
 * macroblock slot. quantIntra reads the slots to the left, above-left and above, so macroblocks
 * must be quantised in raster order, and quantInter has to reset its own slot for the ones that
 * follow.
 */
#include "quantizer.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdlib>

#include "motion_search.h"
#include "mpeg4vlc/vlc_tables.h"

namespace vidraft {

namespace {

// Rounds to nearest with halves away from zero, for a positive s: 12 / 8 gives 2 and -12 / 8 gives
// -2. Plain integer division would cut both to 1 and -1.
inline int roundDiv(int x, int s) { return x >= 0 ? (x + s / 2) / s : (x - s / 2) / s; }
inline int clip(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Rebuilds a coefficient at the middle of its level's interval. Level -3 at qp 6 gives 7 * 6 = 42,
// less 1 because qp is even, so -41. Level 0 must return early, since the formula would yield
// about qp for it.
inline int dequantAc(int level, int qp) {
  if (level == 0) return 0;
  int r = (2 * std::abs(level) + 1) * qp;
  if ((qp & 1) == 0) r -= 1;
  return clip(level < 0 ? -r : r, -2048, 2047);
}

// Levels and their reconstructions of n coefficients (n a multiple of 8):
// level = sign x min(((|c| - deadZone)+ x mult) >> 16, 2047), then the
// reconstruction of each level as dequantAc gives it.
void quantiseRunSse2(short* coef, int* levels, int n, int deadZone, int mult, int qp) {
  const __m128i dz = _mm_set1_epi16(static_cast<short>(deadZone));
  const __m128i mul = _mm_set1_epi16(static_cast<short>(mult));  // up to 32768, taken unsigned
  const __m128i maxLevel = _mm_set1_epi16(2047);
  const __m128i cap = _mm_set1_epi16(1024);  // past it every reconstruction clips
  const __m128i q = _mm_set1_epi16(static_cast<short>(qp));
  const __m128i even = _mm_set1_epi16(static_cast<short>((qp & 1) == 0 ? 1 : 0));
  const __m128i one = _mm_set1_epi16(1);
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + i));
    const __m128i sign = _mm_srai_epi16(v, 15);
    __m128i a = _mm_sub_epi16(_mm_xor_si128(v, sign), sign);  // |v|, 32768 read unsigned
    // The unsigned saturating subtraction leaves 0 for magnitudes inside the dead zone, where a
    // wrapping one would turn them into huge levels.
    a = _mm_subs_epu16(a, dz);
    a = _mm_mulhi_epu16(a, mul);
    a = _mm_min_epi16(a, maxLevel);
    const __m128i level = _mm_sub_epi16(_mm_xor_si128(a, sign), sign);
    // SSE2 has no sign-extending load, so each level is doubled into a 32-bit lane and the
    // arithmetic shift keeps the upper copy with its sign.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(levels + i), _mm_srai_epi32(_mm_unpacklo_epi16(level, level), 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(levels + i + 4), _mm_srai_epi32(_mm_unpackhi_epi16(level, level), 16));
    // (2|l| + 1) qp - (qp even), below 65536 once |l| is capped at 1024;
    // clipped to 2047 for positive and 2048 for negative levels.
    const __m128i t = _mm_min_epi16(a, cap);
    // At the cap and qp 31 the product is 2049 * 31 = 63519, which still fits the low 16 bits that
    // mullo keeps. From here u has to be read as unsigned.
    __m128i u = _mm_sub_epi16(_mm_mullo_epi16(_mm_add_epi16(_mm_add_epi16(t, t), one), q), even);
    const __m128i limit = _mm_sub_epi16(maxLevel, sign);
    // An unsigned minimum of u and limit, built from a saturating subtraction because SSE2 has
    // only the signed 16-bit one.
    u = _mm_sub_epi16(u, _mm_subs_epu16(u, limit));
    u = _mm_sub_epi16(_mm_xor_si128(u, sign), sign);
    // For level 0 the formula leaves qp or qp - 1, so those lanes are cleared.
    u = _mm_andnot_si128(_mm_cmpeq_epi16(a, zero), u);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(coef + i), u);
  }
}

// The same sixteen coefficients a step (n a multiple of 16): every
// operation works on 16-bit lanes, so the 256-bit form gives the same
// levels and reconstructions.
__attribute__((target("avx2"))) void quantiseRunAvx2(short* coef, int* levels, int n, int deadZone, int mult, int qp) {
  const __m256i dz = _mm256_set1_epi16(static_cast<short>(deadZone));
  const __m256i mul = _mm256_set1_epi16(static_cast<short>(mult));
  const __m256i maxLevel = _mm256_set1_epi16(2047);
  const __m256i cap = _mm256_set1_epi16(1024);
  const __m256i q = _mm256_set1_epi16(static_cast<short>(qp));
  const __m256i even = _mm256_set1_epi16(static_cast<short>((qp & 1) == 0 ? 1 : 0));
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  for (int i = 0; i < n; i += 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coef + i));
    const __m256i sign = _mm256_srai_epi16(v, 15);
    __m256i a = _mm256_sub_epi16(_mm256_xor_si256(v, sign), sign);
    a = _mm256_subs_epu16(a, dz);
    a = _mm256_mulhi_epu16(a, mul);
    a = _mm256_min_epi16(a, maxLevel);
    const __m256i level = _mm256_sub_epi16(_mm256_xor_si256(a, sign), sign);
    // The conversion takes the eight levels of the lower half, then those of the upper half, which
    // keeps them in order; the 256-bit unpack instructions work within each half and would
    // interleave them.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(levels + i), _mm256_cvtepi16_epi32(_mm256_castsi256_si128(level)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(levels + i + 8),
                        _mm256_cvtepi16_epi32(_mm256_extracti128_si256(level, 1)));
    const __m256i t = _mm256_min_epi16(a, cap);
    __m256i u = _mm256_sub_epi16(_mm256_mullo_epi16(_mm256_add_epi16(_mm256_add_epi16(t, t), one), q), even);
    const __m256i limit = _mm256_sub_epi16(maxLevel, sign);
    u = _mm256_sub_epi16(u, _mm256_subs_epu16(u, limit));
    u = _mm256_sub_epi16(_mm256_xor_si256(u, sign), sign);
    u = _mm256_andnot_si256(_mm256_cmpeq_epi16(a, zero), u);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef + i), u);
  }
}

// wide may be true only on a processor with AVX2, as the wide form is compiled for it regardless
// of the rest. Callers pass wide_, and their lengths of 64 and 384 suit both step sizes.
void quantiseRun(bool wide, short* coef, int* levels, int n, int deadZone, int mult, int qp) {
  if (wide)
    quantiseRunAvx2(coef, levels, n, deadZone, mult, qp);
  else
    quantiseRunSse2(coef, levels, n, deadZone, mult, qp);
}

// Neighbouring block of block b of macroblock (col, row) in direction
// dir: 0 left (A), 1 above-left (B), 2 above (C). Returns the macroblock slot
// (or -1 outside the picture) and the block number.
int neighbour(const VopState& s, int col, int row, int b, int dir, int* nb) {
  // Entries are the macroblock offset followed by the block number. Block 0 finds its left
  // neighbour in block 1 of the macroblock to the left, while block 1 finds it in block 0 of its
  // own macroblock.
  static const int kLeft[6][2] = {{-1, 1}, {0, 0}, {-1, 3}, {0, 2}, {-1, 4}, {-1, 5}};
  static const int kAboveLeft[6][3] = {{-1, -1, 3}, {0, -1, 2}, {-1, 0, 1}, {0, 0, 0}, {-1, -1, 4}, {-1, -1, 5}};
  static const int kAbove[6][2] = {{-1, 2}, {-1, 3}, {0, 0}, {0, 1}, {-1, 4}, {-1, 5}};
  int dc = 0, dr = 0;
  if (dir == 0) {
    dc = kLeft[b][0];
    *nb = kLeft[b][1];
  } else if (dir == 1) {
    dc = kAboveLeft[b][0];
    dr = kAboveLeft[b][1];
    *nb = kAboveLeft[b][2];
  } else {
    dr = kAbove[b][0];
    *nb = kAbove[b][1];
  }
  const int c = col + dc, r = row + dr;
  // Offsets are never positive, so only the left and top edges need a test. A result equal to the
  // caller's own slot means the neighbour lies in the same macroblock.
  if (c < 0 || r < 0) return -1;
  return s.index(c, r);
}

}  // namespace

TQuantizer::TQuantizer(const QpCoefficients& c) : wide_(haveAvx2()) {
  for (int b = 0; b < 16; ++b) {
    // A quadratic in the BMO index with coefficients in 1/256 units, summed in 64 bits so that it
    // can't overflow before the clamp to 2..31.
    const long long v = ((static_cast<long long>(c.c0) * b - c.c2 + c.c3) * b + c.c1 - c.c4 + c.c5) >> 8;
    table_[b] = static_cast<int>(std::clamp<long long>(v, 2, 31));
  }
}

// scale_ counts in tenths, so 10 leaves the table's value as it is. The result then moves at most
// 2 from the previous quantiser, which keeps the step within what MPEG-4 can signal between
// macroblocks: with running at 10 and a target of 20, successive calls give 12, 14, 16. Given a
// running value within 1..31, the result stays in that range too.
int TQuantizer::nextQp(int bmo, int* running) const {
  int q = qpOf(bmo) * scale_ / 10;
  q = clip(q, 1, 31);
  q = clip(q, *running - 2, *running + 2);
  *running = q;
  return q;
}

// quantIntra predicts later neighbours from this slot, so a macroblock not quantised as intra has
// to pass through here.
void TQuantizer::resetPrediction(VopState& s, int col, int row) { VopState::resetPred(s.pred[s.index(col, row)]); }

// Works in two passes. The first quantises the six blocks in order and stores their DCs and edge
// levels for the blocks after them; the second decides on AC prediction for the macroblock as a
// whole and subtracts it. coef ends up holding reconstructions, which AC prediction doesn't alter.
void TQuantizer::quantIntra(VopState& s, int col, int row, short* coef, int qp, bool acPredSwitch) {
  const int n = s.index(col, row);
  int* lv = s.levelsOf(n);
  PredStore& me = s.pred[n];
  // Division by 2 * qp as a 16-bit reciprocal for the high-half multiply. qp must be at least 1,
  // where the value peaks at 32768.
  const int mult = 32767 / qp + 1;
  int dir[6];
  int acPredicted[6][7];
  // Blocks of this macroblock predict from the ones before them.
  me.qp = qp;
  me.intra = true;
  for (int b = 0; b < 6; ++b) {
    short* c = coef + b * 64;
    int* l = lv + b * 64;
    const int scaler = mpeg4vlc::dcScaler(qp, b < 4);
    // DC prediction from the reconstructed DCs of the neighbours.
    int fa = 1024, fb = 1024, fc = 1024;
    int nb;
    int m = neighbour(s, col, row, b, 0, &nb);
    if (m >= 0) fa = (m == n) ? me.dc[nb] : s.pred[m].dc[nb];
    m = neighbour(s, col, row, b, 1, &nb);
    if (m >= 0) fb = (m == n) ? me.dc[nb] : s.pred[m].dc[nb];
    m = neighbour(s, col, row, b, 2, &nb);
    if (m >= 0) fc = (m == n) ? me.dc[nb] : s.pred[m].dc[nb];
    // Predicts along the smaller gradient: with A = 1000, B = 1000 and C = 1200 the differences
    // are 0 and 200, so C above is used. A tie goes to the left. A decoder repeats this choice
    // from the same reconstructed DCs, so it isn't written to the stream.
    const bool fromAbove = std::abs(fa - fb) < std::abs(fb - fc);
    dir[b] = fromAbove ? 1 : 2;
    const int pred = fromAbove ? fc : fa;
    // Must precede quantiseRun, which overwrites c[0]. With a scaler of 8, a DC of 1210 and a
    // prediction of 1024, qdc is 151, pq is 128, the level is 23 and the reconstruction 1208.
    const int qdc = roundDiv(c[0], scaler);
    const int pq = roundDiv(pred, scaler);
    const int recDc = clip(qdc * scaler, -2048, 2047);
    // AC levels and reconstructions (the DC's are replaced below).
    quantiseRun(wide_, c, l, 64, 0, mult, qp);
    l[0] = qdc - pq;
    c[0] = static_cast<short>(recDc);
    // Prediction of the first row (from above) or column (from the left).
    const int nbDir = fromAbove ? 2 : 0;
    m = neighbour(s, col, row, b, nbDir, &nb);
    for (int i = 0; i < 7; ++i) acPredicted[b][i] = 0;
    if (m >= 0) {
      const PredStore& src = (m == n) ? me : s.pred[m];
      // A neighbour that isn't intra leaves the prediction at zero.
      if (src.intra) {
        for (int i = 0; i < 7; ++i) {
          const int stored = fromAbove ? src.row[nb][i] : src.col[nb][i];
          // Stored levels are rescaled to this macroblock's quantiser: a level of 3 at qp 10
          // predicts 5 at qp 6.
          acPredicted[b][i] = roundDiv(stored * src.qp, qp);
        }
      }
    }
    // Remember this block's own levels and DC for the blocks that follow.
    me.dc[b] = recDc;
    // Saved before the second pass subtracts any prediction, because neighbours predict from full
    // levels, not from differences.
    for (int i = 0; i < 7; ++i) {
      me.row[b][i] = l[i + 1];
      me.col[b][i] = l[(i + 1) * 8];
    }
  }
  int acPred = 0;
  if (acPredSwitch) {
    long s0 = 0, s1 = 0;
    bool fits = true;
    for (int b = 0; b < 6; ++b) {
      const int* l = lv + b * 64;
      for (int i = 0; i < 7; ++i) {
        const int pos = dir[b] == 1 ? i + 1 : (i + 1) * 8;
        const int d = l[pos] - acPredicted[b][i];
        s0 += std::abs(l[pos]);
        s1 += std::abs(d);
        // A difference past 2047 can't be coded as a level, so a single one rules out AC
        // prediction for the whole macroblock.
        if (d < -2047 || d > 2047) fits = false;
      }
    }
    // Used only when it shrinks the sum of magnitudes: levels 5 and 3 predicted as 4 and 3 take it
    // from 8 to 1. The DC levels take no part.
    if (fits && s0 - s1 > 0) {
      acPred = 1;
      for (int b = 0; b < 6; ++b) {
        int* l = lv + b * 64;
        for (int i = 0; i < 7; ++i) {
          const int pos = dir[b] == 1 ? i + 1 : (i + 1) * 8;
          l[pos] -= acPredicted[b][i];
        }
      }
    }
  }
  s.acPred[n] = acPred;
  for (int b = 0; b < 6; ++b) s.scanDir[static_cast<size_t>(n) * 6 + b] = acPred ? dir[b] : 0;
}

// The dead zone of qp / 2 pulls small residuals to zero. The exact form divides truly, while the
// reciprocal can land one level higher on large values: 1130 at qp 31 leaves 1115, which gives
// 1115 / 62 = 17 exactly but 1115 * 1058 >> 16 = 18. Levels and reconstructions agree with each
// other in either form.
void TQuantizer::quantInter(VopState& s, int col, int row, short* coef, int qp, bool exact) {
  const int n = s.index(col, row);
  int* lv = s.levelsOf(n);
  const int mult = 32767 / qp + 1;
  if (!exact) {
    quantiseRun(wide_, coef, lv, 384, qp / 2, mult, qp);
  } else {
    for (int i = 0; i < 384; ++i) {
      const int v = coef[i];
      int a = std::abs(v) - qp / 2;
      if (a < 0) a = 0;
      a = a / (2 * qp);
      if (a > 2047) a = 2047;
      lv[i] = v < 0 ? -a : a;
      coef[i] = static_cast<short>(dequantAc(lv[i], qp));
    }
  }
  s.acPred[n] = 0;
  for (int b = 0; b < 6; ++b) s.scanDir[static_cast<size_t>(n) * 6 + b] = 0;
  resetPrediction(s, col, row);
}

// Counts the luma coefficients, DCs included, whose magnitude exceeds 2, and grades from 3 for the
// fewest down to 0. At BMO index 5 up to 90 gives 3, up to 130 gives 2, up to 200 gives 1.
int gradeMacroblock(const short* dct4, int bmo) {
  static const int kT[16][3] = {{90, 120, 190},  {90, 120, 190},  {90, 120, 190},  {90, 120, 190},
                                {90, 130, 200},  {90, 130, 200},  {90, 150, 200},  {90, 150, 220},
                                {100, 160, 220}, {100, 160, 220}, {100, 160, 220}, {100, 160, 220},
                                {100, 170, 230}, {100, 170, 230}, {100, 170, 230}, {100, 170, 230}};
  const int* t = kT[clip(bmo, 0, 15)];
  // |c| > 2 as c + 2 outside 0..4: an unsigned comparison of c + 2 with 4.
  const __m128i two = _mm_set1_epi16(2), bias = _mm_set1_epi16(static_cast<short>(0x8000));
  const __m128i limit = _mm_set1_epi16(static_cast<short>(0x8000 + 4));
  __m128i counts = _mm_setzero_si128();
  for (int i = 0; i < 256; i += 8) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dct4 + i));
    // SSE2 compares only signed values, so flipping the top bit of both sides gives the unsigned
    // order: -2 becomes 0 and passes, -3 wraps to 65535 and is counted.
    const __m128i shifted = _mm_xor_si128(_mm_add_epi16(c, two), bias);
    // A true comparison is -1, so subtracting it adds one. A lane reaches at most 32 over the
    // loop.
    counts = _mm_sub_epi16(counts, _mm_cmpgt_epi16(shifted, limit));
  }
  counts = _mm_madd_epi16(counts, _mm_set1_epi16(1));
  counts = _mm_add_epi32(counts, _mm_shuffle_epi32(counts, 0x4E));
  counts = _mm_add_epi32(counts, _mm_shuffle_epi32(counts, 0xB1));
  const int count = _mm_cvtsi128_si32(counts);
  return count <= t[0] ? 3 : count <= t[1] ? 2 : count <= t[2] ? 1 : 0;
}

namespace {

// |a - b| of 8 lanes as unsigned 16-bit values, summed into 32-bit lanes.
inline __m128i addAbsDiff(__m128i acc, __m128i a, __m128i b) {
  // Larger minus smaller can't go negative, so even a difference beyond 32767 is right when read
  // as unsigned and widened with zeros.
  const __m128i d = _mm_sub_epi16(_mm_max_epi16(a, b), _mm_min_epi16(a, b));
  const __m128i zero = _mm_setzero_si128();
  return _mm_add_epi32(acc, _mm_add_epi32(_mm_unpacklo_epi16(d, zero), _mm_unpackhi_epi16(d, zero)));
}

inline int lanesSum(__m128i v) {
  // Folds the upper half onto the lower, then the neighbouring lane, leaving the total in lane 0.
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
  return _mm_cvtsi128_si32(v);
}

inline __m128i load8(const short* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

}  // namespace

int blockSad8(const short* a, const short* b) {
  __m128i acc = _mm_setzero_si128();
  for (int i = 0; i < 64; i += 8) acc = addAbsDiff(acc, load8(a + i), load8(b + i));
  return lanesSum(acc);
}

int largestBlockSad(const short* a, const short* b) {
  int m = 0;
  for (int k = 0; k < 6; ++k) m = std::max(m, blockSad8(a + 64 * k, b + 64 * k));
  return m;
}

namespace {

// Whether the largest block SAD is below threshold, from the first block
// that is not.
bool everyBlockBelow(const short* a, const short* b, int threshold) {
  for (int k = 0; k < 6; ++k)
    if (blockSad8(a + 64 * k, b + 64 * k) >= threshold) return false;
  return true;
}

}  // namespace

// Each block must be below the threshold by itself, so one changed block isn't averaged away by
// five quiet ones. The plain background is tried first, and the motion-compensated one only
// matters when that fails.
int backgroundDecision(const short* cur, const short* back, const short* backMc, int threshold) {
  if (everyBlockBelow(cur, back, threshold)) return kStatic;
  if (everyBlockBelow(cur, backMc, threshold)) return kNonSignificant;
  return kSignificant;
}

// Compares the luma's total deviation from its mean, a measure of intra cost, with the motion
// search's SAD. Inter is favoured by 640: at a SAD of 2000 a deviation of 1360 still chooses
// inter, 1359 intra.
bool chooseInter(int sad, const short* cur) {
  __m128i sums = _mm_setzero_si128();
  for (int i = 0; i < 256; i += 8) sums = _mm_add_epi32(sums, _mm_madd_epi16(load8(cur + i), _mm_set1_epi16(1)));
  const int mean = lanesSum(sums) >> 8;  // within the samples' range
  const __m128i m = _mm_set1_epi16(static_cast<short>(mean));
  __m128i acc = _mm_setzero_si128();
  for (int i = 0; i < 256; i += 8) acc = addAbsDiff(acc, load8(cur + i), m);
  return lanesSum(acc) >= sad - 640;
}

// Computes src - pred, although pred comes first in the arguments. Each step loads both inputs
// before it stores, so dst may be the same buffer as either.
void subtractPrediction(const short* pred, const short* src, short* dst) {
  for (int i = 0; i < 384; i += 8) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_subs_epi16(s, p));
  }
}

void addPrediction(const short* pred, const short* res, short* dst) {
  // Predictions are 0..255, so a saturated sum clips as the full one does.
  const __m128i top = _mm_set1_epi16(255), zero = _mm_setzero_si128();
  for (int i = 0; i < 384; i += 8) {
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(res + i));
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_max_epi16(_mm_min_epi16(_mm_adds_epi16(r, p), top), zero));
  }
}

}  // namespace vidraft

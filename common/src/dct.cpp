// 8x8 forward and inverse DCT.
//
// The integer transforms are separable: a first pass down the columns, then a
// pass along the rows, with 32-bit sums of products of 16-bit constants.
//
// Inverse: coefficients saturated to [-2048, 2047]; first pass with constants
// C x 2^16, its results rounded to 5 fractional bits and saturated to int16;
// second pass with constants C x 2^14, rounded to integers.  This keeps well
// inside the IEEE 1180-1990 accuracy limits, and every sum fits in 32 bits
// for any input.
//
// Forward: for samples in [-512, 511] (every pixel and residual block) the
// first pass uses constants C x 2^16 rounded to 3 fractional bits, the second
// constants C x 2^15; results are within one of the exact transform.  Blocks
// with larger samples are transformed in double precision instead.
//
// C[u][x] = c(u)/2 cos((2x+1)u pi/16), c(0) = 1/sqrt(2), c(u) = 1 otherwise,
// so each pass is orthonormal.  The SSE2 forms compute exactly the same sums
// as the plain forms below, eight lanes at a time.
#include "corvane/dct.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/cpu.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define CORVANE_DCT_SSE2 1
#endif

// The float transform must give the same bits in its plain and SSE forms:
// no fused multiply-adds.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace {

// round(2^15 cos(m pi/16)), round(2^14 cos(m pi/16)), round(2^13 cos(m pi/16)).
constexpr int kCos15[9] = {32768, 32138, 30274, 27246, 23170, 18205, 12540, 6393, 0};
constexpr int kCos14[9] = {16384, 16069, 15137, 13623, 11585, 9102, 6270, 3196, 0};
constexpr int kCos13[9] = {8192, 8035, 7568, 6811, 5793, 4551, 3135, 1598, 0};

struct Matrix {
  int k[8][8];
};

// Entry u, x of C scaled so that c(u)/2 cos(m pi/16) becomes mag[m]
// (the DC row, 1/sqrt(8), is cos(4 pi/16)/2).
constexpr int basisEntry(const int (&mag)[9], int u, int x) {
  if (u == 0) return mag[4];
  int a = ((2 * x + 1) * u) % 32;
  if (a <= 8) return mag[a];
  if (a <= 16) return -mag[16 - a];
  if (a <= 24) return -mag[a - 16];
  return mag[32 - a];
}

constexpr Matrix makeMatrix(const int (&mag)[9]) {
  Matrix m{};
  for (int u = 0; u < 8; ++u)
    for (int x = 0; x < 8; ++x) m.k[u][x] = basisEntry(mag, u, x);
  return m;
}

constexpr Matrix kC16 = makeMatrix(kCos15);  // C x 2^16
constexpr Matrix kC15 = makeMatrix(kCos14);  // C x 2^15
constexpr Matrix kC14 = makeMatrix(kCos13);  // C x 2^14

constexpr int kInvShift1 = 11;  // 2^16 -> 5 fractional bits
constexpr int kInvShift2 = 19;  // 2^14 x 2^5 -> integer
constexpr int kFwdShift1 = 13;  // 2^16 -> 3 fractional bits
constexpr int kFwdShift2 = 18;  // 2^15 x 2^3 -> integer
constexpr int kFwdFastMin = -512;
constexpr int kFwdFastMax = 511;
constexpr int kCoefMin = -2048;
constexpr int kCoefMax = 2047;

inline short saturate16(long long v) { return static_cast<short>(std::clamp<long long>(v, -32768, 32767)); }

inline short low16(long long v) {
  return static_cast<short>(static_cast<std::uint16_t>(static_cast<std::uint64_t>(v) & 0xFFFFu));
}

// Double-precision basis, for blocks outside the fixed-point range.
struct DoubleBasis {
  double c[8][8];
  DoubleBasis() {
    const double pi = std::acos(-1.0);
    for (int u = 0; u < 8; ++u)
      for (int x = 0; x < 8; ++x) c[u][x] = (u == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * x + 1) * u * pi / 16.0);
  }
};

const DoubleBasis& doubleBasis() {
  static const DoubleBasis basis;
  return basis;
}

// Float tables of the SSE-style forward transform: an unnormalised pass
// (weights cos((2x+1)u pi/16), the DC weight exactly 1) in each direction,
// then one scale per coefficient, c(u) c(v) / 4 (exactly 1/8 for DC).
struct FloatTables {
  alignas(16) float w[8][4];  // w[u][r] for r < 4; the other half follows by symmetry
  alignas(16) float scale[8][8];
  FloatTables() {
    const double pi = std::acos(-1.0);
    for (int u = 0; u < 8; ++u)
      for (int r = 0; r < 4; ++r) w[u][r] = u == 0 ? 1.0f : static_cast<float>(std::cos((2 * r + 1) * u * pi / 16.0));
    for (int u = 0; u < 8; ++u)
      for (int v = 0; v < 8; ++v)
        scale[u][v] = static_cast<float>((u == 0 ? std::sqrt(0.5) : 1.0) * (v == 0 ? std::sqrt(0.5) : 1.0) / 4.0);
    scale[0][0] = 0.125f;
  }
};

const FloatTables& floatTables() {
  static const FloatTables tables;
  return tables;
}

// Round to nearest, ties towards minus infinity: ceil(y - 0.5).  |y| stays
// far below 2^22, so y - 0.5 is exact.
inline int roundHalfDown(float y) {
  float f = y - 0.5f;
  int t = static_cast<int>(f);
  if (static_cast<float>(t) < f) t += 1;
  return t;
}

void forwardDctDouble(const short* in, int* out) {
  const DoubleBasis& b = doubleBasis();
  double a[64];
  for (int u = 0; u < 8; ++u)
    for (int c = 0; c < 8; ++c) {
      double s = 0;
      for (int r = 0; r < 8; ++r) s += b.c[u][r] * in[r * 8 + c];
      a[u * 8 + c] = s;
    }
  for (int u = 0; u < 8; ++u)
    for (int v = 0; v < 8; ++v) {
      double s = 0;
      for (int c = 0; c < 8; ++c) s += b.c[v][c] * a[u * 8 + c];
      out[u * 8 + v] = static_cast<int>(std::floor(s + 0.5));
    }
}

bool inFastForwardRange(const short* in) {
  for (int i = 0; i < 64; ++i)
    if (in[i] < kFwdFastMin || in[i] > kFwdFastMax) return false;
  return true;
}

void forwardDctFixedPlain(const short* in, int* out) {
  int a[64];
  for (int c = 0; c < 8; ++c)
    for (int u = 0; u < 8; ++u) {
      int s = 0;
      for (int r = 0; r < 8; ++r) s += kC16.k[u][r] * in[r * 8 + c];
      a[u * 8 + c] = (s + (1 << (kFwdShift1 - 1))) >> kFwdShift1;
    }
  for (int u = 0; u < 8; ++u)
    for (int v = 0; v < 8; ++v) {
      int s = 0;
      for (int c = 0; c < 8; ++c) s += kC15.k[v][c] * a[u * 8 + c];
      out[u * 8 + v] = (s + (1 << (kFwdShift2 - 1))) >> kFwdShift2;
    }
}

#if CORVANE_DCT_SSE2

// Pairs of 16-bit constants for _mm_madd_epi16, each pair repeated four times.
struct PairTable {
  alignas(16) short p[4][4][8];  // [output][pair][lanes]
};

// Inverse pass: outputs y and 7-y from the even inputs (0,4), (2,6) and the
// odd inputs (1,3), (5,7).
constexpr PairTable makeInversePairs(const Matrix& m) {
  PairTable t{};
  const int pairs[4][2] = {{0, 4}, {2, 6}, {1, 3}, {5, 7}};
  for (int y = 0; y < 4; ++y)
    for (int p = 0; p < 4; ++p)
      for (int l = 0; l < 4; ++l) {
        t.p[y][p][2 * l] = static_cast<short>(m.k[pairs[p][0]][y]);
        t.p[y][p][2 * l + 1] = static_cast<short>(m.k[pairs[p][1]][y]);
      }
  return t;
}

// Forward pass: output u from the sums (even u) or differences (odd u) of
// inputs r and 7-r, paired as (0,1), (2,3).
struct ForwardPairTable {
  alignas(16) short p[8][2][8];
};

constexpr ForwardPairTable makeForwardPairs(const Matrix& m) {
  ForwardPairTable t{};
  for (int u = 0; u < 8; ++u)
    for (int p = 0; p < 2; ++p)
      for (int l = 0; l < 4; ++l) {
        t.p[u][p][2 * l] = static_cast<short>(m.k[u][2 * p]);
        t.p[u][p][2 * l + 1] = static_cast<short>(m.k[u][2 * p + 1]);
      }
  return t;
}

// Inverse pass over inputs 0..3 only (4..7 zero): outputs y and 7-y from
// the pairs (0,2) and (1,3), the same sums without the zero products.
struct LowPairTable {
  alignas(16) short p[4][2][8];  // [output][pair][lanes]
};

constexpr LowPairTable makeLowInversePairs(const Matrix& m) {
  LowPairTable t{};
  for (int y = 0; y < 4; ++y)
    for (int p = 0; p < 2; ++p)
      for (int l = 0; l < 4; ++l) {
        t.p[y][p][2 * l] = static_cast<short>(m.k[p][y]);
        t.p[y][p][2 * l + 1] = static_cast<short>(m.k[p + 2][y]);
      }
  return t;
}

alignas(16) constexpr PairTable kInvPairs1 = makeInversePairs(kC16);
alignas(16) constexpr PairTable kInvPairs2 = makeInversePairs(kC14);
alignas(16) constexpr LowPairTable kInvLowPairs1 = makeLowInversePairs(kC16);
alignas(16) constexpr LowPairTable kInvLowPairs2 = makeLowInversePairs(kC14);
alignas(16) constexpr ForwardPairTable kFwdPairs1 = makeForwardPairs(kC16);
alignas(16) constexpr ForwardPairTable kFwdPairs2 = makeForwardPairs(kC15);

inline __m128i loadPair(const short* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }

inline void transpose8x8(__m128i* r) {
  __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]);
  __m128i a1 = _mm_unpackhi_epi16(r[0], r[1]);
  __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]);
  __m128i a3 = _mm_unpackhi_epi16(r[2], r[3]);
  __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]);
  __m128i a5 = _mm_unpackhi_epi16(r[4], r[5]);
  __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]);
  __m128i a7 = _mm_unpackhi_epi16(r[6], r[7]);
  __m128i b0 = _mm_unpacklo_epi32(a0, a2);
  __m128i b1 = _mm_unpackhi_epi32(a0, a2);
  __m128i b2 = _mm_unpacklo_epi32(a1, a3);
  __m128i b3 = _mm_unpackhi_epi32(a1, a3);
  __m128i b4 = _mm_unpacklo_epi32(a4, a6);
  __m128i b5 = _mm_unpackhi_epi32(a4, a6);
  __m128i b6 = _mm_unpacklo_epi32(a5, a7);
  __m128i b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4);
  r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5);
  r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6);
  r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7);
  r[7] = _mm_unpackhi_epi64(b3, b7);
}

// One inverse pass across the eight registers, lane by lane; results rounded,
// shifted and saturated to int16.
template <int Shift>
inline void inversePass(__m128i* v, const PairTable& k) {
  const __m128i p04l = _mm_unpacklo_epi16(v[0], v[4]), p04h = _mm_unpackhi_epi16(v[0], v[4]);
  const __m128i p26l = _mm_unpacklo_epi16(v[2], v[6]), p26h = _mm_unpackhi_epi16(v[2], v[6]);
  const __m128i p13l = _mm_unpacklo_epi16(v[1], v[3]), p13h = _mm_unpackhi_epi16(v[1], v[3]);
  const __m128i p57l = _mm_unpacklo_epi16(v[5], v[7]), p57h = _mm_unpackhi_epi16(v[5], v[7]);
  const __m128i rnd = _mm_set1_epi32(1 << (Shift - 1));
  // Every input is in the pairs above, so the outputs may overwrite v.
#pragma GCC unroll 4
  for (int y = 0; y < 4; ++y) {
    const __m128i c04 = loadPair(k.p[y][0]), c26 = loadPair(k.p[y][1]);
    const __m128i c13 = loadPair(k.p[y][2]), c57 = loadPair(k.p[y][3]);
    __m128i el = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(p04l, c04), _mm_madd_epi16(p26l, c26)), rnd);
    __m128i eh = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(p04h, c04), _mm_madd_epi16(p26h, c26)), rnd);
    __m128i ol = _mm_add_epi32(_mm_madd_epi16(p13l, c13), _mm_madd_epi16(p57l, c57));
    __m128i oh = _mm_add_epi32(_mm_madd_epi16(p13h, c13), _mm_madd_epi16(p57h, c57));
    v[y] = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(el, ol), Shift), _mm_srai_epi32(_mm_add_epi32(eh, oh), Shift));
    v[7 - y] =
        _mm_packs_epi32(_mm_srai_epi32(_mm_sub_epi32(el, ol), Shift), _mm_srai_epi32(_mm_sub_epi32(eh, oh), Shift));
  }
}

// inversePass for blocks whose inputs 4..7 are zero; with Half, lanes 4..7
// are zero too and give zero (the rounding term alone shifts out).
template <int Shift, bool Half>
inline void inversePassLow(__m128i* v, const LowPairTable& k) {
  const __m128i p02l = _mm_unpacklo_epi16(v[0], v[2]), p02h = _mm_unpackhi_epi16(v[0], v[2]);
  const __m128i p13l = _mm_unpacklo_epi16(v[1], v[3]), p13h = _mm_unpackhi_epi16(v[1], v[3]);
  const __m128i rnd = _mm_set1_epi32(1 << (Shift - 1));
#pragma GCC unroll 4
  for (int y = 0; y < 4; ++y) {
    const __m128i c02 = loadPair(k.p[y][0]), c13 = loadPair(k.p[y][1]);
    const __m128i el = _mm_add_epi32(_mm_madd_epi16(p02l, c02), rnd);
    const __m128i ol = _mm_madd_epi16(p13l, c13);
    if (Half) {
      const __m128i zero = _mm_setzero_si128();
      v[y] = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(el, ol), Shift), zero);
      v[7 - y] = _mm_packs_epi32(_mm_srai_epi32(_mm_sub_epi32(el, ol), Shift), zero);
    } else {
      const __m128i eh = _mm_add_epi32(_mm_madd_epi16(p02h, c02), rnd);
      const __m128i oh = _mm_madd_epi16(p13h, c13);
      v[y] =
          _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(el, ol), Shift), _mm_srai_epi32(_mm_add_epi32(eh, oh), Shift));
      v[7 - y] =
          _mm_packs_epi32(_mm_srai_epi32(_mm_sub_epi32(el, ol), Shift), _mm_srai_epi32(_mm_sub_epi32(eh, oh), Shift));
    }
  }
}

// inversePass for blocks whose lanes 4..7 are zero (any inputs).
template <int Shift>
inline void inversePassHalf(__m128i* v, const PairTable& k) {
  const __m128i p04 = _mm_unpacklo_epi16(v[0], v[4]), p26 = _mm_unpacklo_epi16(v[2], v[6]);
  const __m128i p13 = _mm_unpacklo_epi16(v[1], v[3]), p57 = _mm_unpacklo_epi16(v[5], v[7]);
  const __m128i rnd = _mm_set1_epi32(1 << (Shift - 1));
  const __m128i zero = _mm_setzero_si128();
#pragma GCC unroll 4
  for (int y = 0; y < 4; ++y) {
    const __m128i e = _mm_add_epi32(
        _mm_add_epi32(_mm_madd_epi16(p04, loadPair(k.p[y][0])), _mm_madd_epi16(p26, loadPair(k.p[y][1]))), rnd);
    const __m128i o = _mm_add_epi32(_mm_madd_epi16(p13, loadPair(k.p[y][2])), _mm_madd_epi16(p57, loadPair(k.p[y][3])));
    v[y] = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(e, o), Shift), zero);
    v[7 - y] = _mm_packs_epi32(_mm_srai_epi32(_mm_sub_epi32(e, o), Shift), zero);
  }
}

template <int Shift>
inline void forwardPass(__m128i* v, const ForwardPairTable& k) {
  const __m128i s0 = _mm_add_epi16(v[0], v[7]), d0 = _mm_sub_epi16(v[0], v[7]);
  const __m128i s1 = _mm_add_epi16(v[1], v[6]), d1 = _mm_sub_epi16(v[1], v[6]);
  const __m128i s2 = _mm_add_epi16(v[2], v[5]), d2 = _mm_sub_epi16(v[2], v[5]);
  const __m128i s3 = _mm_add_epi16(v[3], v[4]), d3 = _mm_sub_epi16(v[3], v[4]);
  const __m128i pe[4] = {_mm_unpacklo_epi16(s0, s1), _mm_unpackhi_epi16(s0, s1), _mm_unpacklo_epi16(s2, s3),
                         _mm_unpackhi_epi16(s2, s3)};
  const __m128i po[4] = {_mm_unpacklo_epi16(d0, d1), _mm_unpackhi_epi16(d0, d1), _mm_unpacklo_epi16(d2, d3),
                         _mm_unpackhi_epi16(d2, d3)};
  const __m128i rnd = _mm_set1_epi32(1 << (Shift - 1));
#pragma GCC unroll 8
  for (int u = 0; u < 8; ++u) {
    const __m128i* p = (u & 1) ? po : pe;
    const __m128i c01 = loadPair(k.p[u][0]), c23 = loadPair(k.p[u][1]);
    __m128i lo = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(p[0], c01), _mm_madd_epi16(p[2], c23)), rnd);
    __m128i hi = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(p[1], c01), _mm_madd_epi16(p[3], c23)), rnd);
    v[u] = _mm_packs_epi32(_mm_srai_epi32(lo, Shift), _mm_srai_epi32(hi, Shift));
  }
}

inline void loadBlock(const short* src, __m128i* v) {
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8 * i));
}

inline void storeBlock(const __m128i* v, short* dst) {
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8 * i), v[i]);
}

inline bool allZero(__m128i x) { return _mm_movemask_epi8(_mm_cmpeq_epi16(x, _mm_setzero_si128())) == 0xFFFF; }

// Loads a block with its coefficients saturated to [-2048, 2047].
inline void loadCoefficients(const short* coef, __m128i* v) {
  loadBlock(coef, v);
  const __m128i cmin = _mm_set1_epi16(kCoefMin), cmax = _mm_set1_epi16(kCoefMax);
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) v[i] = _mm_min_epi16(_mm_max_epi16(v[i], cmin), cmax);
}

// The inverse transform of saturated coefficients in v, in place; results
// saturated to int16.  Coefficients that are zero add nothing to any sum, so
// blocks whose last rows or last columns are all zero (most blocks of a
// decoded picture) leave those products out and give the same results; a
// block with only its DC term gives one flat value.
__attribute__((always_inline)) inline void inverseRows(__m128i* v) {
  const __m128i high = _mm_or_si128(_mm_or_si128(v[4], v[5]), _mm_or_si128(v[6], v[7]));
  const __m128i all = _mm_or_si128(_mm_or_si128(_mm_or_si128(v[0], v[1]), _mm_or_si128(v[2], v[3])), high);
  const bool rowsLow = allZero(high);
  if (rowsLow && allZero(_mm_or_si128(_mm_and_si128(v[0], _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0)),
                                      _mm_or_si128(_mm_or_si128(v[1], v[2]), v[3])))) {
    const int dc = static_cast<short>(_mm_extract_epi16(v[0], 0));
    const int r = saturate16((kC16.k[0][0] * dc + (1 << (kInvShift1 - 1))) >> kInvShift1);
    const __m128i flat = _mm_set1_epi16(static_cast<short>((kC14.k[0][0] * r + (1 << (kInvShift2 - 1))) >> kInvShift2));
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) v[i] = flat;
    return;
  }
  // Columns 4..7 zero: the first pass gives zero in lanes 4..7, which the
  // transpose makes the second pass's zero inputs 4..7.
  const bool colsLow = allZero(_mm_unpackhi_epi64(all, all));
  if (rowsLow && colsLow)
    inversePassLow<kInvShift1, true>(v, kInvLowPairs1);
  else if (rowsLow)
    inversePassLow<kInvShift1, false>(v, kInvLowPairs1);
  else if (colsLow)
    inversePassHalf<kInvShift1>(v, kInvPairs1);
  else
    inversePass<kInvShift1>(v, kInvPairs1);
  transpose8x8(v);
  if (colsLow)
    inversePassLow<kInvShift2, false>(v, kInvLowPairs2);
  else
    inversePass<kInvShift2>(v, kInvPairs2);
  transpose8x8(v);
}

// Inverse transform clamped to [lo, hi].
inline void inverseSse2(const short* coef, short* out, short lo, short hi) {
  __m128i v[8];
  loadCoefficients(coef, v);
  inverseRows(v);
  const __m128i omin = _mm_set1_epi16(lo), omax = _mm_set1_epi16(hi);
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) v[i] = _mm_min_epi16(_mm_max_epi16(v[i], omin), omax);
  storeBlock(v, out);
}

// The transform of coef added to (Add) or put in place of the samples at
// dst, clamped to 0..255; coef is cleared.
template <bool Add>
inline void inverseToSamplesSse2(short* coef, std::uint8_t* dst, int stride) {
  __m128i v[8];
  loadCoefficients(coef, v);
  // Eight plain stores: as a loop the compiler makes them a string store,
  // which costs more than the whole transform at this size.
  const __m128i zero = _mm_setzero_si128();
  __m128i* c = reinterpret_cast<__m128i*>(coef);
  _mm_storeu_si128(c, zero);
  _mm_storeu_si128(c + 1, zero);
  _mm_storeu_si128(c + 2, zero);
  _mm_storeu_si128(c + 3, zero);
  _mm_storeu_si128(c + 4, zero);
  _mm_storeu_si128(c + 5, zero);
  _mm_storeu_si128(c + 6, zero);
  _mm_storeu_si128(c + 7, zero);
  inverseRows(v);
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    __m128i* row = reinterpret_cast<__m128i*>(dst + static_cast<std::ptrdiff_t>(j) * stride);
    __m128i s = v[j];
    if (Add) s = _mm_adds_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(row), zero), s);
    _mm_storel_epi64(row, _mm_packus_epi16(s, s));
  }
}

// Forward transform of a block in the fixed-point range; false (and nothing
// written) for any other block.  Its results always fit in int16.
inline bool forwardSse2(const short* in, short* out) {
  __m128i v[8];
  loadBlock(in, v);
  __m128i mn = v[0], mx = v[0];
  for (int i = 1; i < 8; ++i) {
    mn = _mm_min_epi16(mn, v[i]);
    mx = _mm_max_epi16(mx, v[i]);
  }
  const __m128i bad =
      _mm_or_si128(_mm_cmplt_epi16(mn, _mm_set1_epi16(kFwdFastMin)), _mm_cmpgt_epi16(mx, _mm_set1_epi16(kFwdFastMax)));
  if (_mm_movemask_epi8(bad) != 0) return false;
  forwardPass<kFwdShift1>(v, kFwdPairs1);
  transpose8x8(v);
  forwardPass<kFwdShift2>(v, kFwdPairs2);
  transpose8x8(v);
  storeBlock(v, out);
  return true;
}

inline __m128 rowHalfToFloat(const short* p) {
  __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16));
}

// One unnormalised float pass over x[0..7] (each four lanes), in the same
// order of operations as forwardDctFloatPlain.
inline void floatPass(__m128* x, const FloatTables& t) {
  __m128 s[4], d[4];
  for (int r = 0; r < 4; ++r) {
    s[r] = _mm_add_ps(x[r], x[7 - r]);
    d[r] = _mm_sub_ps(x[r], x[7 - r]);
  }
  for (int u = 0; u < 8; ++u) {
    const __m128* p = (u & 1) ? d : s;
    __m128 acc = _mm_mul_ps(_mm_set1_ps(t.w[u][0]), p[0]);
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(t.w[u][1]), p[1]));
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(t.w[u][2]), p[2]));
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(t.w[u][3]), p[3]));
    x[u] = acc;
  }
}

// m[row][half] -> transposed.
inline void transposeFloat8x8(__m128 (*m)[2]) {
  __m128 q[2][2][4];
  for (int rb = 0; rb < 2; ++rb)
    for (int h = 0; h < 2; ++h) {
      __m128 a = m[4 * rb][h], b = m[4 * rb + 1][h], c = m[4 * rb + 2][h], d = m[4 * rb + 3][h];
      _MM_TRANSPOSE4_PS(a, b, c, d);
      q[h][rb][0] = a;
      q[h][rb][1] = b;
      q[h][rb][2] = c;
      q[h][rb][3] = d;
    }
  for (int rb = 0; rb < 2; ++rb)
    for (int h = 0; h < 2; ++h)
      for (int i = 0; i < 4; ++i) m[4 * rb + i][h] = q[rb][h][i];
}

void forwardFloatSse(const short* in, short* out) {
  const FloatTables& t = floatTables();
  __m128 m[8][2];
  for (int r = 0; r < 8; ++r)
    for (int h = 0; h < 2; ++h) m[r][h] = rowHalfToFloat(in + 8 * r + 4 * h);
  for (int h = 0; h < 2; ++h) {
    __m128 col[8];
    for (int r = 0; r < 8; ++r) col[r] = m[r][h];
    floatPass(col, t);
    for (int r = 0; r < 8; ++r) m[r][h] = col[r];
  }
  transposeFloat8x8(m);
  for (int h = 0; h < 2; ++h) {
    __m128 col[8];
    for (int r = 0; r < 8; ++r) col[r] = m[r][h];
    floatPass(col, t);
    for (int r = 0; r < 8; ++r) m[r][h] = col[r];
  }
  transposeFloat8x8(m);
  const __m128 half = _mm_set1_ps(0.5f);
  for (int u = 0; u < 8; ++u) {
    __m128i res[2];
    for (int h = 0; h < 2; ++h) {
      __m128 y = _mm_mul_ps(m[u][h], _mm_load_ps(&t.scale[u][4 * h]));
      __m128 f = _mm_sub_ps(y, half);
      __m128i tr = _mm_cvttps_epi32(f);
      __m128 up = _mm_cmplt_ps(_mm_cvtepi32_ps(tr), f);
      res[h] = _mm_sub_epi32(tr, _mm_castps_si128(up));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * u), _mm_packs_epi32(res[0], res[1]));
  }
}

#endif  // CORVANE_DCT_SSE2

#if CORVANE_DCT_SSE2 && CORVANE_HAVE_CPUID
#include <immintrin.h>
#define CORVANE_DCT_AVX2 1
#define CORVANE_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// Two blocks at once, one in each 128-bit lane: the same unpacks, products
// and sums as the SSE2 forms, which AVX2 does lane by lane.
CORVANE_AVX2_INLINE void transposePair(__m256i* r) {
  __m256i a[8], b[8];
  for (int i = 0; i < 4; ++i) {
    a[2 * i] = _mm256_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
    a[2 * i + 1] = _mm256_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
  }
  b[0] = _mm256_unpacklo_epi32(a[0], a[2]);
  b[1] = _mm256_unpackhi_epi32(a[0], a[2]);
  b[2] = _mm256_unpacklo_epi32(a[1], a[3]);
  b[3] = _mm256_unpackhi_epi32(a[1], a[3]);
  b[4] = _mm256_unpacklo_epi32(a[4], a[6]);
  b[5] = _mm256_unpackhi_epi32(a[4], a[6]);
  b[6] = _mm256_unpacklo_epi32(a[5], a[7]);
  b[7] = _mm256_unpackhi_epi32(a[5], a[7]);
  r[0] = _mm256_unpacklo_epi64(b[0], b[4]);
  r[1] = _mm256_unpackhi_epi64(b[0], b[4]);
  r[2] = _mm256_unpacklo_epi64(b[1], b[5]);
  r[3] = _mm256_unpackhi_epi64(b[1], b[5]);
  r[4] = _mm256_unpacklo_epi64(b[2], b[6]);
  r[5] = _mm256_unpackhi_epi64(b[2], b[6]);
  r[6] = _mm256_unpacklo_epi64(b[3], b[7]);
  r[7] = _mm256_unpackhi_epi64(b[3], b[7]);
}

template <int Shift>
CORVANE_AVX2_INLINE void forwardPassPair(__m256i* v, const ForwardPairTable& k) {
  const __m256i s0 = _mm256_add_epi16(v[0], v[7]), d0 = _mm256_sub_epi16(v[0], v[7]);
  const __m256i s1 = _mm256_add_epi16(v[1], v[6]), d1 = _mm256_sub_epi16(v[1], v[6]);
  const __m256i s2 = _mm256_add_epi16(v[2], v[5]), d2 = _mm256_sub_epi16(v[2], v[5]);
  const __m256i s3 = _mm256_add_epi16(v[3], v[4]), d3 = _mm256_sub_epi16(v[3], v[4]);
  const __m256i pe[4] = {_mm256_unpacklo_epi16(s0, s1), _mm256_unpackhi_epi16(s0, s1), _mm256_unpacklo_epi16(s2, s3),
                         _mm256_unpackhi_epi16(s2, s3)};
  const __m256i po[4] = {_mm256_unpacklo_epi16(d0, d1), _mm256_unpackhi_epi16(d0, d1), _mm256_unpacklo_epi16(d2, d3),
                         _mm256_unpackhi_epi16(d2, d3)};
  const __m256i rnd = _mm256_set1_epi32(1 << (Shift - 1));
#pragma GCC unroll 8
  for (int u = 0; u < 8; ++u) {
    const __m256i* p = (u & 1) ? po : pe;
    const __m256i c01 = _mm256_broadcastsi128_si256(loadPair(k.p[u][0]));
    const __m256i c23 = _mm256_broadcastsi128_si256(loadPair(k.p[u][1]));
    const __m256i lo =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(p[0], c01), _mm256_madd_epi16(p[2], c23)), rnd);
    const __m256i hi =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(p[1], c01), _mm256_madd_epi16(p[3], c23)), rnd);
    v[u] = _mm256_packs_epi32(_mm256_srai_epi32(lo, Shift), _mm256_srai_epi32(hi, Shift));
  }
}

// Blocks a and b into oa and ob (either may be its input) when both are
// in the fixed-point range; false, and nothing written, otherwise.
__attribute__((target("avx2"))) bool forwardPairAvx2(const short* a, const short* b, short* oa, short* ob) {
  __m256i v[8];
  for (int i = 0; i < 8; ++i)
    v[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8 * i))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 * i)), 1);
  __m256i mn = v[0], mx = v[0];
  for (int i = 1; i < 8; ++i) {
    mn = _mm256_min_epi16(mn, v[i]);
    mx = _mm256_max_epi16(mx, v[i]);
  }
  const __m256i bad = _mm256_or_si256(_mm256_cmpgt_epi16(_mm256_set1_epi16(kFwdFastMin), mn),
                                      _mm256_cmpgt_epi16(mx, _mm256_set1_epi16(kFwdFastMax)));
  if (!_mm256_testz_si256(bad, bad)) return false;
  forwardPassPair<kFwdShift1>(v, kFwdPairs1);
  transposePair(v);
  forwardPassPair<kFwdShift2>(v, kFwdPairs2);
  transposePair(v);
  for (int i = 0; i < 8; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(oa + 8 * i), _mm256_castsi256_si128(v[i]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ob + 8 * i), _mm256_extracti128_si256(v[i], 1));
  }
  return true;
}

#endif  // CORVANE_DCT_AVX2

inline void inverseClamped(const short* coef, short* out, int lo, int hi) {
#if CORVANE_DCT_SSE2
  if (vy::cpuHas(vy::CpuLevel::Sse2)) return inverseSse2(coef, out, static_cast<short>(lo), static_cast<short>(hi));
#endif
  int v[64];
  corvane::inverseDctPlain(coef, v);
  for (int i = 0; i < 64; ++i) out[i] = static_cast<short>(std::clamp(v[i], lo, hi));
}

// Forward transform, saturating (true) or keeping the low 16 bits (false).
inline void forwardNarrowed(const short* in, short* out, bool saturate) {
#if CORVANE_DCT_SSE2
  if (vy::cpuHas(vy::CpuLevel::Sse2) && forwardSse2(in, out)) return;
#endif
  int v[64];
  corvane::forwardDctPlain(in, v);
  for (int i = 0; i < 64; ++i) out[i] = saturate ? saturate16(v[i]) : low16(v[i]);
}

}  // namespace

namespace corvane {

void forwardDctPlain(const short* in, int* out) {
  if (inFastForwardRange(in))
    forwardDctFixedPlain(in, out);
  else
    forwardDctDouble(in, out);
}

void inverseDctPlain(const short* coef, int* out) {
  int x[64];
  for (int i = 0; i < 64; ++i) x[i] = std::clamp<int>(coef[i], kCoefMin, kCoefMax);
  int r[64];
  for (int v = 0; v < 8; ++v)
    for (int y = 0; y < 8; ++y) {
      int s = 0;
      for (int u = 0; u < 8; ++u) s += kC16.k[u][y] * x[u * 8 + v];
      r[y * 8 + v] = saturate16((s + (1 << (kInvShift1 - 1))) >> kInvShift1);
    }
  for (int y = 0; y < 8; ++y)
    for (int xx = 0; xx < 8; ++xx) {
      int s = 0;
      for (int v = 0; v < 8; ++v) s += kC14.k[v][xx] * r[y * 8 + v];
      out[y * 8 + xx] = (s + (1 << (kInvShift2 - 1))) >> kInvShift2;
    }
}

void inverseDctAddPlain(short* coef, std::uint8_t* dst, int stride) {
  int v[64];
  inverseDctPlain(coef, v);
  std::fill(coef, coef + 64, static_cast<short>(0));
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 8; ++i) {
      std::uint8_t& s = dst[static_cast<std::ptrdiff_t>(j) * stride + i];
      s = static_cast<std::uint8_t>(std::clamp(s + v[8 * j + i], 0, 255));
    }
}

void inverseDctPutPlain(short* coef, std::uint8_t* dst, int stride) {
  int v[64];
  inverseDctPlain(coef, v);
  std::fill(coef, coef + 64, static_cast<short>(0));
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 8; ++i)
      dst[static_cast<std::ptrdiff_t>(j) * stride + i] = static_cast<std::uint8_t>(std::clamp(v[8 * j + i], 0, 255));
}

void inverseDctAdd(short* coef, std::uint8_t* dst, int stride) {
#if CORVANE_DCT_SSE2
  if (vy::cpuHas(vy::CpuLevel::Sse2)) return inverseToSamplesSse2<true>(coef, dst, stride);
#endif
  inverseDctAddPlain(coef, dst, stride);
}

void inverseDctPut(short* coef, std::uint8_t* dst, int stride) {
#if CORVANE_DCT_SSE2
  if (vy::cpuHas(vy::CpuLevel::Sse2)) return inverseToSamplesSse2<false>(coef, dst, stride);
#endif
  inverseDctPutPlain(coef, dst, stride);
}

void forwardDctFloatPlain(const short* in, short* out) {
  const FloatTables& t = floatTables();
  float m[64];
  for (int i = 0; i < 64; ++i) m[i] = static_cast<float>(in[i]);
  // Columns, then rows, with one 8-point pass written once for both.
  auto pass = [&t](float* x, int stride) {
    float s[4], d[4], y[8];
    for (int r = 0; r < 4; ++r) {
      s[r] = x[r * stride] + x[(7 - r) * stride];
      d[r] = x[r * stride] - x[(7 - r) * stride];
    }
    for (int u = 0; u < 8; ++u) {
      const float* p = (u & 1) ? d : s;
      float acc = t.w[u][0] * p[0];
      acc = acc + t.w[u][1] * p[1];
      acc = acc + t.w[u][2] * p[2];
      acc = acc + t.w[u][3] * p[3];
      y[u] = acc;
    }
    for (int u = 0; u < 8; ++u) x[u * stride] = y[u];
  };
  for (int c = 0; c < 8; ++c) pass(m + c, 8);
  for (int r = 0; r < 8; ++r) pass(m + 8 * r, 1);
  for (int u = 0; u < 8; ++u)
    for (int v = 0; v < 8; ++v) out[u * 8 + v] = saturate16(roundHalfDown(m[u * 8 + v] * t.scale[u][v]));
}

int cpuFeaturesFromId(unsigned maxLeaf, unsigned features) {
  if (maxLeaf == 0) return 0;
  return static_cast<int>(((features >> 23) & 1u) | (((features >> 25) & 1u) << 1));
}

}  // namespace corvane

void Dct(short* in, short* out) { forwardNarrowed(in, out, false); }

void DctM4(short* in, short* out) { forwardNarrowed(in, out, true); }

void Dct_MMX(short* src, short* dst) {
  // Apart or the same block, the transform reads all of src before it
  // writes dst; only blocks that partly overlap are copied first.
  const auto s = reinterpret_cast<std::uintptr_t>(src), d = reinterpret_cast<std::uintptr_t>(dst);
  if (s + 64 * sizeof(short) <= d || d + 64 * sizeof(short) <= s || s == d) {
    forwardNarrowed(src, dst, true);
    return;
  }
  std::memmove(dst, src, 64 * sizeof(short));
  forwardNarrowed(dst, dst, true);
}

namespace corvane {

void forwardDctBlocksPlain(short* in, short* out, int count) {
  for (int k = 0; k < count; ++k) forwardNarrowed(in + 64 * k, out + 64 * k, true);
}

bool forwardDctBlocksWide() {
#if CORVANE_DCT_AVX2
  return vy::cpuHas(vy::CpuLevel::Avx2);
#else
  return false;
#endif
}

}  // namespace corvane

void DctM4Blocks(short* in, short* out, int count) {
#if CORVANE_DCT_AVX2
  if (corvane::forwardDctBlocksWide()) {
    int k = 0;
    for (; k + 1 < count; k += 2) {
      short* a = in + 64 * k;
      short* oa = out + 64 * k;
      if (!forwardPairAvx2(a, a + 64, oa, oa + 64)) corvane::forwardDctBlocksPlain(a, oa, 2);
    }
    if (k < count) corvane::forwardDctBlocksPlain(in + 64 * k, out + 64 * k, 1);
    return;
  }
#endif
  corvane::forwardDctBlocksPlain(in, out, count);
}

void Dct_SIMD(short* in, short* out) {
#if CORVANE_DCT_SSE2
  if (vy::cpuHas(vy::CpuLevel::Sse2)) return forwardFloatSse(in, out);
#endif
  corvane::forwardDctFloatPlain(in, out);
}

void IDct(short* coef, short* out, int) { inverseClamped(coef, out, 0, 255); }

void IDctM4(short* coef, short* out, int) { inverseClamped(coef, out, -256, 255); }

void IDct_MMX(short* coef, short* out, int) { inverseClamped(coef, out, 0, 255); }

void IDct_SIMD(short* coef, short* out) { inverseClamped(coef, out, -256, 255); }

int GetCpuID() {
  const vy::CpuIdentity id = vy::cpuIdentity();
  return corvane::cpuFeaturesFromId(id.maxLeaf, id.features);
}

int IsValidMMX() { return GetCpuID() & 1; }

int IsValidSIMD() { return (GetCpuID() >> 1) & 1; }

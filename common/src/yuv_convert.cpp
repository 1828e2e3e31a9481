// Planar YUV to bottom-up RGB and to packed UYVY.
//
// Per pixel (16-bit arithmetic): Ys, Ub, Vr from the conversion tables;
// B = Ys + Ub, R = Ys + Vr; G = ((Ys - ((7471 B + 19595 R) >> 16)) x 109) >> 6;
// each clamped to 0..255, then B and R raised by one and G lowered by one
// (saturating).  The SSE2 and AVX2 forms compute the table values
// arithmetically (exact multiply-and-shift forms of the three tables, checked
// for all 256 inputs), regroup the green term exactly, and give the same
// bytes as the plain form.
//
// Pictures of odd width or height: the last column or row has no chroma
// sample of its own and uses the last chroma column or row.  All work values
// are per call, so conversions may run on several threads at once.
#include "corvane/yuv_convert.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "platform/cpu.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define CORVANE_YUV_SSE2 1
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define CORVANE_YUV_AVX2 1
#endif
#endif

#if defined(__GNUC__)
#define CORVANE_INLINE inline __attribute__((always_inline))
#else
#define CORVANE_INLINE inline
#endif

namespace {

constexpr int floorDiv(int a, int b) {
  int q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct Tables {
  short luma[256];  // floor(1.1636 (y - 16))
  short blue[256];  // floor(2.0173 (u - 128))
  short red[256];   // floor(1.5958 (v - 128))
};

constexpr Tables makeTables() {
  Tables t{};
  for (int i = 0; i < 256; ++i) {
    t.luma[i] = static_cast<short>(floorDiv(11636 * (i - 16), 10000));
    t.blue[i] = static_cast<short>(floorDiv(20173 * (i - 128), 10000));
    t.red[i] = static_cast<short>(floorDiv(15958 * (i - 128), 10000));
  }
  return t;
}

constexpr Tables kTables = makeTables();

// The arithmetic forms the SSE2 code uses, checked here for every input.
constexpr bool tablesMatchArithmetic() {
  for (int i = 0; i < 256; ++i) {
    if (kTables.luma[i] != (((i - 16) * 19064) >> 14)) return false;
    if (kTables.blue[i] != (((i - 128) * 16526) >> 13)) return false;
    if (kTables.red[i] != (((i - 128) * 26145) >> 14)) return false;
  }
  return true;
}
static_assert(tablesMatchArithmetic(), "table arithmetic");

constexpr int kBlueWeight = 7471;  // 0.114 x 2^16
constexpr int kRedWeight = 19595;  // 0.299 x 2^16
constexpr int kGreenFactor = 109;  // 1.703 x 2^6

inline int sat16(int v) { return std::clamp(v, -32768, 32767); }

// Sixteen copies of a 16-bit constant in memory: vector constants are loaded
// (or folded into the instructions) rather than rebuilt in every loop pass.
template <short V>
struct Splat {
  alignas(32) static constexpr short v[16] = {V, V, V, V, V, V, V, V, V, V, V, V, V, V, V, V};
};
#define K128(V) _mm_load_si128(reinterpret_cast<const __m128i*>(Splat<static_cast<short>(V)>::v))
#define K256(V) _mm256_load_si256(reinterpret_cast<const __m256i*>(Splat<static_cast<short>(V)>::v))

struct Rgb {
  std::uint8_t b, g, r;
};

inline Rgb convertPixel(int ys, int ub, int vr) {
  int b = sat16(ys + ub);
  int r = sat16(ys + vr);
  int t = (kBlueWeight * b + kRedWeight * r) >> 16;
  int d = sat16(ys - t);
  int g = static_cast<short>(static_cast<std::uint16_t>(d * kGreenFactor)) >> 6;
  b = std::min(std::clamp(b, 0, 255) + 1, 255);
  r = std::min(std::clamp(r, 0, 255) + 1, 255);
  g = std::max(std::clamp(g, 0, 255) - 1, 0);
  return {static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(r)};
}

inline void storePixel(uchar* p, Rgb c, int bpp) {
  if (bpp == 32) {
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
    p[3] = 0;
  } else if (bpp == 24) {
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
  } else {
    unsigned w = ((c.r & 0xF8u) << 8) | ((c.g & 0xFCu) << 3) | (c.b >> 3);
    p[0] = static_cast<uchar>(w & 0xFF);
    p[1] = static_cast<uchar>(w >> 8);
  }
}

// Pixels [x0, width) of one row; chroma column x/2, the last one for an odd
// last column.
void convertRowPlain(const uchar* y, const uchar* u, const uchar* v, uchar* out, int x0, int width, int chromaWidth,
                     int bpp) {
  const int bytes = bpp / 8;
  for (int x = x0; x < width; ++x) {
    int c = std::min(x / 2, chromaWidth - 1);
    storePixel(out + x * bytes, convertPixel(kTables.luma[y[x]], kTables.blue[u[c]], kTables.red[v[c]]), bpp);
  }
}

#if CORVANE_YUV_SSE2

// The SSE2 form works on sixteen pixels of a row at a time, the eight even
// pixels in one register and the eight odd ones in another, so that lane k of
// both meets chroma sample k.  With B = Ys + Ub and R = Ys + Vr,
//   (7471 B + 19595 R) >> 16 = (27066 Ys + Cc) >> 16,  Cc = 7471 Ub + 19595 Vr,
// and Cc (per chroma sample) is kept as its high half and its low half, so
// the per-pixel sum needs only a 16-bit multiply and a carry.

// Unsigned a + b > 0xFFFF, as 0 or -1 per lane, given bx = b ^ 0x7FFF.
CORVANE_INLINE __m128i carryMask(__m128i a, __m128i bx) {
  return _mm_cmpgt_epi16(_mm_xor_si128(a, K128(static_cast<short>(0x8000))), bx);
}

struct ChromaTerms {
  __m128i ub1, vr1;  // Ub + 1, Vr + 1 (the +1 of blue and red folded in)
  __m128i cHigh;     // Cc >> 16
  __m128i cLowX;     // (Cc & 0xFFFF) ^ 0x7FFF
};

CORVANE_INLINE ChromaTerms chromaTerms(const uchar* u, const uchar* v) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i c128 = K128(128);
  const __m128i one = K128(1);
  const __m128i x7fff = K128(0x7FFF);
  __m128i uu = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u)), zero), c128);
  __m128i vv = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)), zero), c128);
  // ((u - 128) x 16526) >> 13 and ((v - 128) x 26145) >> 14 as high halves.
  __m128i ub = _mm_mulhi_epi16(_mm_slli_epi16(uu, 3), K128(16526));
  __m128i vr = _mm_mulhi_epi16(_mm_slli_epi16(vv, 2), K128(26145));
  const __m128i kb = K128(kBlueWeight), kr = K128(kRedWeight);
  __m128i lb = _mm_mullo_epi16(ub, kb), lr = _mm_mullo_epi16(vr, kr);
  __m128i hb = _mm_mulhi_epi16(ub, kb), hr = _mm_mulhi_epi16(vr, kr);
  ChromaTerms c;
  c.cHigh = _mm_sub_epi16(_mm_add_epi16(hb, hr), carryMask(lb, _mm_xor_si128(lr, x7fff)));
  c.cLowX = _mm_xor_si128(_mm_add_epi16(lb, lr), x7fff);
  c.ub1 = _mm_add_epi16(ub, one);
  c.vr1 = _mm_add_epi16(vr, one);
  return c;
}

// Final B, G, R (0..255, adjusted) of eight pixels from their 16-bit luma.
CORVANE_INLINE void pixelsEight(__m128i y16, const ChromaTerms& c, __m128i& b, __m128i& g, __m128i& r) {
  const __m128i ys = _mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(y16, K128(16)), 2), K128(19064));
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = K128(1), max255 = K128(255), max254 = K128(254);
  const __m128i k = K128(27066);
  __m128i hi = _mm_mulhi_epi16(ys, k), lo = _mm_mullo_epi16(ys, k);
  __m128i t = _mm_sub_epi16(_mm_add_epi16(hi, c.cHigh), carryMask(lo, c.cLowX));
  __m128i gm = _mm_mullo_epi16(_mm_subs_epi16(ys, t), K128(kGreenFactor));
  // min(clamp(B) + 1, 255) = clamp(B + 1, 1, 255); max(clamp(G) - 1, 0) = clamp(G - 1, 0, 254).
  g = _mm_min_epi16(_mm_max_epi16(_mm_srai_epi16(_mm_sub_epi16(gm, K128(64)), 6), zero), max254);
  b = _mm_min_epi16(_mm_max_epi16(_mm_adds_epi16(ys, c.ub1), one), max255);
  r = _mm_min_epi16(_mm_max_epi16(_mm_adds_epi16(ys, c.vr1), one), max255);
}

template <int Bpp>
CORVANE_INLINE void storeSixteen(uchar* p, __m128i be, __m128i ge, __m128i re, __m128i bo, __m128i go, __m128i ro) {
  if constexpr (Bpp == 32) {
    // Per lane: B | G << 8 and R (alpha 0), then dwords in pixel order.
    __m128i bge = _mm_or_si128(be, _mm_slli_epi16(ge, 8)), bgo = _mm_or_si128(bo, _mm_slli_epi16(go, 8));
    __m128i e0 = _mm_unpacklo_epi16(bge, re), e1 = _mm_unpackhi_epi16(bge, re);
    __m128i o0 = _mm_unpacklo_epi16(bgo, ro), o1 = _mm_unpackhi_epi16(bgo, ro);
    __m128i* d = reinterpret_cast<__m128i*>(p);
    _mm_storeu_si128(d + 0, _mm_unpacklo_epi32(e0, o0));
    _mm_storeu_si128(d + 1, _mm_unpackhi_epi32(e0, o0));
    _mm_storeu_si128(d + 2, _mm_unpacklo_epi32(e1, o1));
    _mm_storeu_si128(d + 3, _mm_unpackhi_epi32(e1, o1));
  } else if constexpr (Bpp == 16) {
    const __m128i m5 = K128(0xF8), m6 = K128(0xFC);
    auto word = [&](__m128i b, __m128i g, __m128i r) {
      return _mm_or_si128(
          _mm_or_si128(_mm_slli_epi16(_mm_and_si128(r, m5), 8), _mm_slli_epi16(_mm_and_si128(g, m6), 3)),
          _mm_srli_epi16(b, 3));
    };
    __m128i we = word(be, ge, re), wo = word(bo, go, ro);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi16(we, wo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), _mm_unpackhi_epi16(we, wo));
  } else {
    alignas(16) uchar b[16], g[16], r[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(b), _mm_or_si128(be, _mm_slli_epi16(bo, 8)));
    _mm_store_si128(reinterpret_cast<__m128i*>(g), _mm_or_si128(ge, _mm_slli_epi16(go, 8)));
    _mm_store_si128(reinterpret_cast<__m128i*>(r), _mm_or_si128(re, _mm_slli_epi16(ro, 8)));
    for (int i = 0; i < 16; ++i) {
      p[3 * i] = b[i];
      p[3 * i + 1] = g[i];
      p[3 * i + 2] = r[i];
    }
  }
}

template <int Bpp>
CORVANE_INLINE void convertSixteen(const uchar* y, const ChromaTerms& c, uchar* out) {
  const __m128i yy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
  __m128i be, ge, re, bo, go, ro;
  pixelsEight(_mm_and_si128(yy, K128(0xFF)), c, be, ge, re);
  pixelsEight(_mm_srli_epi16(yy, 8), c, bo, go, ro);
  storeSixteen<Bpp>(out, be, ge, re, bo, go, ro);
}

// Whole 16-pixel steps of one or two rows (y1 may be null); returns the
// number of pixels done.
template <int Bpp>
int convertRowsSse2(const uchar* y0, const uchar* y1, const uchar* u, const uchar* v, uchar* out0, uchar* out1,
                    int width) {
  int x = 0;
  if (y1) {
    for (; x + 16 <= width; x += 16) {
      const ChromaTerms c = chromaTerms(u + x / 2, v + x / 2);
      convertSixteen<Bpp>(y0 + x, c, out0 + x * (Bpp / 8));
      convertSixteen<Bpp>(y1 + x, c, out1 + x * (Bpp / 8));
    }
  } else {
    for (; x + 16 <= width; x += 16)
      convertSixteen<Bpp>(y0 + x, chromaTerms(u + x / 2, v + x / 2), out0 + x * (Bpp / 8));
  }
  return x;
}

#endif  // CORVANE_YUV_SSE2

#if CORVANE_YUV_AVX2

// The AVX2 form, 32 pixels of a row at a time, with the arithmetic regrouped
// further (each step checked against the plain form for every y, u, v):
//  - Ys is kept as Ys' = Ys + 281 = ((4y + 902) x 19064) >> 16 (0..559), so
//    it is never negative; the 281 goes into the chroma terms, and
//    Cc' = Cc - 27066 x 281 = 7471 (Ub - 281) + 19595 (Vr - 281) since
//    7471 + 19595 = 27066.
//  - With Cc' = 65536 cH + cL (0 <= cL < 65536), the green difference is
//    Ys - t = floor((38470 Ys' + 65535 - cL) / 65536) - 281 - cH
//           = hi + 1 + nc - 281 - cH,
//    hi, lo the high and low halves of 38470 Ys' and nc = -1 when
//    lo <= cL (no carry), else 0; so G - 1 = ((hi + nc) x 109 + P) >> 6 with
//    P = (1 - 281 - cH) x 109 - 64 per chroma sample.
//  - The final ranges come from the byte packs (0..255) and one byte
//    minimum or maximum for the +1/-1 adjustment.
// Even and odd pixels sit in separate registers as in the SSE2 form.  For
// 32 bits per pixel the luma dwords are loaded in the order 0 2 4 6 | 1 3 5 7
// (and the chroma to match), so that the interleaving that makes the pixels
// leaves each 256-bit store in picture order.  The last 16 pixels of a row
// pair go through one step, a row in each lane.
#define CORVANE_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

constexpr int kLumaBias = 281;

struct ChromaTerms256 {
  __m256i ub1, vr1;  // Ub + 1 - 281, Vr + 1 - 281
  __m256i cLow;      // cL
  __m256i gAdd;      // P
};

// 32 bytes holding the 16-bit value V sixteen times.
template <short V>
struct SplatBytes {
  static constexpr std::array<char, 32> make() {
    std::array<char, 32> bytes{};
    for (int i = 0; i < 32; i += 2) {
      bytes[i] = static_cast<char>(V & 0xFF);
      bytes[i + 1] = static_cast<char>((V >> 8) & 0xFF);
    }
    return bytes;
  }
  alignas(32) static constexpr std::array<char, 32> v = make();
};

alignas(16) constexpr char kChromaOrder[16] = {0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15};
alignas(32) constexpr int kLumaOrder[8] = {0, 2, 4, 6, 1, 3, 5, 7};

// The constants, loaded once per call and hidden from the optimiser: left
// visible, they are rebuilt from immediates inside the loops once registers
// run short, which costs more than reading them back from the stack.
struct Constants256 {
  __m256i c128, bias, blueScale, redScale, blueWeight, redWeight, signBit, low15, minusGreen, greenBase, one;
  __m256i chromaOrder, lumaOrder;
  __m256i lumaAdd, lumaScale, greenSplit, green, evenTimes4, oddTimes4, ones8, max254;
};

CORVANE_AVX2_INLINE __m256i opaque(__m256i v) {
  __asm__("" : "+x"(v));
  return v;
}

#define CORVANE_BYTES256(p) opaque(_mm256_load_si256(reinterpret_cast<const __m256i*>(p)))

CORVANE_AVX2_INLINE Constants256 constants256() {
  Constants256 k;
  k.c128 = opaque(K256(128));
  k.bias = opaque(K256(kLumaBias));
  k.blueScale = opaque(K256(16526));
  k.redScale = opaque(K256(26145));
  k.blueWeight = opaque(K256(kBlueWeight));
  k.redWeight = opaque(K256(kRedWeight));
  k.signBit = opaque(K256(static_cast<short>(0x8000)));
  k.low15 = opaque(K256(0x7FFF));
  k.minusGreen = opaque(K256(-kGreenFactor));
  k.greenBase = opaque(K256((1 - kLumaBias) * kGreenFactor - 64));
  k.one = opaque(K256(1));
  k.chromaOrder = opaque(_mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kChromaOrder))));
  k.lumaOrder = CORVANE_BYTES256(kLumaOrder);
  k.lumaAdd = opaque(K256(902));
  k.lumaScale = opaque(K256(19064));
  k.greenSplit = opaque(K256(static_cast<short>(38470)));
  k.green = opaque(K256(kGreenFactor));
  k.evenTimes4 = CORVANE_BYTES256(SplatBytes<4>::v.data());
  k.oddTimes4 = CORVANE_BYTES256(SplatBytes<0x400>::v.data());
  k.ones8 = CORVANE_BYTES256(SplatBytes<0x0101>::v.data());
  k.max254 = CORVANE_BYTES256(SplatBytes<static_cast<short>(0xFEFE)>::v.data());
  return k;
}

template <bool Permuted>
CORVANE_AVX2_INLINE __m256i loadChroma256(const uchar* p, const Constants256& k) {
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if constexpr (Permuted) c = _mm_shuffle_epi8(c, _mm256_castsi256_si128(k.chromaOrder));
  return _mm256_cvtepu8_epi16(c);
}

// The chroma terms of sixteen chroma samples already widened to 16 bits.
CORVANE_AVX2_INLINE ChromaTerms256 chromaTerms256(__m256i u16, __m256i v16, const Constants256& k) {
  __m256i uu = _mm256_sub_epi16(u16, k.c128);
  __m256i vv = _mm256_sub_epi16(v16, k.c128);
  __m256i ub = _mm256_sub_epi16(_mm256_mulhi_epi16(_mm256_slli_epi16(uu, 3), k.blueScale), k.bias);
  __m256i vr = _mm256_sub_epi16(_mm256_mulhi_epi16(_mm256_slli_epi16(vv, 2), k.redScale), k.bias);
  __m256i lb = _mm256_mullo_epi16(ub, k.blueWeight), lr = _mm256_mullo_epi16(vr, k.redWeight);
  __m256i hb = _mm256_mulhi_epi16(ub, k.blueWeight), hr = _mm256_mulhi_epi16(vr, k.redWeight);
  // Carry of the unsigned low halves: lb + lr > 0xFFFF.
  __m256i carry = _mm256_cmpgt_epi16(_mm256_xor_si256(lb, k.signBit), _mm256_xor_si256(lr, k.low15));
  __m256i cHigh = _mm256_sub_epi16(_mm256_add_epi16(hb, hr), carry);
  ChromaTerms256 c;
  c.cLow = _mm256_add_epi16(lb, lr);
  c.gAdd = _mm256_add_epi16(_mm256_mullo_epi16(cHigh, k.minusGreen), k.greenBase);
  c.ub1 = _mm256_add_epi16(ub, k.one);
  c.vr1 = _mm256_add_epi16(vr, k.one);
  return c;
}

// Sixteen chroma samples for a 32-pixel step.
template <bool Permuted>
CORVANE_AVX2_INLINE ChromaTerms256 chromaTerms256(const uchar* u, const uchar* v, const Constants256& k) {
  return chromaTerms256(loadChroma256<Permuted>(u, k), loadChroma256<Permuted>(v, k), k);
}

// B + 1, G - 1 and R + 1 (before their final ranges) of sixteen pixels
// from 4y.
CORVANE_AVX2_INLINE void pixelsSixteen(__m256i y4, const ChromaTerms256& c, const Constants256& k, __m256i& b,
                                       __m256i& g, __m256i& r) {
  const __m256i ys = _mm256_mulhi_epi16(_mm256_add_epi16(y4, k.lumaAdd), k.lumaScale);
  __m256i hi = _mm256_mulhi_epu16(ys, k.greenSplit), lo = _mm256_mullo_epi16(ys, k.greenSplit);
  __m256i nc = _mm256_cmpeq_epi16(_mm256_max_epu16(lo, c.cLow), c.cLow);
  g = _mm256_srai_epi16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_add_epi16(hi, nc), k.green), c.gAdd), 6);
  b = _mm256_add_epi16(ys, c.ub1);
  r = _mm256_add_epi16(ys, c.vr1);
}

// Final B, G and R bytes of 32 luma bytes; per 128-bit lane the eight even
// pixels, then the eight odd ones.
struct Bytes256 {
  __m256i b, g, r;
};

CORVANE_AVX2_INLINE Bytes256 pixelBytes(__m256i yy, const ChromaTerms256& c, const Constants256& k) {
  __m256i be, ge, re, bo, go, ro;
  pixelsSixteen(_mm256_maddubs_epi16(yy, k.evenTimes4), c, k, be, ge, re);
  pixelsSixteen(_mm256_maddubs_epi16(yy, k.oddTimes4), c, k, bo, go, ro);
  return {_mm256_max_epu8(_mm256_packus_epi16(be, bo), k.ones8), _mm256_min_epu8(_mm256_packus_epi16(ge, go), k.max254),
          _mm256_max_epu8(_mm256_packus_epi16(re, ro), k.ones8)};
}

CORVANE_AVX2_INLINE __m256i word565(__m256i b, __m256i g, __m256i r) {
  const __m256i m5 = K256(0xF8), m6 = K256(0xFC);
  return _mm256_or_si256(
      _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(r, m5), 8), _mm256_slli_epi16(_mm256_and_si256(g, m6), 3)),
      _mm256_srli_epi16(b, 3));
}

// The 32-bit pixels of both lanes: pixels 0-3, 4-7, 8-11 and 12-15 of each
// lane's sixteen, lane by lane.
struct Quad256 {
  __m256i p0, p1, p2, p3;
};

CORVANE_AVX2_INLINE Quad256 pixels32(const Bytes256& c) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i bge = _mm256_unpacklo_epi8(c.b, c.g), bgo = _mm256_unpackhi_epi8(c.b, c.g);
  __m256i re = _mm256_unpacklo_epi8(c.r, zero), ro = _mm256_unpackhi_epi8(c.r, zero);
  __m256i e0 = _mm256_unpacklo_epi16(bge, re), e1 = _mm256_unpackhi_epi16(bge, re);
  __m256i o0 = _mm256_unpacklo_epi16(bgo, ro), o1 = _mm256_unpackhi_epi16(bgo, ro);
  return {_mm256_unpacklo_epi32(e0, o0), _mm256_unpackhi_epi32(e0, o0), _mm256_unpacklo_epi32(e1, o1),
          _mm256_unpackhi_epi32(e1, o1)};
}

// The 5-6-5 words of both lanes: pixels 0-7 and 8-15 of each lane's sixteen.
CORVANE_AVX2_INLINE void pixels16(const Bytes256& c, __m256i& lo, __m256i& hi) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i we =
      word565(_mm256_unpacklo_epi8(c.b, zero), _mm256_unpacklo_epi8(c.g, zero), _mm256_unpacklo_epi8(c.r, zero));
  __m256i wo =
      word565(_mm256_unpackhi_epi8(c.b, zero), _mm256_unpackhi_epi8(c.g, zero), _mm256_unpackhi_epi8(c.r, zero));
  lo = _mm256_unpacklo_epi16(we, wo);
  hi = _mm256_unpackhi_epi16(we, wo);
}

// Sixteen 24-bit pixels of one lane (0 or 1).
CORVANE_AVX2_INLINE void pixels24(const Bytes256& c, int lane, uchar* p) {
  alignas(32) uchar b[32], g[32], r[32];
  _mm256_store_si256(reinterpret_cast<__m256i*>(b), c.b);
  _mm256_store_si256(reinterpret_cast<__m256i*>(g), c.g);
  _mm256_store_si256(reinterpret_cast<__m256i*>(r), c.r);
  for (int i = 0; i < 16; ++i) {
    const int pixel = i < 8 ? 2 * i : 2 * (i - 8) + 1;
    p[3 * pixel] = b[16 * lane + i];
    p[3 * pixel + 1] = g[16 * lane + i];
    p[3 * pixel + 2] = r[16 * lane + i];
  }
}

// 32 pixels of a row.  For 32 bits per pixel the luma comes in the permuted
// order, so the four registers are the 32 pixels in picture order.
template <int Bpp>
CORVANE_AVX2_INLINE void storeThirtyTwo(const Bytes256& c, uchar* p) {
  if constexpr (Bpp == 32) {
    const Quad256 q = pixels32(c);
    __m256i* out = reinterpret_cast<__m256i*>(p);
    _mm256_storeu_si256(out, q.p0);
    _mm256_storeu_si256(out + 1, q.p1);
    _mm256_storeu_si256(out + 2, q.p2);
    _mm256_storeu_si256(out + 3, q.p3);
  } else if constexpr (Bpp == 16) {
    __m256i lo, hi;  // 0-7 | 16-23, 8-15 | 24-31
    pixels16(c, lo, hi);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
  } else {
    pixels24(c, 0, p);
    pixels24(c, 1, p + 48);
  }
}

// Sixteen pixels of each of two rows, lane 0 the first row's, lane 1 the
// second's.
template <int Bpp>
CORVANE_AVX2_INLINE void storeSixteenPair(const Bytes256& c, uchar* p0, uchar* p1) {
  if constexpr (Bpp == 32) {
    const Quad256 q = pixels32(c);
    __m128i* out0 = reinterpret_cast<__m128i*>(p0);
    __m128i* out1 = reinterpret_cast<__m128i*>(p1);
    _mm_storeu_si128(out0, _mm256_castsi256_si128(q.p0));
    _mm_storeu_si128(out0 + 1, _mm256_castsi256_si128(q.p1));
    _mm_storeu_si128(out0 + 2, _mm256_castsi256_si128(q.p2));
    _mm_storeu_si128(out0 + 3, _mm256_castsi256_si128(q.p3));
    _mm_storeu_si128(out1, _mm256_extracti128_si256(q.p0, 1));
    _mm_storeu_si128(out1 + 1, _mm256_extracti128_si256(q.p1, 1));
    _mm_storeu_si128(out1 + 2, _mm256_extracti128_si256(q.p2, 1));
    _mm_storeu_si128(out1 + 3, _mm256_extracti128_si256(q.p3, 1));
  } else if constexpr (Bpp == 16) {
    __m256i lo, hi;
    pixels16(c, lo, hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p0), _mm256_castsi256_si128(lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p0) + 1, _mm256_castsi256_si128(hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p1), _mm256_extracti128_si256(lo, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p1) + 1, _mm256_extracti128_si256(hi, 1));
  } else {
    pixels24(c, 0, p0);
    pixels24(c, 1, p1);
  }
}

template <int Bpp>
CORVANE_AVX2_INLINE __m256i loadLuma256(const uchar* y, const Constants256& k) {
  const __m256i yy = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
  if constexpr (Bpp == 32)
    return _mm256_permutevar8x32_epi32(yy, k.lumaOrder);
  else
    return yy;
}

template <int Bpp>
CORVANE_AVX2_INLINE void convertThirtyTwo(const uchar* y, const ChromaTerms256& c, const Constants256& k, uchar* out) {
  storeThirtyTwo<Bpp>(pixelBytes(loadLuma256<Bpp>(y, k), c, k), out);
}

// Pixels [x, x + 16) of two rows sharing eight chroma samples.
template <int Bpp>
CORVANE_AVX2_INLINE void convertSixteenPair(const uchar* y0, const uchar* y1, const uchar* u, const uchar* v,
                                            uchar* out0, uchar* out1, const Constants256& k) {
  const __m256i yy =
      _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y0))),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(y1)), 1);
  const __m128i uc = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u));
  const __m128i vc = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v));
  const ChromaTerms256 c = chromaTerms256(_mm256_cvtepu8_epi16(_mm_unpacklo_epi64(uc, uc)),
                                          _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(vc, vc)), k);
  storeSixteenPair<Bpp>(pixelBytes(yy, c, k), out0, out1);
}

// The vector part of one or two rows (y1 may be null) sharing one chroma
// row; returns the number of pixels done.  Two rows end with 16-pixel steps
// over both, the last one overlapping the pixels before it if need be; one
// row ends with an overlapping 32-pixel step.  Pixels done twice get the
// same bytes again.
template <int Bpp>
CORVANE_AVX2_INLINE int convertRowsAvx2(const Constants256& k, const uchar* y0, const uchar* y1, const uchar* u,
                                        const uchar* v, uchar* out0, uchar* out1, int width) {
  constexpr bool permuted = Bpp == 32;
  constexpr int bytes = Bpp / 8;
  int x = 0;
  if (y1) {
    for (; x + 32 <= width; x += 32) {
      const ChromaTerms256 c = chromaTerms256<permuted>(u + x / 2, v + x / 2, k);
      convertThirtyTwo<Bpp>(y0 + x, c, k, out0 + x * bytes);
      convertThirtyTwo<Bpp>(y1 + x, c, k, out1 + x * bytes);
    }
    if (x + 16 <= width) {
      convertSixteenPair<Bpp>(y0 + x, y1 + x, u + x / 2, v + x / 2, out0 + x * bytes, out1 + x * bytes, k);
      x += 16;
    }
    const int last = (width - 16) & ~1;
    if (width >= 16 && x < last + 16) {
      convertSixteenPair<Bpp>(y0 + last, y1 + last, u + last / 2, v + last / 2, out0 + last * bytes,
                              out1 + last * bytes, k);
      x = last + 16;
    }
    return x;
  }
  for (; x + 32 <= width; x += 32)
    convertThirtyTwo<Bpp>(y0 + x, chromaTerms256<permuted>(u + x / 2, v + x / 2, k), k, out0 + x * bytes);
  const int last = (width - 32) & ~1;
  if (width >= 32 && x < last + 32) {
    convertThirtyTwo<Bpp>(y0 + last, chromaTerms256<permuted>(u + last / 2, v + last / 2, k), k, out0 + last * bytes);
    x = last + 32;
  }
  return x;
}

#endif  // CORVANE_YUV_AVX2

// Rows of a picture, in pairs sharing a chroma row (4:2:0) or one by one.
// chromaShift: 1 when each chroma row serves two luma rows (4:2:0), else 0.
struct RowWalk {
  const uchar *y, *u, *v;
  uchar* dst;
  int width, height, chromaShift, chromaWidth, chromaHeight;
  std::size_t stride;

  const uchar* lumaRow(int row) const { return y + static_cast<std::size_t>(row) * width; }
  uchar* outRow(int row) const { return dst + static_cast<std::size_t>(height - 1 - row) * stride; }
  std::size_t chromaOffset(int row) const {
    return static_cast<std::size_t>(std::min(row >> chromaShift, chromaHeight - 1)) * chromaWidth;
  }
  bool pairAt(int row) const { return chromaShift == 1 && row + 1 < height; }
};

#if CORVANE_YUV_AVX2

template <int Bpp>
__attribute__((target("avx2"))) void yuvToRgbAvx2(const RowWalk& w) {
  const Constants256 k = constants256();
  for (int row = 0; row < w.height;) {
    const bool pair = w.pairAt(row);
    const uchar* y0 = w.lumaRow(row);
    const uchar* y1 = pair ? w.lumaRow(row + 1) : nullptr;
    const uchar* u = w.u + w.chromaOffset(row);
    const uchar* v = w.v + w.chromaOffset(row);
    uchar* out0 = w.outRow(row);
    uchar* out1 = pair ? w.outRow(row + 1) : nullptr;
    int x = convertRowsAvx2<Bpp>(k, y0, y1, u, v, out0, out1, w.width);
    if (x + 16 <= w.width) {
      const int bytes = Bpp / 8;
      x += convertRowsSse2<Bpp>(y0 + x, y1 ? y1 + x : nullptr, u + x / 2, v + x / 2, out0 + x * bytes,
                                out1 ? out1 + x * bytes : nullptr, w.width - x);
    }
    if (x < w.width) {
      convertRowPlain(y0, u, v, out0, x, w.width, w.chromaWidth, Bpp);
      if (y1) convertRowPlain(y1, u, v, out1, x, w.width, w.chromaWidth, Bpp);
    }
    row += pair ? 2 : 1;
  }
}

#endif  // CORVANE_YUV_AVX2

// The instruction-set forms of the RGB conversions; every form gives the
// same bytes, and the level in force picks one.
enum class YuvKernel { Plain, Sse2, Avx2 };

YuvKernel bestKernel() {
#if CORVANE_YUV_AVX2
  if (vy::cpuHas(vy::CpuLevel::Avx2)) return YuvKernel::Avx2;
#endif
#if CORVANE_YUV_SSE2
  if (vy::cpuHas(vy::CpuLevel::Sse2)) return YuvKernel::Sse2;
#endif
  return YuvKernel::Plain;
}

template <int Bpp>
int convertRowsFast(YuvKernel kernel, const uchar* y0, const uchar* y1, const uchar* u, const uchar* v, uchar* out0,
                    uchar* out1, int width) {
  int x = 0;
#if CORVANE_YUV_SSE2
  if (kernel != YuvKernel::Plain) x = convertRowsSse2<Bpp>(y0, y1, u, v, out0, out1, width);
#endif
#if !CORVANE_YUV_SSE2
  (void)kernel, (void)y0, (void)y1, (void)u, (void)v, (void)out0, (void)out1, (void)width;
#endif
  return x;
}

// One or two luma rows (y1 may be null) sharing one chroma row.
void convertRows(YuvKernel kernel, const uchar* y0, const uchar* y1, const uchar* u, const uchar* v, uchar* out0,
                 uchar* out1, int width, int bpp) {
  const int chromaWidth = width / 2;
  int x = 0;
  if (bpp == 32)
    x = convertRowsFast<32>(kernel, y0, y1, u, v, out0, out1, width);
  else if (bpp == 24)
    x = convertRowsFast<24>(kernel, y0, y1, u, v, out0, out1, width);
  else
    x = convertRowsFast<16>(kernel, y0, y1, u, v, out0, out1, width);
  convertRowPlain(y0, u, v, out0, x, width, chromaWidth, bpp);
  if (y1) convertRowPlain(y1, u, v, out1, x, width, chromaWidth, bpp);
}

// chromaShift: 1 when each chroma row serves two luma rows (4:2:0), else 0.
void yuvToRgb(YuvKernel kernel, const uchar* y, const uchar* u, const uchar* v, uchar* dst, int width, int height,
              int bpp, int chromaShift) {
  if (bpp != 16 && bpp != 24 && bpp != 32) return;
  if (!y || !u || !v || !dst) return;
  const int chromaWidth = width / 2;
  const int chromaHeight = height >> chromaShift;
  if (chromaWidth < 1 || chromaHeight < 1) return;
  const RowWalk w{y,      u,           v,           dst,          width,
                  height, chromaShift, chromaWidth, chromaHeight, static_cast<std::size_t>(width) * (bpp / 8)};
#if CORVANE_YUV_AVX2
  if (kernel == YuvKernel::Avx2) {
    if (bpp == 32)
      yuvToRgbAvx2<32>(w);
    else if (bpp == 24)
      yuvToRgbAvx2<24>(w);
    else
      yuvToRgbAvx2<16>(w);
    return;
  }
#endif
  for (int row = 0; row < height;) {
    const bool pair = w.pairAt(row);
    convertRows(kernel, w.lumaRow(row), pair ? w.lumaRow(row + 1) : nullptr, u + w.chromaOffset(row),
                v + w.chromaOffset(row), w.outRow(row), pair ? w.outRow(row + 1) : nullptr, width, bpp);
    row += pair ? 2 : 1;
  }
}

void yuvToUyvy(const uchar* y, const uchar* u, const uchar* v, uchar* dst, int width, int height, int chromaShift) {
  if (!y || !u || !v || !dst) return;
  const int chromaWidth = width / 2;
  const int chromaHeight = height >> chromaShift;
  if (chromaWidth < 1 || chromaHeight < 1) return;
  for (int row = 0; row < height; ++row) {
    int c = std::min(row >> chromaShift, chromaHeight - 1);
    const uchar* yr = y + static_cast<std::size_t>(row) * width;
    const uchar* ur = u + static_cast<std::size_t>(c) * chromaWidth;
    const uchar* vr = v + static_cast<std::size_t>(c) * chromaWidth;
    uchar* out = dst + static_cast<std::size_t>(row) * width * 2;
    int x = 0;
#if CORVANE_YUV_SSE2
    if (vy::cpuHas(vy::CpuLevel::Sse2))
      for (; x + 16 <= width; x += 16) {
        __m128i uv = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ur + x / 2)),
                                       _mm_loadl_epi64(reinterpret_cast<const __m128i*>(vr + x / 2)));
        __m128i yy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yr + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x), _mm_unpacklo_epi8(uv, yy));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x + 16), _mm_unpackhi_epi8(uv, yy));
      }
#endif
    for (; x < width; ++x) {
      int k = std::min(x / 2, chromaWidth - 1);
      out[2 * x] = (x & 1) ? vr[k] : ur[k];
      out[2 * x + 1] = yr[x];
    }
  }
}

}  // namespace

void YUV420toRGB(uchar* y, uchar* u, uchar* v, uchar* dst, int width, int height, int bitsPerPixel) {
  yuvToRgb(bestKernel(), y, u, v, dst, width, height, bitsPerPixel, 1);
}

void YUV422toRGB(uchar* y, uchar* u, uchar* v, uchar* dst, int width, int height, int bitsPerPixel) {
  yuvToRgb(bestKernel(), y, u, v, dst, width, height, bitsPerPixel, 0);
}

void YUV420toUYVY422(uchar* y, uchar* u, uchar* v, uchar* dst, int width, int height) {
  yuvToUyvy(y, u, v, dst, width, height, 1);
}

void YUV422toUYVY422(uchar* y, uchar* u, uchar* v, uchar* dst, int width, int height) {
  yuvToUyvy(y, u, v, dst, width, height, 0);
}

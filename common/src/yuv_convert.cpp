// Planar YUV to bottom-up RGB and to packed UYVY.
//
// Per pixel (16-bit arithmetic): Ys, Ub, Vr from the conversion tables;
// B = Ys + Ub, R = Ys + Vr; G = ((Ys - ((7471 B + 19595 R) >> 16)) x 109) >> 6;
// each clamped to 0..255, then B and R raised by one and G lowered by one
// (saturating).  The SSE2 form computes the table values arithmetically
// (exact multiply-and-shift forms of the three tables, checked for all 256
// inputs), regroups the green term exactly, and gives the same bytes as the
// plain form.
//
// Pictures of odd width or height: the last column or row has no chroma
// sample of its own and uses the last chroma column or row.  All work values
// are per call, so conversions may run on several threads at once.
#include "corvane/yuv_convert.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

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

constexpr int kBlueWeight = 7471;   // 0.114 x 2^16
constexpr int kRedWeight = 19595;   // 0.299 x 2^16
constexpr int kGreenFactor = 109;   // 1.703 x 2^6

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
void convertRowPlain(const uchar* y, const uchar* u, const uchar* v, uchar* out, int x0, int width,
                     int chromaWidth, int bpp) {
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
      return _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_and_si128(r, m5), 8), _mm_slli_epi16(_mm_and_si128(g, m6), 3)),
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
    for (; x + 16 <= width; x += 16) convertSixteen<Bpp>(y0 + x, chromaTerms(u + x / 2, v + x / 2), out0 + x * (Bpp / 8));
  }
  return x;
}

#endif  // CORVANE_YUV_SSE2

#if CORVANE_YUV_AVX2

// The same steps as the SSE2 form, 32 pixels at a time.  Each 128-bit half
// holds the even (or odd) pixels of 16 pixels and meets the matching 8
// chroma samples, so only the final stores cross halves.
#define CORVANE_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

struct ChromaTerms256 {
  __m256i ub1, vr1, cHigh, cLowX;
};

CORVANE_AVX2_INLINE __m256i carryMask256(__m256i a, __m256i bx) {
  return _mm256_cmpgt_epi16(_mm256_xor_si256(a, K256(static_cast<short>(0x8000))), bx);
}

CORVANE_AVX2_INLINE ChromaTerms256 chromaTerms256(const uchar* u, const uchar* v) {
  const __m256i c128 = K256(128);
  const __m256i one = K256(1);
  const __m256i x7fff = K256(0x7FFF);
  __m256i uu = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u))), c128);
  __m256i vv = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v))), c128);
  __m256i ub = _mm256_mulhi_epi16(_mm256_slli_epi16(uu, 3), K256(16526));
  __m256i vr = _mm256_mulhi_epi16(_mm256_slli_epi16(vv, 2), K256(26145));
  const __m256i kb = K256(kBlueWeight), kr = K256(kRedWeight);
  __m256i lb = _mm256_mullo_epi16(ub, kb), lr = _mm256_mullo_epi16(vr, kr);
  __m256i hb = _mm256_mulhi_epi16(ub, kb), hr = _mm256_mulhi_epi16(vr, kr);
  ChromaTerms256 c;
  c.cHigh = _mm256_sub_epi16(_mm256_add_epi16(hb, hr), carryMask256(lb, _mm256_xor_si256(lr, x7fff)));
  c.cLowX = _mm256_xor_si256(_mm256_add_epi16(lb, lr), x7fff);
  c.ub1 = _mm256_add_epi16(ub, one);
  c.vr1 = _mm256_add_epi16(vr, one);
  return c;
}

CORVANE_AVX2_INLINE void pixelsSixteen(__m256i y16, const ChromaTerms256& c, __m256i& b, __m256i& g, __m256i& r) {
  const __m256i ys =
      _mm256_mulhi_epi16(_mm256_slli_epi16(_mm256_sub_epi16(y16, K256(16)), 2), K256(19064));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = K256(1), max255 = K256(255), max254 = K256(254);
  const __m256i k = K256(27066);
  __m256i hi = _mm256_mulhi_epi16(ys, k), lo = _mm256_mullo_epi16(ys, k);
  __m256i t = _mm256_sub_epi16(_mm256_add_epi16(hi, c.cHigh), carryMask256(lo, c.cLowX));
  __m256i gm = _mm256_mullo_epi16(_mm256_subs_epi16(ys, t), K256(kGreenFactor));
  g = _mm256_min_epi16(_mm256_max_epi16(_mm256_srai_epi16(_mm256_sub_epi16(gm, K256(64)), 6), zero), max254);
  b = _mm256_min_epi16(_mm256_max_epi16(_mm256_adds_epi16(ys, c.ub1), one), max255);
  r = _mm256_min_epi16(_mm256_max_epi16(_mm256_adds_epi16(ys, c.vr1), one), max255);
}

CORVANE_AVX2_INLINE __m256i word565(__m256i b, __m256i g, __m256i r) {
  const __m256i m5 = K256(0xF8), m6 = K256(0xFC);
  return _mm256_or_si256(
      _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(r, m5), 8), _mm256_slli_epi16(_mm256_and_si256(g, m6), 3)),
      _mm256_srli_epi16(b, 3));
}

template <int Bpp>
CORVANE_AVX2_INLINE void storeThirtyTwo(uchar* p, __m256i be, __m256i ge, __m256i re, __m256i bo, __m256i go,
                                        __m256i ro) {
  if constexpr (Bpp == 32) {
    __m256i bge = _mm256_or_si256(be, _mm256_slli_epi16(ge, 8)), bgo = _mm256_or_si256(bo, _mm256_slli_epi16(go, 8));
    __m256i e0 = _mm256_unpacklo_epi16(bge, re), e1 = _mm256_unpackhi_epi16(bge, re);
    __m256i o0 = _mm256_unpacklo_epi16(bgo, ro), o1 = _mm256_unpackhi_epi16(bgo, ro);
    // Pixels 0-3 | 16-19, 4-7 | 20-23, 8-11 | 24-27, 12-15 | 28-31.
    __m256i a = _mm256_unpacklo_epi32(e0, o0), b = _mm256_unpackhi_epi32(e0, o0);
    __m256i c = _mm256_unpacklo_epi32(e1, o1), d = _mm256_unpackhi_epi32(e1, o1);
    __m256i* out = reinterpret_cast<__m256i*>(p);
    _mm256_storeu_si256(out + 0, _mm256_permute2x128_si256(a, b, 0x20));
    _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(c, d, 0x20));
    _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(a, b, 0x31));
    _mm256_storeu_si256(out + 3, _mm256_permute2x128_si256(c, d, 0x31));
  } else if constexpr (Bpp == 16) {
    __m256i we = word565(be, ge, re), wo = word565(bo, go, ro);
    __m256i lo = _mm256_unpacklo_epi16(we, wo), hi = _mm256_unpackhi_epi16(we, wo);  // 0-7 | 16-23, 8-15 | 24-31
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
  } else {
    alignas(32) uchar b[32], g[32], r[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(b), _mm256_or_si256(be, _mm256_slli_epi16(bo, 8)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(g), _mm256_or_si256(ge, _mm256_slli_epi16(go, 8)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(r), _mm256_or_si256(re, _mm256_slli_epi16(ro, 8)));
    for (int i = 0; i < 32; ++i) {
      p[3 * i] = b[i];
      p[3 * i + 1] = g[i];
      p[3 * i + 2] = r[i];
    }
  }
}

template <int Bpp>
CORVANE_AVX2_INLINE void convertThirtyTwo(const uchar* y, const ChromaTerms256& c, uchar* out) {
  const __m256i yy = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
  __m256i be, ge, re, bo, go, ro;
  pixelsSixteen(_mm256_and_si256(yy, K256(0xFF)), c, be, ge, re);
  pixelsSixteen(_mm256_srli_epi16(yy, 8), c, bo, go, ro);
  storeThirtyTwo<Bpp>(out, be, ge, re, bo, go, ro);
}

template <int Bpp>
__attribute__((target("avx2"))) int convertRowsAvx2(const uchar* y0, const uchar* y1, const uchar* u, const uchar* v,
                                                    uchar* out0, uchar* out1, int width) {
  int x = 0;
  if (y1) {
    for (; x + 32 <= width; x += 32) {
      const ChromaTerms256 c = chromaTerms256(u + x / 2, v + x / 2);
      convertThirtyTwo<Bpp>(y0 + x, c, out0 + x * (Bpp / 8));
      convertThirtyTwo<Bpp>(y1 + x, c, out1 + x * (Bpp / 8));
    }
  } else {
    for (; x + 32 <= width; x += 32)
      convertThirtyTwo<Bpp>(y0 + x, chromaTerms256(u + x / 2, v + x / 2), out0 + x * (Bpp / 8));
  }
  // A last, overlapping step ending at the last pixel pair: the pixels done
  // twice get the same bytes again.
  const int last = (width - 32) & ~1;
  if (width >= 32 && x < last + 32) {
    const ChromaTerms256 c = chromaTerms256(u + last / 2, v + last / 2);
    convertThirtyTwo<Bpp>(y0 + last, c, out0 + last * (Bpp / 8));
    if (y1) convertThirtyTwo<Bpp>(y1 + last, c, out1 + last * (Bpp / 8));
    x = last + 32;
  }
  return x;
}

#endif  // CORVANE_YUV_AVX2

using corvane::YuvKernel;

YuvKernel bestKernel() {
#if CORVANE_YUV_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return YuvKernel::Avx2;
#endif
#if CORVANE_YUV_SSE2
  return YuvKernel::Sse2;
#else
  return YuvKernel::Plain;
#endif
}

template <int Bpp>
int convertRowsFast(YuvKernel kernel, const uchar* y0, const uchar* y1, const uchar* u, const uchar* v, uchar* out0,
                    uchar* out1, int width) {
  int x = 0;
#if CORVANE_YUV_AVX2
  if (kernel == YuvKernel::Avx2) x = convertRowsAvx2<Bpp>(y0, y1, u, v, out0, out1, width);
#endif
#if CORVANE_YUV_SSE2
  if (kernel != YuvKernel::Plain) {
    const int bytes = Bpp / 8;
    x += convertRowsSse2<Bpp>(y0 + x, y1 ? y1 + x : nullptr, u + x / 2, v + x / 2, out0 + x * bytes,
                              out1 ? out1 + x * bytes : nullptr, width - x);
  }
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
  const std::size_t stride = static_cast<std::size_t>(width) * (bpp / 8);
  auto outRow = [&](int row) { return dst + static_cast<std::size_t>(height - 1 - row) * stride; };
  auto lumaRow = [&](int row) { return y + static_cast<std::size_t>(row) * width; };
  int row = 0;
  while (row < height) {
    int c = std::min(row >> chromaShift, chromaHeight - 1);
    const uchar* ur = u + static_cast<std::size_t>(c) * chromaWidth;
    const uchar* vr = v + static_cast<std::size_t>(c) * chromaWidth;
    bool pair = chromaShift == 1 && row + 1 < height;
    convertRows(kernel, lumaRow(row), pair ? lumaRow(row + 1) : nullptr, ur, vr, outRow(row), pair ? outRow(row + 1) : nullptr,
                width, bpp);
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

namespace corvane {

bool yuvKernelAvailable(YuvKernel kernel) {
  switch (kernel) {
    case YuvKernel::Plain:
      return true;
    case YuvKernel::Sse2:
      return bestKernel() != YuvKernel::Plain;
    case YuvKernel::Avx2:
      return bestKernel() == YuvKernel::Avx2;
  }
  return false;
}

void yuvToRgbWith(YuvKernel kernel, const uchar* y, const uchar* u, const uchar* v, uchar* dst, int width, int height,
                  int bitsPerPixel, bool is420) {
  if (!yuvKernelAvailable(kernel)) kernel = bestKernel();
  yuvToRgb(kernel, y, u, v, dst, width, height, bitsPerPixel, is420 ? 1 : 0);
}

}  // namespace corvane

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

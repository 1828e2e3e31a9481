// Planar YUV to bottom-up RGB and to packed UYVY.
//
// Per pixel (16-bit arithmetic): Ys, Ub, Vr from the conversion tables;
// B = Ys + Ub, R = Ys + Vr; G = ((Ys - ((7471 B + 19595 R) >> 16)) x 109) >> 6;
// each clamped to 0..255, then B and R raised by one and G lowered by one
// (saturating).  The SSE2 form computes the table values arithmetically
// (exact multiply-and-shift forms of the three tables, checked for all 256
// inputs) and gives the same bytes as the plain form.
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

struct Chroma16 {
  __m128i ub[2], vr[2];  // per pixel, for pixels 0-7 and 8-15
};

// Eight chroma samples, each serving two pixels.
inline Chroma16 loadChroma(const uchar* u, const uchar* v) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i c128 = _mm_set1_epi16(128);
  __m128i uu = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u)), zero), c128);
  __m128i vv = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)), zero), c128);
  // ((u - 128) x 16526) >> 13 and ((v - 128) x 26145) >> 14 as high halves.
  __m128i ub = _mm_mulhi_epi16(_mm_slli_epi16(uu, 3), _mm_set1_epi16(16526));
  __m128i vr = _mm_mulhi_epi16(_mm_slli_epi16(vv, 2), _mm_set1_epi16(26145));
  Chroma16 c;
  c.ub[0] = _mm_unpacklo_epi16(ub, ub);
  c.ub[1] = _mm_unpackhi_epi16(ub, ub);
  c.vr[0] = _mm_unpacklo_epi16(vr, vr);
  c.vr[1] = _mm_unpackhi_epi16(vr, vr);
  return c;
}

struct Bytes16 {
  __m128i b, g, r;
};

// B, G, R of eight pixels as int16, before the clamp.
inline void computeEight(__m128i ys, __m128i ub, __m128i vr, __m128i& b, __m128i& g, __m128i& r) {
  const __m128i weights = _mm_set_epi16(kRedWeight, kBlueWeight, kRedWeight, kBlueWeight, kRedWeight, kBlueWeight,
                                        kRedWeight, kBlueWeight);
  b = _mm_adds_epi16(ys, ub);
  r = _mm_adds_epi16(ys, vr);
  __m128i lo = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(b, r), weights), 16);
  __m128i hi = _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(b, r), weights), 16);
  __m128i t = _mm_packs_epi32(lo, hi);
  __m128i d = _mm_subs_epi16(ys, t);
  g = _mm_srai_epi16(_mm_mullo_epi16(d, _mm_set1_epi16(kGreenFactor)), 6);
}

// Sixteen pixels of one luma row.
inline Bytes16 convertSixteen(const uchar* y, const Chroma16& c) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i c16 = _mm_set1_epi16(16);
  const __m128i lumaK = _mm_set1_epi16(19064);
  __m128i yy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
  __m128i b[2], g[2], r[2];
  for (int h = 0; h < 2; ++h) {
    __m128i y16 = h == 0 ? _mm_unpacklo_epi8(yy, zero) : _mm_unpackhi_epi8(yy, zero);
    // ((y - 16) x 19064) >> 14 as a high half.
    __m128i ys = _mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(y16, c16), 2), lumaK);
    computeEight(ys, c.ub[h], c.vr[h], b[h], g[h], r[h]);
  }
  const __m128i one = _mm_set1_epi8(1);
  Bytes16 out;
  out.b = _mm_adds_epu8(_mm_packus_epi16(b[0], b[1]), one);
  out.g = _mm_subs_epu8(_mm_packus_epi16(g[0], g[1]), one);
  out.r = _mm_adds_epu8(_mm_packus_epi16(r[0], r[1]), one);
  return out;
}

inline void storeSixteen(uchar* p, const Bytes16& px, int bpp) {
  const __m128i zero = _mm_setzero_si128();
  if (bpp == 32) {
    __m128i bgLo = _mm_unpacklo_epi8(px.b, px.g), bgHi = _mm_unpackhi_epi8(px.b, px.g);
    __m128i rzLo = _mm_unpacklo_epi8(px.r, zero), rzHi = _mm_unpackhi_epi8(px.r, zero);
    __m128i* d = reinterpret_cast<__m128i*>(p);
    _mm_storeu_si128(d + 0, _mm_unpacklo_epi16(bgLo, rzLo));
    _mm_storeu_si128(d + 1, _mm_unpackhi_epi16(bgLo, rzLo));
    _mm_storeu_si128(d + 2, _mm_unpacklo_epi16(bgHi, rzHi));
    _mm_storeu_si128(d + 3, _mm_unpackhi_epi16(bgHi, rzHi));
  } else if (bpp == 16) {
    const __m128i m5 = _mm_set1_epi16(0xF8), m6 = _mm_set1_epi16(0xFC);
    for (int h = 0; h < 2; ++h) {
      __m128i b = h == 0 ? _mm_unpacklo_epi8(px.b, zero) : _mm_unpackhi_epi8(px.b, zero);
      __m128i g = h == 0 ? _mm_unpacklo_epi8(px.g, zero) : _mm_unpackhi_epi8(px.g, zero);
      __m128i r = h == 0 ? _mm_unpacklo_epi8(px.r, zero) : _mm_unpackhi_epi8(px.r, zero);
      __m128i w = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(_mm_and_si128(r, m5), 8),
                                            _mm_slli_epi16(_mm_and_si128(g, m6), 3)),
                               _mm_srli_epi16(b, 3));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16 * h), w);
    }
  } else {
    alignas(16) uchar b[16], g[16], r[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(b), px.b);
    _mm_store_si128(reinterpret_cast<__m128i*>(g), px.g);
    _mm_store_si128(reinterpret_cast<__m128i*>(r), px.r);
    for (int i = 0; i < 16; ++i) {
      p[3 * i] = b[i];
      p[3 * i + 1] = g[i];
      p[3 * i + 2] = r[i];
    }
  }
}

#endif  // CORVANE_YUV_SSE2

// One or two luma rows (y1 may be null) sharing one chroma row.
void convertRows(const uchar* y0, const uchar* y1, const uchar* u, const uchar* v, uchar* out0, uchar* out1,
                 int width, int bpp) {
  const int chromaWidth = width / 2;
  int x = 0;
#if CORVANE_YUV_SSE2
  const int bytes = bpp / 8;
  for (; x + 16 <= width; x += 16) {
    Chroma16 c = loadChroma(u + x / 2, v + x / 2);
    storeSixteen(out0 + x * bytes, convertSixteen(y0 + x, c), bpp);
    if (y1) storeSixteen(out1 + x * bytes, convertSixteen(y1 + x, c), bpp);
  }
#endif
  convertRowPlain(y0, u, v, out0, x, width, chromaWidth, bpp);
  if (y1) convertRowPlain(y1, u, v, out1, x, width, chromaWidth, bpp);
}

// chromaShift: 1 when each chroma row serves two luma rows (4:2:0), else 0.
void yuvToRgb(const uchar* y, const uchar* u, const uchar* v, uchar* dst, int width, int height, int bpp,
              int chromaShift) {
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
    convertRows(lumaRow(row), pair ? lumaRow(row + 1) : nullptr, ur, vr, outRow(row), pair ? outRow(row + 1) : nullptr,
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

void YUV420toRGB(uchar* y, uchar* u, uchar* v, uchar* dst, int width, int height, int bitsPerPixel) {
  yuvToRgb(y, u, v, dst, width, height, bitsPerPixel, 1);
}

void YUV422toRGB(uchar* y, uchar* u, uchar* v, uchar* dst, int width, int height, int bitsPerPixel) {
  yuvToRgb(y, u, v, dst, width, height, bitsPerPixel, 0);
}

void YUV420toUYVY422(uchar* y, uchar* u, uchar* v, uchar* dst, int width, int height) {
  yuvToUyvy(y, u, v, dst, width, height, 1);
}

void YUV422toUYVY422(uchar* y, uchar* u, uchar* v, uchar* dst, int width, int height) {
  yuvToUyvy(y, u, v, dst, width, height, 0);
}

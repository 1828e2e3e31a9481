/*
 * Converts one picture into planar 4:2:0 with luma in 16..235 and chroma limited to 64..192.
 * runConversion() chooses the path by bits per pixel: 16, 24 and 32 are RGB read from the last row
 * in memory upwards, 12 and 9 are planar sources read downwards. Scaling picks single source
 * samples from the crop area without filtering. The SSE paths and the lookup tables compute the
 * same values, and a change to one has to be made in the other, since a single row may use both.
 */
#include "convert.h"

#include <emmintrin.h>
#include <tmmintrin.h>

#include <cstdint>
#include <cstring>

#include "platform/cpu.h"

namespace vidraft {
namespace {

// ly squeezes 0..255 into 16..235 with rounding: 0 gives 16, 128 gives 126 and 255 gives 235. lc
// clamps without scaling: 10 gives 64, 200 gives 192.
struct Tables {
  unsigned char ly[256];
  unsigned char lc[256];
  Tables() {
    for (int x = 0; x < 256; ++x) {
      ly[x] = static_cast<unsigned char>(16 + (219 * x + 127) / 255);
      lc[x] = static_cast<unsigned char>(x < 64 ? 64 : x > 192 ? 192 : x);
    }
  }
};
// Filled during static initialisation, so static initialisers in other source files must not rely
// on it.
const Tables kTables;

// Keeps the result a valid index into the 256-entry tables.
inline int sat(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Components of one RGB pixel at p.
inline void pixel(const unsigned char* p, int bpp, int& r, int& g, int& b) {
  if (bpp == 16) {
    // Five bits per component, low byte first, top bit ignored. The shift by 3 makes 248 the
    // largest component, so white comes out as luma 229, not 235.
    const int w = p[0] | (p[1] << 8);
    b = (w & 0x1f) << 3;
    g = ((w >> 5) & 0x1f) << 3;
    r = ((w >> 10) & 0x1f) << 3;
  } else {
    b = p[0];
    g = p[1];
    r = p[2];
  }
}

// The weights add up to 256, so a grey pixel keeps its value: 200, 200, 200 gives 200 before the
// range table.
inline unsigned char rgbY(int r, int g, int b) { return kTables.ly[sat((29 * b + 150 * g + 77 * r) >> 8)]; }
// The weights of U, and likewise of V, add up to zero, so grey gives 128. Pure blue gives (131 *
// 255 >> 8) + 128 = 258, which sat() cuts to 255 and the table to 192.
inline unsigned char rgbU(int r, int g, int b) { return kTables.lc[sat(((131 * b - 87 * g - 44 * r) >> 8) + 128)]; }
inline unsigned char rgbV(int r, int g, int b) { return kTables.lc[sat(((-21 * b - 110 * g + 131 * r) >> 8) + 128)]; }

// RGB source; columns and rows are picked by the two maps (identity for the
// plain routine).
template <typename ColOf, typename RowOf>
void convertRgb(const ConvertJob& j, int bpp, ColOf colOf, RowOf rowOf) {
  // Source rows are taken as unpadded: 320 pixels at 24 bits are 960 bytes.
  const std::ptrdiff_t stride = (static_cast<std::ptrdiff_t>(j.srcWidth) * bpp) >> 3;
  const int bytes = bpp >> 3;
  const int cw = j.width >> 1;
  for (int y = 0; y < j.height; ++y) {
    // Steps backwards through memory, so j.src must point at the start of the picture's top row,
    // which is the last one stored.
    const unsigned char* row = j.src - stride * rowOf(y);
    unsigned char* dy = j.y + static_cast<std::ptrdiff_t>(y) * j.width;
    for (int x = 0; x < j.width; ++x) {
      int r, g, b;
      pixel(row + static_cast<std::ptrdiff_t>(colOf(x)) * bytes, bpp, r, g, b);
      dy[x] = rgbY(r, g, b);
      // Chroma comes from even rows alone and is not averaged: U from the even pixel of a pair, V
      // from the odd one. Pixel (4, 2) gives U and pixel (5, 2) gives V of the same chroma sample,
      // column 2 of row 1.
      if ((y & 1) == 0) {
        const std::ptrdiff_t c = static_cast<std::ptrdiff_t>(y >> 1) * cw + (x >> 1);
        if ((x & 1) == 0)
          j.u[c] = rgbU(r, g, b);
        else
          j.v[c] = rgbV(r, g, b);
      }
    }
  }
}

// LY of 16 samples: 16 + floor((219 x + 127) / 255), the division as
// (n + 1 + (n >> 8)) >> 8, exact for every n this gives.
inline __m128i lumaRange16(__m128i x) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i k219 = _mm_set1_epi16(219), k16 = _mm_set1_epi16(16);
  auto half = [&](__m128i w) {
    // n reaches at most 219 * 255 + 127 = 55972, which fits an unsigned 16-bit lane but not a
    // signed one, hence the logical shifts. For 255: 55972 + 218 + 1 = 56191, shifted by 8 is 219,
    // plus 16 is 235.
    const __m128i n = _mm_add_epi16(_mm_mullo_epi16(w, k219), _mm_set1_epi16(127));
    return _mm_add_epi16(_mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(n, _mm_srli_epi16(n, 8)), _mm_set1_epi16(1)), 8),
                         k16);
  };
  return _mm_packus_epi16(half(_mm_unpacklo_epi8(x, zero)), half(_mm_unpackhi_epi8(x, zero)));
}

// LC of 16 samples: clamped to 64..192.
inline __m128i chromaRange16(__m128i x) {
  // The comparisons are unsigned; signed ones would take bytes from 128 up as negative.
  return _mm_max_epu8(_mm_min_epu8(x, _mm_set1_epi8(static_cast<char>(192))), _mm_set1_epi8(64));
}

template <typename F>
void mapRow(const unsigned char* s, unsigned char* d, int n, F f16, const unsigned char* table) {
  // Whole blocks of 16 go through f16 and the rest through the table, so both must give the same
  // mapping. With n = 20, 16 samples are done by f16 and 4 by the table.
  int x = 0;
  for (; x + 16 <= n; x += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), f16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x))));
  for (; x < n; ++x) d[x] = table[s[x]];
}

// Plain 24- or 32-bit RGB rows, 8 pixels a step: the components gathered
// into 16-bit lanes, Y' = (29 b + 150 g + 77 r) >> 8 (below 65536 before the
// shift), U' and V' in 32 bits with an arithmetic shift, saturated by the
// packs, then the range maps. Returns how many pixels of the row it did.
template <int Bytes>
__attribute__((target("ssse3"))) int rgbRowSsse3(const unsigned char* row, int width, unsigned char* dy,
                                                 unsigned char* du, unsigned char* dv) {
  // Byte of component c of pixel i: from the first load for pixels 0..3,
  // from the second (at 8 bytes for 24 bits, 16 for 32) for pixels 4..7.
  constexpr int second = Bytes == 3 ? 8 : 16;
  // An index of -1 makes the shuffle write zero. The two masks therefore fill separate lanes and
  // the results can be ORed, each component ending zero-extended to 16 bits. Example for 24 bits:
  // green of pixel 5 is byte 16, found at byte 8 of the second load.
  auto mask = [](int c, bool high) {
    alignas(16) signed char m[16];
    for (int i = 0; i < 8; ++i) {
      const bool mine = high ? i >= 4 : i < 4;
      m[2 * i] = mine ? static_cast<signed char>(Bytes * i + c - (high ? second : 0)) : -1;
      m[2 * i + 1] = -1;
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
  };
  const __m128i b1 = mask(0, false), b2 = mask(0, true), g1 = mask(1, false), g2 = mask(1, true);
  const __m128i r1 = mask(2, false), r2 = mask(2, true);
  const __m128i wb = _mm_set1_epi16(29), wg = _mm_set1_epi16(150), wr = _mm_set1_epi16(77);
  const __m128i k219 = _mm_set1_epi16(219), k127 = _mm_set1_epi16(127), one = _mm_set1_epi16(1),
                k16 = _mm_set1_epi16(16);
  // _mm_set_epi16 lists the highest lane first, so the blue weight falls on the low lane of each
  // pair, matching the b, g order of the unpack below.
  const __m128i uBG = _mm_set_epi16(-87, 131, -87, 131, -87, 131, -87, 131);
  const __m128i vBG = _mm_set_epi16(-110, -21, -110, -21, -110, -21, -110, -21);
  // Red is paired with zero, so the upper half of the 32-bit weight adds nothing and the
  // multiply-add gives just the red product.
  const __m128i uR = _mm_set1_epi32(-44), vR = _mm_set1_epi32(131), k128 = _mm_set1_epi32(128);
  const __m128i cLo = _mm_set1_epi8(64), cHi = _mm_set1_epi8(static_cast<char>(192));
  const __m128i even = _mm_setr_epi8(0, 2, 4, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i odd = _mm_setr_epi8(1, 3, 5, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i zero = _mm_setzero_si128();
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const unsigned char* p = row + Bytes * x;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // For 24 bits this covers bytes 8..23, ending exactly with the eighth pixel, so nothing beyond
    // the group is read.
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + second));
    const __m128i b = _mm_or_si128(_mm_shuffle_epi8(a, b1), _mm_shuffle_epi8(c, b2));
    const __m128i g = _mm_or_si128(_mm_shuffle_epi8(a, g1), _mm_shuffle_epi8(c, g2));
    const __m128i r = _mm_or_si128(_mm_shuffle_epi8(a, r1), _mm_shuffle_epi8(c, r2));
    const __m128i y = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(b, wb), _mm_mullo_epi16(g, wg)), _mm_mullo_epi16(r, wr)), 8);
    const __m128i n = _mm_add_epi16(_mm_mullo_epi16(y, k219), k127);
    const __m128i ly =
        _mm_add_epi16(_mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(n, _mm_srli_epi16(n, 8)), one), 8), k16);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dy + x), _mm_packus_epi16(ly, ly));
    // Null on odd rows, which give luma only.
    if (du) {
      const __m128i bgLo = _mm_unpacklo_epi16(b, g), bgHi = _mm_unpackhi_epi16(b, g);
      const __m128i rLo = _mm_unpacklo_epi16(r, zero), rHi = _mm_unpackhi_epi16(r, zero);
      auto chroma = [&](__m128i wBG, __m128i wR) {
        const __m128i lo =
            _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(bgLo, wBG), _mm_madd_epi16(rLo, wR)), 8), k128);
        const __m128i hi =
            _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(bgHi, wBG), _mm_madd_epi16(rHi, wR)), 8), k128);
        // The two saturating packs do the work of sat(): values below 0 become 0 and those above
        // 255 become 255.
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(lo, hi), zero);
        return _mm_max_epu8(_mm_min_epu8(bytes, cHi), cLo);
      };
      // Keeps U of the even pixels and V of the odd ones, as convertRgb() does: four bytes of each
      // for eight pixels.
      const int u4 = _mm_cvtsi128_si32(_mm_shuffle_epi8(chroma(uBG, uR), even));
      const int v4 = _mm_cvtsi128_si32(_mm_shuffle_epi8(chroma(vBG, vR), odd));
      std::memcpy(du + x / 2, &u4, 4);
      std::memcpy(dv + x / 2, &v4, 4);
    }
  }
  // A multiple of 8; for a width of 180 it is 176 and the caller finishes the last 4.
  return x;
}

// rgbRowSsse3() is compiled for SSSE3 whatever the build target, so it must not be called on a
// processor without it.
bool haveSsse3() { return vy::cpuHas(vy::CpuLevel::Ssse3); }

// Plain 24- and 32-bit RGB with the packed rows; the rest of each row (and
// every other case) pixel by pixel.
bool plainRgbPacked(const ConvertJob& j, int bpp) {
  // Returning false means nothing has been written and the caller has to use convertRgb().
  if ((bpp != 24 && bpp != 32) || !haveSsse3()) return false;
  const std::ptrdiff_t stride = (static_cast<std::ptrdiff_t>(j.srcWidth) * bpp) >> 3;
  const int bytes = bpp >> 3;
  const int cw = j.width >> 1;
  for (int y = 0; y < j.height; ++y) {
    const unsigned char* row = j.src - stride * y;
    unsigned char* dy = j.y + static_cast<std::ptrdiff_t>(y) * j.width;
    unsigned char* du = (y & 1) == 0 ? j.u + static_cast<std::ptrdiff_t>(y >> 1) * cw : nullptr;
    unsigned char* dv = (y & 1) == 0 ? j.v + static_cast<std::ptrdiff_t>(y >> 1) * cw : nullptr;
    int x = bpp == 24 ? rgbRowSsse3<3>(row, j.width, dy, du, dv) : rgbRowSsse3<4>(row, j.width, dy, du, dv);
    for (; x < j.width; ++x) {
      int r, g, b;
      pixel(row + static_cast<std::ptrdiff_t>(x) * bytes, bpp, r, g, b);
      dy[x] = rgbY(r, g, b);
      if (du) {
        if ((x & 1) == 0)
          du[x >> 1] = rgbU(r, g, b);
        else
          dv[x >> 1] = rgbV(r, g, b);
      }
    }
  }
  return true;
}

void planarLuma(const ConvertJob& j, bool scaled) {
  if (!scaled) {
    // Goes row by row because srcWidth may exceed the width wanted. Unlike RGB, planar rows run
    // forward from j.src.
    for (int y = 0; y < j.height; ++y)
      mapRow(j.src + static_cast<std::ptrdiff_t>(y) * j.srcWidth, j.y + static_cast<std::ptrdiff_t>(y) * j.width,
             j.width, lumaRange16, kTables.ly);
    return;
  }
  for (int y = 0; y < j.height; ++y) {
    // Rounds down, so the index stays below cropHeight: from 288 rows to 144, row 143 reads row
    // 286.
    const int sy = j.cropHeight * y / j.height;
    const unsigned char* s = j.src + static_cast<std::ptrdiff_t>(sy) * j.srcWidth;
    unsigned char* d = j.y + static_cast<std::ptrdiff_t>(y) * j.width;
    for (int x = 0; x < j.width; ++x) d[x] = kTables.ly[s[j.cropWidth * x / j.width]];
  }
}

void planar12Chroma(const ConvertJob& j, bool scaled) {
  // The source chroma planes are taken to be half the luma width, also without padding.
  const int cw = j.width >> 1, ch = j.height >> 1, ss = j.srcWidth >> 1;
  if (!scaled) {
    for (int y = 0; y < ch; ++y) {
      const std::ptrdiff_t so = static_cast<std::ptrdiff_t>(y) * ss, d = static_cast<std::ptrdiff_t>(y) * cw;
      mapRow(j.srcU + so, j.u + d, cw, chromaRange16, kTables.lc);
      mapRow(j.srcV + so, j.v + d, cw, chromaRange16, kTables.lc);
    }
    return;
  }
  for (int y = 0; y < ch; ++y) {
    const int sy = scaled ? (j.cropHeight >> 1) * y / ch : y;
    for (int x = 0; x < cw; ++x) {
      const int sx = scaled ? (j.cropWidth >> 1) * x / cw : x;
      const std::ptrdiff_t so = static_cast<std::ptrdiff_t>(sy) * ss + sx;
      const std::ptrdiff_t d = static_cast<std::ptrdiff_t>(y) * cw + x;
      j.u[d] = kTables.lc[j.srcU[so]];
      j.v[d] = kTables.lc[j.srcV[so]];
    }
  }
}

void planar9Chroma(const ConvertJob& j, bool scaled) {
  // The source has one chroma sample per 4x4 luma pixels and the target one per 2x2. The target
  // planes are covered completely when width and height are multiples of four.
  const int qw = j.width >> 2, qh = j.height >> 2, ss = j.srcWidth >> 2, cw = j.width >> 1;
  for (int y = 0; y < qh; ++y) {
    const int sy = scaled ? (j.cropHeight >> 2) * y / qh : y;
    for (int x = 0; x < qw; ++x) {
      const int sx = scaled ? (j.cropWidth >> 2) * x / qw : x;
      const std::ptrdiff_t so = static_cast<std::ptrdiff_t>(sy) * ss + sx;
      const unsigned char u = kTables.lc[j.srcU[so]], v = kTables.lc[j.srcV[so]];
      // Writes the sample to a 2x2 block: source column 3 of row 1 fills columns 6 and 7 of rows 2
      // and 3.
      for (int dy = 0; dy < 2; ++dy) {
        const std::ptrdiff_t d = static_cast<std::ptrdiff_t>(2 * y + dy) * cw + 2 * x;
        j.u[d] = j.u[d + 1] = u;
        j.v[d] = j.v[d + 1] = v;
      }
    }
  }
}

}  // namespace

// Any int is accepted, since it is clamped first: -5 gives 16 and 300 gives 235.
unsigned char lumaRange(int x) { return kTables.ly[sat(x)]; }
unsigned char chromaRange(int x) { return kTables.lc[sat(x)]; }

// Returns false for a depth it does not know and leaves the target untouched. With `scaled` false
// the crop fields are not used and pixels are taken one to one.
bool runConversion(const ConvertJob& j, bool scaled, int bpp) {
  switch (bpp) {
    case 16:
    case 24:
    case 32:
      if (scaled)
        convertRgb(
            j, bpp, [&](int x) { return j.cropWidth * x / j.width; },
            [&](int y) { return j.cropHeight * y / j.height; });
      else if (!plainRgbPacked(j, bpp))
        convertRgb(
            j, bpp, [](int x) { return x; }, [](int y) { return y; });
      return true;
    case 12:
      planarLuma(j, scaled);
      planar12Chroma(j, scaled);
      return true;
    case 9:
      planarLuma(j, scaled);
      planar9Chroma(j, scaled);
      return true;
    default: return false;
  }
}

}  // namespace vidraft

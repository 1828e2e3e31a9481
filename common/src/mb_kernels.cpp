// Macroblock kernels with SSE2: bytes are widened to 16-bit lanes against a
// zero register and packed back with unsigned saturation.  Two-sample
// averages use pavgb, which is exactly (a + b + 1) >> 1; four-sample
// averages are summed in 16-bit lanes.  The plain forms below give the same
// results one sample at a time.
#include "corvane/mb_kernels.h"

#include <emmintrin.h>

#include <cstddef>

#include "platform/cpu.h"

namespace {

// Destination of luma row r (0..15), left or right half, in the block array.
inline short* lumaRow(short* mb, int r, int right) { return mb + ((r >> 3) * 2 + right) * 64 + (r & 7) * 8; }

// Both forms give equal results, so this choice affects speed only. It is made again on each
// kernel call.
inline bool vectorForms() { return vy::cpuHas(vy::CpuLevel::Sse2); }

// One predicted sample at p; reads only the samples the half flags need.
inline short predictedSample(const unsigned char* p, std::ptrdiff_t s, int hx, int hy) {
  // Adding 2 before the shift rounds to nearest: 10, 11, 12 and 14 sum to 47, and 49 >> 2 is 12.
  if (hx && hy) return static_cast<short>((p[0] + p[1] + p[s] + p[s + 1] + 2) >> 2);
  if (hx) return static_cast<short>((p[0] + p[1] + 1) >> 1);
  if (hy) return static_cast<short>((p[0] + p[s] + 1) >> 1);
  return p[0];
}

// Limits a value to a byte as _mm_packus_epi16 does: -5 becomes 0 and 300 becomes 255.
inline unsigned char saturated(short v) { return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Spreads the rows over four 8x8 blocks of 64 shorts: 0 and 1 on top, 2 and 3 below. Row 9, column
// 10 goes to block 3, at 3 * 64 + 1 * 8 + 2 = 202.
void predict16Plain(const unsigned char* p, std::ptrdiff_t s, int hx, int hy, short* mb) {
  for (int r = 0; r < 16; ++r, p += s)
    for (int c = 0; c < 16; ++c) lumaRow(mb, r, c >> 3)[c & 7] = predictedSample(p + c, s, hx, hy);
}

void predict8Plain(const unsigned char* p, std::ptrdiff_t s, int hx, int hy, short* blk) {
  for (int r = 0; r < 8; ++r, p += s)
    for (int c = 0; c < 8; ++c) blk[r * 8 + c] = predictedSample(p + c, s, hx, hy);
}

inline __m128i load16(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// Reads exactly 8 bytes, so an 8x8 block at the end of a plane is not read past its edge.
inline __m128i load8(const unsigned char* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void store8x16(short* dst, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v); }

// 16x16 prediction from p (stride s) with half flags hx, hy.
void predict16(const unsigned char* p, std::ptrdiff_t s, int hx, int hy, short* mb) {
  // The half flags widen the area read: hx needs a 17th column and hy a 17th row, which the caller
  // must make sure exist.
  if (!vectorForms()) return predict16Plain(p, s, hx, hy, mb);
  const __m128i zero = _mm_setzero_si128();
  for (int r = 0; r < 16; ++r, p += s) {
    __m128i lo, hi;
    if (hx && hy) {
      const __m128i a = load16(p), b = load16(p + 1), c = load16(p + s), d = load16(p + s + 1);
      const __m128i two = _mm_set1_epi16(2);
      // Four bytes plus 2 reach at most 1022, which fits a 16-bit lane. Chaining two pavgb would
      // round twice: 0, 1, 0, 0 would give 1, while the exact result is (1 + 2) >> 2 = 0.
      lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero)),
                         _mm_add_epi16(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(d, zero)));
      hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero)),
                         _mm_add_epi16(_mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(d, zero)));
      lo = _mm_srli_epi16(_mm_add_epi16(lo, two), 2);
      hi = _mm_srli_epi16(_mm_add_epi16(hi, two), 2);
    } else {
      // At most one flag is set here, so at most one average is applied; with neither set the
      // samples are plain copies.
      __m128i v = load16(p);
      if (hx) v = _mm_avg_epu8(v, load16(p + 1));
      if (hy) v = _mm_avg_epu8(v, load16(p + s));
      lo = _mm_unpacklo_epi8(v, zero);
      hi = _mm_unpackhi_epi8(v, zero);
    }
    // The low eight columns go to the left block and the high eight to the right one. The stores
    // are unaligned, so mb needs no 16-byte alignment.
    store8x16(lumaRow(mb, r, 0), lo);
    store8x16(lumaRow(mb, r, 1), hi);
  }
}

// 8x8 prediction from p (stride s) with half flags hx, hy into one block.
void predict8(const unsigned char* p, std::ptrdiff_t s, int hx, int hy, short* blk) {
  // Works as predict16 does, but fills one block of 64 consecutive shorts, and the flags ask for a
  // ninth column or row.
  if (!vectorForms()) return predict8Plain(p, s, hx, hy, blk);
  const __m128i zero = _mm_setzero_si128();
  for (int r = 0; r < 8; ++r, p += s) {
    __m128i out;
    if (hx && hy) {
      const __m128i sum = _mm_add_epi16(
          _mm_add_epi16(_mm_unpacklo_epi8(load8(p), zero), _mm_unpacklo_epi8(load8(p + 1), zero)),
          _mm_add_epi16(_mm_unpacklo_epi8(load8(p + s), zero), _mm_unpacklo_epi8(load8(p + s + 1), zero)));
      out = _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(2)), 2);
    } else {
      __m128i v = load8(p);
      if (hx) v = _mm_avg_epu8(v, load8(p + 1));
      if (hy) v = _mm_avg_epu8(v, load8(p + s));
      out = _mm_unpacklo_epi8(v, zero);
    }
    store8x16(blk + r * 8, out);
  }
}

// With both flags 0 the prediction is a plain widening copy.
inline void getBlock8(const unsigned char* p, std::ptrdiff_t s, short* blk) { predict8(p, s, 0, 0, blk); }

inline void putBlock8(unsigned char* p, std::ptrdiff_t s, const short* blk) {
  if (!vectorForms()) {
    for (int r = 0; r < 8; ++r, p += s)
      for (int c = 0; c < 8; ++c) p[c] = saturated(blk[r * 8 + c]);
    return;
  }
  for (int r = 0; r < 8; ++r, p += s) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + r * 8));
    // v is packed with itself only to fill the register; the low 8 bytes are stored, so the
    // neighbouring block stays untouched.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v));
  }
}

// Splits a half-sample component into its floor integer part and half flag.
inline int intPart(int v) { return v >> 1; }
// Goes with the floor in intPart, also below zero: -3 splits into -2 and a flag of 1, which is
// -1.5 samples. Division by 2 would give -1 and point to the wrong place.
inline int halfFlag(int v) { return v & 1; }

}  // namespace

// mbx and mby count macroblocks and width is also the stride. With width 352, mbx 3 and mby 2, the
// block starts at 32 * 352 + 48 = 11312. Nothing is checked against the frame's size.
void getMB_Y_MMX(TVideoFrame* frame, short* mb, int mbx, int mby, int width) {
  const std::ptrdiff_t s = width;
  predict16(frame->y + (16 * mby) * s + 16 * mbx, s, 0, 0, mb);
}

// Chroma planes have half the width and 8x8 samples per macroblock; U fills block 4 and V block 5,
// after the four luma blocks.
void getMB_C_MMX(TVideoFrame* frame, short* mb, int mbx, int mby, int width) {
  const std::ptrdiff_t s = width / 2;
  const std::ptrdiff_t off = (8 * mby) * s + 8 * mbx;
  getBlock8(frame->u + off, s, mb + 4 * 64);
  getBlock8(frame->v + off, s, mb + 5 * 64);
}

// Reverses getMB_Y_MMX: each row is joined again from its left and right blocks and limited to
// 0..255, since the shorts may lie outside that range.
void putMB_Y_MMX(TVideoFrame* frame, short* mb, int mbx, int mby, int width) {
  const std::ptrdiff_t s = width;
  unsigned char* p = frame->y + (16 * mby) * s + 16 * mbx;
  if (!vectorForms()) {
    for (int r = 0; r < 16; ++r, p += s)
      for (int c = 0; c < 16; ++c) p[c] = saturated(lumaRow(mb, r, c >> 3)[c & 7]);
    return;
  }
  for (int r = 0; r < 16; ++r, p += s) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lumaRow(mb, r, 0)));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lumaRow(mb, r, 1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(lo, hi));
  }
}

void putMB_C_MMX(TVideoFrame* frame, short* mb, int mbx, int mby, int width) {
  const std::ptrdiff_t s = width / 2;
  const std::ptrdiff_t off = (8 * mby) * s + 8 * mbx;
  putBlock8(frame->u + off, s, mb + 4 * 64);
  putBlock8(frame->v + off, s, mb + 5 * 64);
}

// Vectors are in half samples: mvx -3 and mvy 4 start the block 2 columns left and 2 rows down,
// with hx 1 and hy 0. The vector is not clipped, so the block and its extra row or column must lie
// inside the plane.
void getMBMC_Y_MMX(TVideoFrame* frame, short* mb, int mbx, int mby, int mvx, int mvy, int width) {
  const std::ptrdiff_t s = width;
  const unsigned char* p = frame->y + (16 * mby + intPart(mvy)) * s + 16 * mbx + intPart(mvx);
  predict16(p, s, halfFlag(mvx), halfFlag(mvy), mb);
}

// The luma vector is turned into a chroma one first, and that is split into whole and half samples
// on the chroma plane. U and V share the offset and flags.
void getMBMC_C_MMX(TVideoFrame* frame, short* mb, int mbx, int mby, int mvx, int mvy, int width) {
  const std::ptrdiff_t s = width / 2;
  const int cx = chromaVectorFromLuma(mvx);
  const int cy = chromaVectorFromLuma(mvy);
  const std::ptrdiff_t off = (8 * mby + intPart(cy)) * s + 8 * mbx + intPart(cx);
  predict8(frame->u + off, s, halfFlag(cx), halfFlag(cy), mb + 4 * 64);
  predict8(frame->v + off, s, halfFlag(cx), halfFlag(cy), mb + 5 * 64);
}

// Macroblock moves between the 8-bit pictures and the six-block int16
// arrays, and the half-sample motion-compensated fetch.
#include <emmintrin.h>

#include <cstring>

#include "vidraft/frame_buffer.h"

namespace {

inline short* lumaRow(short* mb, int r, int right) { return mb + ((r >> 3) * 2 + right) * 64 + (r & 7) * 8; }

inline unsigned char sat8(int v) { return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Plain prediction of an n x n area (n = 16 or 8) from p with stride s.
template <int N>
void predictPlain(const unsigned char* p, std::ptrdiff_t s, int hx, int hy, int rc, short* out, bool luma) {
  for (int r = 0; r < N; ++r) {
    const unsigned char* a = p + r * s;
    for (int c = 0; c < N; ++c) {
      int v;
      if (!hx && !hy)
        v = a[c];
      else if (hx && !hy)
        v = (a[c] + a[c + 1] + 1 - rc) >> 1;
      else if (!hx && hy)
        v = (a[c] + a[c + s] + 1 - rc) >> 1;
      else
        v = (a[c] + a[c + 1] + a[c + s] + a[c + s + 1] + 2 - rc) >> 2;
      if (luma)
        lumaRow(out, r, c >> 3)[c & 7] = static_cast<short>(v);
      else
        out[r * 8 + c] = static_cast<short>(v);
    }
  }
}

// Packed prediction of 8 samples of one row into dst.
inline void predictRow8(const unsigned char* a, std::ptrdiff_t s, int hx, int hy, __m128i k1, __m128i k2, short* dst) {
  const __m128i zero = _mm_setzero_si128();
  auto ld = [&](const unsigned char* q) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)), zero);
  };
  __m128i v = ld(a);
  if (hx && hy) {
    v = _mm_add_epi16(_mm_add_epi16(v, ld(a + 1)), _mm_add_epi16(ld(a + s), ld(a + s + 1)));
    v = _mm_srli_epi16(_mm_add_epi16(v, k2), 2);
  } else if (hx) {
    v = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(v, ld(a + 1)), k1), 1);
  } else if (hy) {
    v = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(v, ld(a + s)), k1), 1);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
}

inline void split(int mv, int& i, int& h) {
  i = mv >> 1;  // floor
  h = mv - 2 * i;
}

inline int chromaComponent(int v) { return (v % 4 == 0) ? (v >> 1) : ((v | 2) >> 1); }

}  // namespace

void TFrameBuffer::getMB_Y(TVideoFrame* f, short* mb, int mbx, int mby) {
  const unsigned char* p = f->y + static_cast<std::ptrdiff_t>(16 * mby) * width + 16 * mbx;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) lumaRow(mb, r, c >> 3)[c & 7] = p[r * width + c];
}

void TFrameBuffer::getMB_C(TVideoFrame* f, short* mb, int mbx, int mby) {
  const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(8 * mby) * chromaWidth + 8 * mbx;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      mb[256 + r * 8 + c] = f->u[off + r * chromaWidth + c];
      mb[320 + r * 8 + c] = f->v[off + r * chromaWidth + c];
    }
}

void TFrameBuffer::putMB_Y(TVideoFrame* f, short* mb, int mbx, int mby) {
  unsigned char* p = f->y + static_cast<std::ptrdiff_t>(16 * mby) * width + 16 * mbx;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) p[r * width + c] = sat8(lumaRow(mb, r, c >> 3)[c & 7]);
}

void TFrameBuffer::putMB_C(TVideoFrame* f, short* mb, int mbx, int mby) {
  const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(8 * mby) * chromaWidth + 8 * mbx;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      f->u[off + r * chromaWidth + c] = sat8(mb[256 + r * 8 + c]);
      f->v[off + r * chromaWidth + c] = sat8(mb[320 + r * 8 + c]);
    }
}

void TFrameBuffer::getMBMC_Y(TVideoFrame* ref, short* mb, int mbx, int mby, int mvx, int mvy, int rounding) {
  int ix, hx, iy, hy;
  split(mvx, ix, hx);
  split(mvy, iy, hy);
  const unsigned char* p = ref->y + static_cast<std::ptrdiff_t>(16 * mby + iy) * width + 16 * mbx + ix;
  predictPlain<16>(p, width, hx, hy, rounding ? 1 : 0, mb, true);
}

void TFrameBuffer::getMBMC_C(TVideoFrame* ref, short* mb, int mbx, int mby, int mvx, int mvy, int rounding) {
  int ix, hx, iy, hy;
  split(chromaComponent(mvx), ix, hx);
  split(chromaComponent(mvy), iy, hy);
  const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(8 * mby + iy) * chromaWidth + 8 * mbx + ix;
  predictPlain<8>(ref->u + off, chromaWidth, hx, hy, rounding ? 1 : 0, mb + 256, false);
  predictPlain<8>(ref->v + off, chromaWidth, hx, hy, rounding ? 1 : 0, mb + 320, false);
}

namespace {

// Packed prediction of the 16 x 16 luma area at p into the four blocks of mb,
// a whole row at a time; HX, HY the half-sample flags.
template <bool HX, bool HY>
void predictLuma16(const unsigned char* p, std::ptrdiff_t s, int rc, short* mb) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i k1 = _mm_set1_epi16(static_cast<short>(1 - rc)), k2 = _mm_set1_epi16(static_cast<short>(2 - rc));
  auto ld = [](const unsigned char* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  for (int r = 0; r < 16; ++r, p += s) {
    const __m128i a = ld(p);
    __m128i lo = _mm_unpacklo_epi8(a, zero), hi = _mm_unpackhi_epi8(a, zero);
    if (HX && HY) {
      const __m128i b = ld(p + 1), c = ld(p + s), d = ld(p + s + 1);
      lo = _mm_add_epi16(_mm_add_epi16(lo, _mm_unpacklo_epi8(b, zero)),
                         _mm_add_epi16(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(d, zero)));
      hi = _mm_add_epi16(_mm_add_epi16(hi, _mm_unpackhi_epi8(b, zero)),
                         _mm_add_epi16(_mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(d, zero)));
      lo = _mm_srli_epi16(_mm_add_epi16(lo, k2), 2);
      hi = _mm_srli_epi16(_mm_add_epi16(hi, k2), 2);
    } else if (HX || HY) {
      const __m128i b = ld(HX ? p + 1 : p + s);
      lo = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(lo, _mm_unpacklo_epi8(b, zero)), k1), 1);
      hi = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(hi, _mm_unpackhi_epi8(b, zero)), k1), 1);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lumaRow(mb, r, 0)), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lumaRow(mb, r, 1)), hi);
  }
}

}  // namespace

void TFrameBuffer::getMBMC_Y_MMX(TVideoFrame* ref, short* mb, int mbx, int mby, int mvx, int mvy, int rounding) {
  int ix, hx, iy, hy;
  split(mvx, ix, hx);
  split(mvy, iy, hy);
  const int rc = rounding ? 1 : 0;
  const unsigned char* p = ref->y + static_cast<std::ptrdiff_t>(16 * mby + iy) * width + 16 * mbx + ix;
  if (hx && hy)
    predictLuma16<true, true>(p, width, rc, mb);
  else if (hx)
    predictLuma16<true, false>(p, width, rc, mb);
  else if (hy)
    predictLuma16<false, true>(p, width, rc, mb);
  else
    predictLuma16<false, false>(p, width, rc, mb);
}

void TFrameBuffer::getMBMC_C_MMX(TVideoFrame* ref, short* mb, int mbx, int mby, int mvx, int mvy, int rounding) {
  int ix, hx, iy, hy;
  split(chromaComponent(mvx), ix, hx);
  split(chromaComponent(mvy), iy, hy);
  const int rc = rounding ? 1 : 0;
  const __m128i k1 = _mm_set1_epi16(static_cast<short>(1 - rc)), k2 = _mm_set1_epi16(static_cast<short>(2 - rc));
  const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(8 * mby + iy) * chromaWidth + 8 * mbx + ix;
  for (int r = 0; r < 8; ++r) {
    predictRow8(ref->u + off + r * chromaWidth, chromaWidth, hx, hy, k1, k2, mb + 256 + r * 8);
    predictRow8(ref->v + off + r * chromaWidth, chromaWidth, hx, hy, k1, k2, mb + 320 + r * 8);
  }
}

void TFrameBuffer::copyFrame_MMX(TVideoFrame* dst, TVideoFrame* src) {
  if (dst == src) return;
  std::memcpy(dst->y, src->y, static_cast<size_t>(lumaSize));
  std::memcpy(dst->u, src->u, static_cast<size_t>(chromaSize));
  std::memcpy(dst->v, src->v, static_cast<size_t>(chromaSize));
}

void TFrameBuffer::copyReadFrame(unsigned char* y, unsigned char* u, unsigned char* v) {
  std::memcpy(y, inputFrame->y, static_cast<size_t>(lumaSize));
  std::memcpy(u, inputFrame->u, static_cast<size_t>(chromaSize));
  std::memcpy(v, inputFrame->v, static_cast<size_t>(chromaSize));
}

// Studio-range BT.601 YUV 4:2:0 to full-range RGB24, in 16-bit fixed point,
// and the scaler's weighted row sums, each plain and with AVX2.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kobalt/rgb_scaler.h"
#include "rgb_rows.h"

namespace {

// 255/219 for luma; 255/224 x (1.402, 0.714136, 0.344136, 1.772) for chroma.
constexpr std::int32_t kY = 76309;
constexpr std::int32_t kRv = 104597;
constexpr std::int32_t kGv = 53279;
constexpr std::int32_t kGu = 25675;
constexpr std::int32_t kBu = 132201;
// Half of one output level in 16.16, so that the later shift by 16 rounds to nearest instead of
// down.
constexpr std::int32_t kHalf = 1 << 15;

// Clamping comes before the shift, so the narrowing to a byte can't wrap. For y = 235 with neutral
// chroma, 76309 x 219 = 16711671; adding kHalf passes 255 << 16, and the result is 255. Without
// the half it would be 254.
inline BYTE level(std::int32_t v) { return BYTE(std::clamp(v + kHalf, 0, 255 << 16) >> 16); }

// Bytes go out in blue, green, red order. Even the extreme inputs stay near 35 million in size,
// well inside 32 bits. Luma below 16 makes l negative, which level() turns into 0 unless chroma
// lifts it.
inline void pixel(BYTE* out, BYTE y, BYTE u, BYTE v) {
  const std::int32_t l = kY * (y - 16);
  const std::int32_t cu = u - 128, cv = v - 128;
  out[0] = level(l + kBu * cu);
  out[1] = level(l - kGu * cu - kGv * cv);
  out[2] = level(l + kRv * cv);
}

// Eight pixels a step in 32-bit lanes, the same sums and the same clamp as
// the plain form.  Each step stores 28 bytes (24 of them its own), so the
// vector loop stops where that would pass the end of the row.
__attribute__((target("avx2"))) void i420RowAvx2(BYTE* out, const BYTE* ys, const BYTE* us,
                                                 const BYTE* vs, int width) {
  const __m256i c16 = _mm256_set1_epi32(16), c128 = _mm256_set1_epi32(128);
  const __m256i y = _mm256_set1_epi32(kY), bu = _mm256_set1_epi32(kBu), gu = _mm256_set1_epi32(kGu),
                gv = _mm256_set1_epi32(kGv), rv = _mm256_set1_epi32(kRv),
                half = _mm256_set1_epi32(kHalf), top = _mm256_set1_epi32(255 << 16),
                zero = _mm256_setzero_si256();
  // Blue, green, red of four pixels into the low 12 bytes of each lane.
  const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0,
                                        1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  // The lambda is a function of its own, so it carries the target attribute too. After the max
  // with zero no lane is negative, which makes the logical shift equal to the plain form's.
  auto levels = [&](__m256i v) __attribute__((target("avx2"))) {
    return _mm256_srli_epi32(
        _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(v, half), zero), top), 16);
  };
  int x = 0;
  // 28 bytes from pixel x need width >= x + 10. At width 18 the steps start at 0 and 8, and the
  // second ends at byte 52 of 54; at width 16 only the first runs.
  for (; x + 10 <= width; x += 8) {
    std::int32_t u4, v4;
    // Four chroma samples serve eight pixels; memcpy allows any alignment and reads no more than
    // these four bytes.
    std::memcpy(&u4, us + x / 2, 4);
    std::memcpy(&v4, vs + x / 2, 4);
    const __m128i uu = _mm_cvtsi32_si128(u4), vv = _mm_cvtsi32_si128(v4);
    const __m256i l = _mm256_mullo_epi32(
        _mm256_sub_epi32(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ys + x))), c16),
        y);
    // Unpacking a register with itself doubles each sample (u0 u0 u1 u1 ...), the vector
    // counterpart of us[x / 2]. It relies on x being even, which steps of 8 keep.
    const __m256i cu = _mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_unpacklo_epi8(uu, uu)), c128);
    const __m256i cv = _mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_unpacklo_epi8(vv, vv)), c128);
    const __m256i b = levels(_mm256_add_epi32(l, _mm256_mullo_epi32(cu, bu)));
    const __m256i g = levels(_mm256_sub_epi32(_mm256_sub_epi32(l, _mm256_mullo_epi32(cu, gu)),
                                              _mm256_mullo_epi32(cv, gv)));
    const __m256i r = levels(_mm256_add_epi32(l, _mm256_mullo_epi32(cv, rv)));
    // Each level is at most 255, so the shifted values occupy separate bytes and can be joined
    // with OR.
    const __m256i bgr = _mm256_shuffle_epi8(
        _mm256_or_si256(b, _mm256_or_si256(_mm256_slli_epi32(g, 8), _mm256_slli_epi32(r, 16))),
        pack);
    BYTE* o = out + x * 3;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(bgr));
    // Overwrites the four zero bytes that the first store left behind its 12. This store's own
    // four spill into the next pixels, which a later step or the tail fills, so the work must run
    // left to right.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 12), _mm256_extracti128_si256(bgr, 1));
  }
  for (; x < width; ++x) pixel(out + x * 3, ys[x], us[x / 2], vs[x / 2]);
}

// p x weight as one 16-bit multiply-add per lane: the bytes widened to
// 32-bit lanes pair with (weight, 0).
__attribute__((target("avx2"))) inline __m256i weighted8(const BYTE* p, __m256i w) {
  // The multiply takes signed 16-bit halves, so the weight must stay below 32768; the limit of
  // 4096 ensures that, and the largest product is 255 x 4096 = 1044480.
  return _mm256_madd_epi16(
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))), w);
}

__attribute__((target("avx2"))) void addWeightedAvx2(std::uint32_t* sums, const BYTE* p, int n,
                                                     std::uint32_t weight) {
  const __m256i w = _mm256_set1_epi32(std::int32_t(weight));
  int i = 0;
  // Whole groups of eight only, so neither the bytes nor the sums are touched past n; with n = 30,
  // three steps leave six entries to the plain loop.
  for (; i + 8 <= n; i += 8) {
    __m256i* s = reinterpret_cast<__m256i*>(sums + i);
    _mm256_storeu_si256(s, _mm256_add_epi32(_mm256_loadu_si256(s), weighted8(p + i, w)));
  }
  for (; i < n; ++i) sums[i] += p[i] * weight;
}

// Overwrites the old sums, so they needn't be cleared first; a weight of 0 simply zeroes them.
__attribute__((target("avx2"))) void setWeightedAvx2(std::uint32_t* sums, const BYTE* p, int n,
                                                     std::uint32_t weight) {
  const __m256i w = _mm256_set1_epi32(std::int32_t(weight));
  int i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i), weighted8(p + i, w));
  for (; i < n; ++i) sums[i] = p[i] * weight;
}

bool avx2() {
  // The processor is asked once, on the first call; later calls reuse the answer.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

}  // namespace

namespace kobalt_rows {

void I420RowPlain(BYTE* out, const BYTE* y, const BYTE* u, const BYTE* v, int width) {
  // Two neighbouring pixels share a chroma sample. A width of 5 uses indexes 0, 0, 1, 1, 2, hence
  // the rounded-up chroma length.
  for (int x = 0; x < width; ++x) pixel(out + x * 3, y[x], u[x / 2], v[x / 2]);
}

void I420Row(BYTE* out, const BYTE* y, const BYTE* u, const BYTE* v, int width) {
  if (avx2())
    i420RowAvx2(out, y, u, v, width);
  else
    I420RowPlain(out, y, u, v, width);
}

void AddWeightedPlain(std::uint32_t* sums, const BYTE* p, int n, std::uint32_t weight) {
  for (int i = 0; i < n; ++i) sums[i] += p[i] * weight;
}

void SetWeightedPlain(std::uint32_t* sums, const BYTE* p, int n, std::uint32_t weight) {
  for (int i = 0; i < n; ++i) sums[i] = p[i] * weight;
}

void AddWeighted(std::uint32_t* sums, const BYTE* p, int n, std::uint32_t weight) {
  if (avx2())
    addWeightedAvx2(sums, p, n, weight);
  else
    AddWeightedPlain(sums, p, n, weight);
}

void SetWeighted(std::uint32_t* sums, const BYTE* p, int n, std::uint32_t weight) {
  if (avx2())
    setWeightedAvx2(sums, p, n, weight);
  else
    SetWeightedPlain(sums, p, n, weight);
}

}  // namespace kobalt_rows

// Picture rows 2k and 2k + 1 share chroma row k. Offsets are widened before multiplying, so large
// pictures don't overflow int and a negative stride walks upwards. Only width x 3 bytes of each
// destination row are written.
void I420ToRgb24(BYTE* dst, int dstStride, const BYTE* y, int yStride, const BYTE* u, int uStride,
                 const BYTE* v, int vStride, int width, int height) {
  for (int row = 0; row < height; ++row)
    kobalt_rows::I420Row(dst + std::ptrdiff_t(row) * dstStride, y + std::ptrdiff_t(row) * yStride,
                         u + std::ptrdiff_t(row / 2) * uStride,
                         v + std::ptrdiff_t(row / 2) * vStride, width);
}

#include "motion_search.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/cpu.h"

namespace vidraft {

namespace {

// Rank of each displacement (dx, dy), |dx|, |dy| <= 15, in the ring search:
// the centre first, then ring by ring, each ring from its top-left corner
// along the top edge, down the right edge, back along the bottom edge and
// up the left edge.
struct RingOrder {
  uint16_t rank[31][31];
  uint32_t rank32[31][48];  // the same, padded for loads of eight
  int8_t dxOf[961], dyOf[961];
  RingOrder() {
    rank[15][15] = 0;
    dxOf[0] = dyOf[0] = 0;
    int next = 1;
    for (int ring = 1; ring <= 15; ++ring) {
      int dx = -ring, dy = -ring;
      for (int k = 0; k < 8 * ring; ++k) {
        dxOf[next] = static_cast<int8_t>(dx);
        dyOf[next] = static_cast<int8_t>(dy);
        rank[dy + 15][dx + 15] = static_cast<uint16_t>(next++);
        if (k < 2 * ring)
          ++dx;
        else if (k < 4 * ring)
          ++dy;
        else if (k < 6 * ring)
          --dx;
        else
          --dy;
      }
    }
    for (int y = 0; y < 31; ++y)
      for (int x = 0; x < 48; ++x) rank32[y][x] = x < 31 ? rank[y][x] : 1023;
  }
};
const RingOrder kRingOrder;

constexpr int kWindowStride = 49;  // the search window's row length

// Lanes past the last valid position read as the largest SAD.
alignas(16) const uint16_t kTailMask[16] = {0,      0,      0,      0,      0,      0,      0,      0,
                                            0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};

// The same for vectors of sixteen positions.
alignas(32) const uint16_t kTailMask16[32] = {0,      0,      0,      0,      0,      0,      0,      0,
                                              0,      0,      0,      0,      0,      0,      0,      0,
                                              0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
                                              0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};

inline int horizontalSum(__m128i acc) { return _mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8)); }

}  // namespace

int blockSad16(const uint8_t* ref, const uint8_t* cur, int refStride, int bound) {
  __m128i acc = _mm_setzero_si128();
  for (int r = 0; r < 16; ++r) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref + r * refStride));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + r * 16));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(a, b));
    if ((r & 3) == 3 || r == 15) {
      const int sum = horizontalSum(acc);
      if (sum >= bound) return sum;
    }
  }
  return horizontalSum(acc);
}

namespace {

// SADs of the 16x16 block cur (stride 16) against the blocks at ref + 0 ..
// ref + 7 (stride kWindowStride).
void sad8Sse2(const uint8_t* ref, const uint8_t* cur, uint16_t out[8]) {
  __m128i acc[8];
  for (int i = 0; i < 8; ++i) acc[i] = _mm_setzero_si128();
  for (int r = 0; r < 16; ++r) {
    const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(cur + 16 * r));
    const uint8_t* row = ref + r * kWindowStride;
    for (int i = 0; i < 8; ++i)
      acc[i] = _mm_add_epi64(acc[i], _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)), c));
  }
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint16_t>(horizontalSum(acc[i]));
}

}  // namespace

// Every position: the smallest (SAD, rank) key.
uint32_t TMotionSearch::fullSearchPlain(int ox, int oy, int dxMin, int dxMax, int dyMin, int dyMax) const {
  uint32_t bestKey = UINT32_MAX;
  alignas(16) uint16_t sads[32];
  for (int dy = dyMin; dy <= dyMax; ++dy) {
    const uint8_t* rowBase = window_ + (oy + dy) * kWindowStride + ox;
    for (int dx = dxMin; dx <= dxMax; dx += 8) sad8Sse2(rowBase + dx, cur_, sads + (dx - dxMin));
    const uint16_t* rank = kRingOrder.rank[dy + 15] + 15;
    for (int dx = dxMin; dx <= dxMax; ++dx) {
      const uint32_t key = static_cast<uint32_t>(sads[dx - dxMin]) << 10 | rank[dx];
      if (key < bestKey) bestKey = key;
    }
  }
  return bestKey;
}

namespace {

// Eight horizontal positions at once: in each 128-bit lane the multiple
// SAD instruction sums 4-sample groups at 8 consecutive offsets; the lanes
// hold the row from offset 0 and from offset 8, so two instructions cover
// all four groups of a 16-sample row. Sums stay below 65536 (16 x 16 x 255).
// x: a window row as [offset 0..15 | offset 8..23]; c: the block's row in
// both lanes.
__attribute__((target("avx2"), always_inline)) inline __m256i rowSadAvx2(__m256i x, __m256i c) {
  return _mm256_add_epi16(_mm256_mpsadbw_epu8(x, c, 0x10), _mm256_mpsadbw_epu8(x, c, 0x3D));
}

__attribute__((target("avx2"), always_inline)) inline __m128i foldLanes(__m256i v) {
  return _mm_add_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

inline __m128i loadSums8(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

__attribute__((target("avx2"), always_inline)) inline __m256i loadSums16(const uint16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// A window row at p as [offset 0..15 | offset 8..23].
__attribute__((target("avx2"), always_inline)) inline __m256i windowRow(const uint8_t* p) {
  return _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), 0x94);
}

// The sums of the 16 samples from each position x of a row of `width`
// samples (readable 32 samples past its end).
__attribute__((target("avx2"))) void rowSums16(const uint8_t* row, int width, uint16_t* out) {
  const __m256i zero = _mm256_setzero_si256();
  for (int x = 0; x < width; x += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), foldLanes(rowSadAvx2(windowRow(row + x), zero)));
  }
}

__attribute__((target("avx2"), always_inline)) inline int smallestLane(__m128i v) {
  return _mm_cvtsi128_si32(_mm_minpos_epu16(v)) & 0xFFFF;
}

// The smallest (SAD, rank) key of the first `valid` positions of a group,
// or UINT32_MAX once no position of it can beat bound. Every position's SAD
// is at least its SAD over the rows summed so far plus, for the rows still
// to come, the differences of the row sums (rest[r] holds those of rows r
// to 15), so the group is left as soon as that bound exceeds `bound` in
// every lane; ties may still win on rank, so only a larger bound counts.
__attribute__((target("avx2"), always_inline)) inline uint32_t groupKeyAvx2(const uint8_t* rows, int rowStep,
                                                                            const __m256i* cur, const __m128i* rest,
                                                                            int bound, __m128i tail,
                                                                            const uint32_t* ranks) {
  __m256i acc = _mm256_setzero_si256();
#pragma GCC unroll 4
  for (int r = 0; r < 16; r += 4) {
    acc = _mm256_add_epi16(acc, rowSadAvx2(windowRow(rows + r * rowStep), _mm256_load_si256(cur + r)));
    acc = _mm256_add_epi16(acc, rowSadAvx2(windowRow(rows + (r + 1) * rowStep), _mm256_load_si256(cur + r + 1)));
    acc = _mm256_add_epi16(acc, rowSadAvx2(windowRow(rows + (r + 2) * rowStep), _mm256_load_si256(cur + r + 2)));
    acc = _mm256_add_epi16(acc, rowSadAvx2(windowRow(rows + (r + 3) * rowStep), _mm256_load_si256(cur + r + 3)));
    if (r < 12) {
      const __m128i low = _mm_or_si128(_mm_adds_epu16(foldLanes(acc), rest[r + 4]), tail);
      if (smallestLane(low) > bound) return UINT32_MAX;
    }
  }
  const __m128i sum = _mm_or_si128(foldLanes(acc), tail);
  __m256i keys = _mm256_or_si256(_mm256_slli_epi32(_mm256_cvtepu16_epi32(sum), 10),
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ranks)));
  keys = _mm256_min_epu32(keys, _mm256_permute2x128_si256(keys, keys, 1));
  keys = _mm256_min_epu32(keys, _mm256_shuffle_epi32(keys, 0x4E));
  keys = _mm256_min_epu32(keys, _mm256_shuffle_epi32(keys, 0xB1));
  return static_cast<uint32_t>(_mm256_cvtsi256_si32(keys));
}

}  // namespace

// Every position, in groups of eight in a row. A position's SAD is at least
// the difference of the sums of its block and ours, at least the sum of the
// differences of its four-row sums from ours, and at least that of its row
// sums; these bounds, each finer and dearer than the one before, show for
// most rows and groups that no position can beat the best so far before
// any SAD is computed. The group of the previous macroblock's vector goes
// first, then rows outwards from the centre and groups outwards within a
// row: the order only decides how soon groups can be left, never the
// result, since the smallest key wins.
__attribute__((target("avx2"))) uint32_t TMotionSearch::fullSearchAvx2(int ox, int oy, int dxMin, int dxMax, int dyMin,
                                                                       int dyMax) {
  uint32_t bestKey = UINT32_MAX;
  int bestSad = INT_MAX;
  const int groups = (dxMax - dxMin) / 8 + 1, centreGroup = -dxMin / 8;
  __m256i cur[16];
  __m128i curSums[16];
  const __m256i zero = _mm256_setzero_si256();
  for (int r = 0; r < 16; ++r) {
    const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(cur_ + 16 * r));
    cur[r] = _mm256_broadcastsi128_si256(c);
    const __m128i s = _mm_sad_epu8(c, _mm256_castsi256_si128(zero));
    curSums[r] = _mm_set1_epi16(static_cast<short>(_mm_cvtsi128_si32(s) + _mm_extract_epi16(s, 4)));
  }
  // The picture's sums of 16-sample rows, of four such rows and of whole
  // blocks at this window: entry (w, c) of each is at w * stride + c.
  const int stride = width_;
  const ptrdiff_t at = static_cast<ptrdiff_t>(windowY_) * stride + windowX_ + ox + dxMin;
  const uint16_t* rowSums = rowSums_.data() + at;
  const uint16_t* quadSums = quadSums_.data() + at;
  const uint16_t* blockSums = blockSums_.data() + at;
  int order[4], count = 0;
  for (int j = 0; j < 8 && count < groups; ++j) {
    const int g = (j & 1) ? centreGroup - (j + 1) / 2 : centreGroup + j / 2;
    if (g >= 0 && g < groups) order[count++] = g;
  }
  // The block's row sums in every lane, its whole sum and its four-row sums.
  __m256i curSums16[16];
  for (int r = 0; r < 16; ++r) curSums16[r] = _mm256_broadcastsi128_si256(curSums[r]);
  const int halves = (groups + 1) / 2;
  __m256i curTotal = _mm256_setzero_si256();
  for (int r = 0; r < 16; ++r) curTotal = _mm256_add_epi16(curTotal, curSums16[r]);
  __m256i curQuads16[4];
  for (int q = 0; q < 4; ++q)
    curQuads16[q] = _mm256_add_epi16(_mm256_add_epi16(curSums16[4 * q], curSums16[4 * q + 1]),
                                     _mm256_add_epi16(curSums16[4 * q + 2], curSums16[4 * q + 3]));
  const int lastValid = dxMax - dxMin + 1 - 16 * (halves - 1);  // positions of the last vector
  const __m256i tailLast = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTailMask16 + 16 - lastValid));
  // The differences of the sums of whole blocks from the block's: a coarse
  // bound that can leave a row of positions at once.
  auto blockBound = [&](int dy, int k) __attribute__((target("avx2"))) {
    const __m256i b = loadSums16(blockSums + (oy + dy) * stride + 16 * k);
    return _mm256_or_si256(_mm256_subs_epu16(b, curTotal), _mm256_subs_epu16(curTotal, b));
  };
  // Whether some position of row dy may still win on the coarse bound.
  auto rowOpen = [&](int dy) __attribute__((target("avx2"))) {
    __m256i m = _mm256_or_si256(blockBound(dy, halves - 1), tailLast);
    if (halves == 2) m = _mm256_min_epu16(m, blockBound(dy, 0));
    return smallestLane(_mm_min_epu16(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1))) <= bestSad;
  };
  // The differences of four-row sums: a bound between the two, 4
  // differences a position.
  auto quadBounds = [&](int dy, __m128i* bounds) __attribute__((target("avx2"))) {
    for (int k = 0; k < halves; ++k) {
      __m256i lb = _mm256_setzero_si256();
#pragma GCC unroll 4
      for (int q = 0; q < 4; ++q)
        lb = _mm256_add_epi16(lb, _mm256_abs_epi16(_mm256_sub_epi16(
                                      loadSums16(quadSums + (oy + dy + 4 * q) * stride + 16 * k), curQuads16[q])));
      bounds[2 * k] = _mm256_castsi256_si128(lb);
      bounds[2 * k + 1] = _mm256_extracti128_si256(lb, 1);
    }
  };
  // A group past the coarser bounds: the differences of its row sums bound
  // its SADs, those of the rows from r on bound what the rows from r add.
  auto tryGroup = [&](int dy, int g, __m128i bound) __attribute__((target("avx2"), always_inline)) {
    const int dx = dxMin + 8 * g;
    const int valid = dxMax - dx + 1;
    const __m128i tail = valid < 8 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTailMask + 8 - valid))
                                   : _mm_setzero_si128();
    if (smallestLane(_mm_or_si128(bound, tail)) > bestSad) return;
    const uint16_t* sums = rowSums + (oy + dy) * stride + 8 * g;
    __m128i rest[17];
    rest[16] = _mm_setzero_si128();
#pragma GCC unroll 16
    for (int r = 15; r >= 0; --r)
      rest[r] = _mm_add_epi16(rest[r + 1], _mm_abs_epi16(_mm_sub_epi16(loadSums8(sums + r * stride), curSums[r])));
    if (smallestLane(_mm_or_si128(rest[0], tail)) > bestSad) return;
    const uint32_t key = groupKeyAvx2(window_ + (oy + dy) * kWindowStride + ox + dx, kWindowStride, cur, rest, bestSad,
                                      tail, kRingOrder.rank32[dy + 15] + dx + 15);
    if (key < bestKey) {
      bestKey = key;
      bestSad = static_cast<int>(key >> 10);
    }
  };
  __m128i bounds[4];
  // The previous vector's group first: neighbours mostly move alike.
  int firstDy = lastDy_, firstG = -1;
  if (firstDy >= dyMin && firstDy <= dyMax && lastDx_ >= dxMin && lastDx_ <= dxMax) {
    firstG = (lastDx_ - dxMin) / 8;
    quadBounds(firstDy, bounds);
    tryGroup(firstDy, firstG, bounds[firstG]);
  }
  for (int i = 0; i <= 2 * 15; ++i) {
    const int dy = (i & 1) ? -((i + 1) / 2) : i / 2;
    if (dy < dyMin || dy > dyMax || !rowOpen(dy)) continue;
    quadBounds(dy, bounds);
    for (int j = 0; j < groups; ++j)
      if (dy != firstDy || order[j] != firstG) tryGroup(dy, order[j], bounds[order[j]]);
  }
  return bestKey;
}

TMotionSearch::TMotionSearch(int width, int height)
    : width_(width), height_(height), cols_(width / 16), rows_(height / 16), wide_(haveAvx2()) {
  std::memset(cur_, 0, sizeof cur_);
  std::memset(window_, 0, sizeof window_);
}

bool haveAvx2() { return vy::cpuHas(vy::CpuLevel::Avx2); }

void TMotionSearch::setPictures(const uint8_t* cur, const uint8_t* ref) {
  curLuma_ = cur;
  refLuma_ = ref;
  sumsOf_ = nullptr;
}

// The sums of the reference's 16-sample rows at every position, of four
// such rows and of sixteen (a whole block), for the search's bounds.
// Entries past the last whole position of a row or column hold partial
// sums; the search masks the positions they stand for.
void TMotionSearch::makeSums() {
  const size_t plane = static_cast<size_t>(width_) * height_ + 32;
  if (rowSums_.size() != plane) {
    rowSums_.assign(plane, 0);
    quadSums_.assign(plane, 0);
    blockSums_.assign(plane, 0);
  }
  // Each row with room for the reads past its end.
  rowBuf_.resize(static_cast<size_t>(width_) + 48, 0);
  for (int y = 0; y < height_; ++y) {
    std::memcpy(rowBuf_.data(), refLuma_ + static_cast<ptrdiff_t>(y) * width_, static_cast<size_t>(width_));
    rowSums16(rowBuf_.data(), width_, rowSums_.data() + static_cast<ptrdiff_t>(y) * width_);
  }
  // Eight positions a step (past a row's end into the planes' padding).
  auto add4 = [&](const uint16_t* p, ptrdiff_t step, uint16_t* out) {
    for (int x = 0; x < width_; x += 8) {
      auto ld = [&](ptrdiff_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x + k * step)); };
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                       _mm_add_epi16(_mm_add_epi16(ld(0), ld(1)), _mm_add_epi16(ld(2), ld(3))));
    }
  };
  for (int y = 0; y + 3 < height_; ++y)
    add4(rowSums_.data() + static_cast<ptrdiff_t>(y) * width_, width_,
         quadSums_.data() + static_cast<ptrdiff_t>(y) * width_);
  for (int y = 0; y + 15 < height_; ++y)
    add4(quadSums_.data() + static_cast<ptrdiff_t>(y) * width_, 4 * static_cast<ptrdiff_t>(width_),
         blockSums_.data() + static_cast<ptrdiff_t>(y) * width_);
  sumsOf_ = refLuma_;
}

void TMotionSearch::setRange(int rings) { range_ = rings < 1 ? 1 : rings > 15 ? 15 : rings; }

// SAD at a half-sample position whose top-left full sample is p.
int TMotionSearch::halfSad(const uint8_t* p, int s, int hx, int hy, int rc) const {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  const __m128i k2 = _mm_set1_epi16(static_cast<short>(2 - rc));
  auto ld = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  __m128i acc = _mm_setzero_si128();
  for (int r = 0; r < 16; ++r) {
    const uint8_t* a = p + r * s;
    __m128i v;
    if (hx && hy) {
      const __m128i p0 = ld(a), p1 = ld(a + 1), p2 = ld(a + s), p3 = ld(a + s + 1);
      __m128i lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(p0, zero), _mm_unpacklo_epi8(p1, zero)),
                                 _mm_add_epi16(_mm_unpacklo_epi8(p2, zero), _mm_unpacklo_epi8(p3, zero)));
      __m128i hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(p0, zero), _mm_unpackhi_epi8(p1, zero)),
                                 _mm_add_epi16(_mm_unpackhi_epi8(p2, zero), _mm_unpackhi_epi8(p3, zero)));
      lo = _mm_srli_epi16(_mm_add_epi16(lo, k2), 2);
      hi = _mm_srli_epi16(_mm_add_epi16(hi, k2), 2);
      v = _mm_packus_epi16(lo, hi);
    } else {
      const __m128i p0 = ld(a), p1 = ld(hx ? a + 1 : a + s);
      v = _mm_avg_epu8(p0, p1);                                                // (x + y + 1) >> 1
      if (rc) v = _mm_sub_epi8(v, _mm_and_si128(_mm_xor_si128(p0, p1), one));  // (x + y) >> 1
    }
    acc = _mm_add_epi64(acc, _mm_sad_epu8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(cur_ + 16 * r))));
  }
  return horizontalSum(acc);
}

namespace {

// 16 samples of row q and of the row below.
__attribute__((target("avx2"), always_inline)) inline __m256i twoRows(const uint8_t* q, int s) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + s)), 1);
}

}  // namespace

// The same, two rows a step.
__attribute__((target("avx2"))) int TMotionSearch::halfSadAvx2(const uint8_t* p, int s, int hx, int hy, int rc) const {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi8(1);
  const __m256i k2 = _mm256_set1_epi16(static_cast<short>(2 - rc));
  __m256i acc = _mm256_setzero_si256();
  for (int r = 0; r < 16; r += 2) {
    const uint8_t* a = p + r * s;
    __m256i v;
    if (hx && hy) {
      const __m256i p0 = twoRows(a, s), p1 = twoRows(a + 1, s), p2 = twoRows(a + s, s), p3 = twoRows(a + s + 1, s);
      __m256i lo = _mm256_add_epi16(_mm256_add_epi16(_mm256_unpacklo_epi8(p0, zero), _mm256_unpacklo_epi8(p1, zero)),
                                    _mm256_add_epi16(_mm256_unpacklo_epi8(p2, zero), _mm256_unpacklo_epi8(p3, zero)));
      __m256i hi = _mm256_add_epi16(_mm256_add_epi16(_mm256_unpackhi_epi8(p0, zero), _mm256_unpackhi_epi8(p1, zero)),
                                    _mm256_add_epi16(_mm256_unpackhi_epi8(p2, zero), _mm256_unpackhi_epi8(p3, zero)));
      lo = _mm256_srli_epi16(_mm256_add_epi16(lo, k2), 2);
      hi = _mm256_srli_epi16(_mm256_add_epi16(hi, k2), 2);
      v = _mm256_packus_epi16(lo, hi);  // per lane, so each row stays in order
    } else {
      const __m256i p0 = twoRows(a, s), p1 = twoRows(hx ? a + 1 : a + s, s);
      v = _mm256_avg_epu8(p0, p1);
      if (rc) v = _mm256_sub_epi8(v, _mm256_and_si256(_mm256_xor_si256(p0, p1), one));
    }
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(v, _mm256_load_si256(reinterpret_cast<const __m256i*>(cur_ + 16 * r))));
  }
  const __m128i sum = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  return horizontalSum(sum);
}

namespace {

// Rows of 16 x Moves samples from a picture into the window.
template <int Moves>
void copyRows(const uint8_t* from, int stride, uint8_t* to, int rows) {
  for (int r = 0; r < rows; ++r, from += stride, to += kWindowStride)
#pragma GCC unroll 3
    for (int k = 0; k < Moves; ++k)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16 * k),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16 * k)));
}

}  // namespace

namespace {

__attribute__((target("avx2"), always_inline)) inline __m256i widen(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

}  // namespace

// The SADs at the four diagonal half positions around full position (fx,
// fy) of the window, into sads[hy > 0][hx > 0], of those whose sides are
// open: each row's sums of horizontal neighbours serve the two positions
// above and below it.
__attribute__((target("avx2"))) void TMotionSearch::diagonalSadsAvx2(int fx, int fy, bool left, bool right, bool up,
                                                                     bool down, int rc, int sads[2][2]) const {
  __m256i sums[2][18];  // [right][row - fy + 1]
  const int first = up ? -1 : 0, last = down ? 16 : 15;
  for (int r = first; r <= last; ++r) {
    const uint8_t* p = window_ + (fy + r) * kWindowStride + fx;
    const __m256i mid = widen(p);
    if (left) sums[0][r + 1] = _mm256_add_epi16(widen(p - 1), mid);
    if (right) sums[1][r + 1] = _mm256_add_epi16(mid, widen(p + 1));
  }
  const __m256i k2 = _mm256_set1_epi16(static_cast<short>(2 - rc));
  for (int side = 0; side < 2; ++side) {
    if (!(side ? right : left)) continue;
    for (int below = 0; below < 2; ++below) {
      if (!(below ? down : up)) continue;
      const __m256i* h = sums[side] + (below ? 1 : 0);  // row i of the position: h[i] and h[i + 1]
      __m256i acc = _mm256_setzero_si256();
      for (int i = 0; i < 16; i += 2) {
        const __m256i a = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(h[i], h[i + 1]), k2), 2);
        const __m256i b = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(h[i + 1], h[i + 2]), k2), 2);
        // Lane-wise packing gives rows i and i + 1 as their halves
        // interleaved; the block's rows are taken in the same order.
        const __m256i c =
            _mm256_permute4x64_epi64(_mm256_load_si256(reinterpret_cast<const __m256i*>(cur_ + 16 * i)), 0xD8);
        acc = _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_packus_epi16(a, b), c));
      }
      const __m128i sum = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
      sads[below][side] = horizontalSum(sum);
    }
  }
}

void TMotionSearch::search(VopState& s, int mbx, int mby, int rounding) {
  const int n = s.index(mbx, mby);
  // Window: one macroblock around this one, clipped to the picture.
  const int x0 = mbx > 0 ? 16 * mbx - 16 : 0;
  const int y0 = mby > 0 ? 16 * mby - 16 : 0;
  const int x1 = mbx < cols_ - 1 ? 16 * mbx + 32 : 16 * mbx + 16;
  const int y1 = mby < rows_ - 1 ? 16 * mby + 32 : 16 * mby + 16;
  const int ww = x1 - x0, wh = y1 - y0;
  const int ox = 16 * mbx - x0, oy = 16 * mby - y0;
  windowX_ = x0;
  windowY_ = y0;
  // Rows of 16, 32 or 48 samples, 16 a move.
  const uint8_t* from = refLuma_ + y0 * width_ + x0;
  if (ww == 48)
    copyRows<3>(from, width_, window_, wh);
  else if (ww == 32)
    copyRows<2>(from, width_, window_, wh);
  else
    copyRows<1>(from, width_, window_, wh);
  for (int r = 0; r < 16; ++r)
    _mm_store_si128(reinterpret_cast<__m128i*>(cur_ + r * 16),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(curLuma_ + (16 * mby + r) * width_ + 16 * mbx)));

  // Every full-sample position of the rings inside the window; of equal
  // SADs the one of lowest rank wins, as in a search ring by ring that
  // keeps only strictly better positions.
  const int dxMin = -ox > -range_ ? -ox : -range_, dxMax = ww - 16 - ox < range_ ? ww - 16 - ox : range_;
  const int dyMin = -oy > -range_ ? -oy : -range_, dyMax = wh - 16 - oy < range_ ? wh - 16 - oy : range_;
  if (wide_ && sumsOf_ != refLuma_) makeSums();
  const uint32_t bestKey = wide_ ? fullSearchAvx2(ox, oy, dxMin, dxMax, dyMin, dyMax)
                                 : fullSearchPlain(ox, oy, dxMin, dxMax, dyMin, dyMax);
  int best = static_cast<int>(bestKey >> 10);
  const int bestX = kRingOrder.dxOf[bestKey & 1023], bestY = kRingOrder.dyOf[bestKey & 1023];
  lastDx_ = bestX;
  lastDy_ = bestY;
  // Half-sample refinement around the best full-sample position.
  static const int kCand[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
  int bestHx = 0, bestHy = 0;
  const int rc = rounding ? 1 : 0;
  // Never reach outside the picture (or the window).
  const int fx = ox + bestX, fy = oy + bestY;
  const bool left = fx > 0, right = fx + 16 < ww, up = fy > 0, down = fy + 16 < wh;
  // The wide kernels take the four diagonal positions together.
  int diagonal[2][2] = {};
  if (wide_ && (left || right) && (up || down)) diagonalSadsAvx2(fx, fy, left, right, up, down, rc, diagonal);
  for (const auto& c : kCand) {
    const int hx = c[0], hy = c[1];
    if ((hx < 0 && !left) || (hx > 0 && !right) || (hy < 0 && !up) || (hy > 0 && !down)) continue;
    // A half position between full positions p - 1 and p is read from p - 1.
    const int bx = fx + (hx < 0 ? -1 : 0), by = fy + (hy < 0 ? -1 : 0);
    const uint8_t* base = window_ + by * kWindowStride + bx;
    int sad;
    if (!wide_)
      sad = halfSad(base, kWindowStride, hx != 0, hy != 0, rc);
    else if (hx && hy)
      sad = diagonal[hy > 0][hx > 0];
    else
      sad = halfSadAvx2(base, kWindowStride, hx != 0, hy != 0, rc);
    if (sad < best) {
      best = sad;
      bestHx = hx;
      bestHy = hy;
    }
  }
  int vx = 2 * bestX + bestHx, vy = 2 * bestY + bestHy;
  if (mbx == 0 && vx < 0) vx = 0;
  if (mbx == cols_ - 1 && vx > 0) vx = 0;
  if (mby == 0 && vy < 0) vy = 0;
  if (mby == rows_ - 1 && vy > 0) vy = 0;
  s.mvx[n] = vx;
  s.mvy[n] = vy;
  s.sad[n] = best;
}

}  // namespace vidraft

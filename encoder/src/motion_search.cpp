#include "motion_search.h"

#include <emmintrin.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace vidraft {

int blockSad16(const uint8_t* ref, const uint8_t* cur, int refStride, int bound) {
  __m128i acc = _mm_setzero_si128();
  for (int r = 0; r < 16; ++r) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref + r * refStride));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + r * 16));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(a, b));
    if ((r & 3) == 3 || r == 15) {
      const int sum = _mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8));
      if (sum >= bound) return sum;
    }
  }
  return _mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8));
}

TMotionSearch::TMotionSearch(int width, int height)
    : width_(width), height_(height), cols_(width / 16), rows_(height / 16) {
  std::memset(cur_, 0, sizeof cur_);
  std::memset(window_, 0, sizeof window_);
}

void TMotionSearch::setRange(int rings) { range_ = rings < 1 ? 1 : rings > 15 ? 15 : rings; }

int TMotionSearch::halfSad(const uint8_t* p, int s, int hx, int hy, int rc, int bound) const {
  int sum = 0;
  for (int r = 0; r < 16; ++r) {
    const uint8_t* a = p + r * s;
    const uint8_t* c = cur_ + r * 16;
    for (int x = 0; x < 16; ++x) {
      int v;
      if (hx && hy)
        v = (a[x] + a[x + 1] + a[x + s] + a[x + s + 1] + 2 - rc) >> 2;
      else if (hx)
        v = (a[x] + a[x + 1] + 1 - rc) >> 1;
      else
        v = (a[x] + a[x + s] + 1 - rc) >> 1;
      sum += std::abs(v - c[x]);
    }
    if (sum >= bound) return sum;
  }
  return sum;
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
  for (int r = 0; r < wh; ++r) std::memcpy(window_ + r * 49, refLuma + (y0 + r) * width_ + x0, static_cast<size_t>(ww));
  for (int r = 0; r < 16; ++r) std::memcpy(cur_ + r * 16, curLuma + (16 * mby + r) * width_ + 16 * mbx, 16);

  int bestX = 0, bestY = 0;
  int best = blockSad16(window_ + oy * 49 + ox, cur_, 49, INT_MAX);
  for (int ring = 1; ring <= range_ && best > 0; ++ring) {
    // Top edge left to right, right edge down, bottom edge right to left,
    // left edge up.
    const int steps = 8 * ring;
    int dx = -ring, dy = -ring;
    for (int k = 0; k < steps; ++k) {
      const int px = ox + dx, py = oy + dy;
      if (px >= 0 && py >= 0 && px + 16 <= ww && py + 16 <= wh) {
        const int sad = blockSad16(window_ + py * 49 + px, cur_, 49, best);
        if (sad < best) {
          best = sad;
          bestX = dx;
          bestY = dy;
        }
      }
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
  // Half-sample refinement around the best full-sample position.
  static const int kCand[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
  int bestHx = 0, bestHy = 0;
  const int rc = rounding ? 1 : 0;
  for (const auto& c : kCand) {
    const int hx = c[0], hy = c[1];
    // Never reach outside the picture (or the window).
    const int fx = ox + bestX, fy = oy + bestY;
    if (hx < 0 && fx <= 0) continue;
    if (hx > 0 && fx + 16 >= ww) continue;
    if (hy < 0 && fy <= 0) continue;
    if (hy > 0 && fy + 16 >= wh) continue;
    // A half position between full positions p - 1 and p is read from p - 1.
    const int bx = fx + (hx < 0 ? -1 : 0), by = fy + (hy < 0 ? -1 : 0);
    const int sad = halfSad(window_ + by * 49 + bx, 49, hx != 0, hy != 0, rc, best);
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

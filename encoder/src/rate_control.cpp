#include "rate_control.h"

#include <algorithm>

#include "vidraft/param_set.h"

namespace vidraft {

int64_t bitsPerTick(int64_t rate) {
  const int64_t b = rate / kTicksPerSecond;
  return b < 1 ? 1 : b;
}

int64_t drained(const RcParams& p, int64_t ticks) {
  return p.rate * p.increment * ticks / (p.resolution < 1 ? 1 : p.resolution);
}

int scaleInterval(int interval, int increment, int resolution) {
  if (increment < 1) increment = 1;
  if (resolution < 1) resolution = 1;
  int64_t v = interval;
  if (increment != 1001 || resolution != 30000) {
    v = v * resolution * 1001 / (static_cast<int64_t>(increment) * 30000);
    const int64_t floor = resolution / increment > 15 ? 2 : 1;
    if (v < floor) v = floor;
  }
  if (v < 1) v = 1;
  if (v > 1000000) v = 1000000;
  return static_cast<int>(v);
}

int intervalFromSad(const RcParams& p, int sad) {
  if (sad < 1000) return p.i0;
  if (sad < 5000) return (sad - 1000) * p.s1 / 4000 + p.o1;
  if (sad < 10000) return (sad - 5000) * p.s2 / 5000 + p.o2;
  return p.i3;
}

int64_t pBudget(const RcParams& p, int64_t x, int64_t s, int nPrime, int interval) {
  const int64_t b = p.perTick;
  int64_t t = b * nPrime * s / 2000 + (b * nPrime) / 2;
  const int64_t upper = p.bsz * 31 / 32;
  const int64_t lower = (p.bsz - b * interval) / 2;
  if (x + t > upper)
    t = upper - x;
  else if (x + t - b * interval < lower)
    t = lower - (x + t - b * interval) + t;
  return t;
}

IBudget iBudget(const RcParams& p, bool first, int64_t x, int interval) {
  const int64_t n = p.perTick * interval;
  const int64_t upper = p.bsz * 31 / 32;
  const int64_t lower = (p.bsz - n) / 2;
  IBudget r{0, x};
  if (first) {
    r.target = lower - x + n;
    if (r.target < n) {
      r.target = n;
      r.base = x - n;
    }
  } else {
    const int64_t t0 = std::min(n + x, upper);
    r.target = (lower - (t0 - n)) * 5 / 10 + n;
  }
  r.target = std::min(r.target, upper - r.base);
  if (r.target < 0) r.target = 0;
  return r;
}

static int clampIndex(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 0, 15)); }

int bmoAfterP(const RcParams& p, int64_t x, int64_t codedSad, int64_t ratio, int64_t bits) {
  return clampIndex((x - ((codedSad * ratio) >> 10) + bits) * 16 / p.bsz);
}

int bmoAfterI(const RcParams& p, int64_t base, int64_t bitsPerMb, int mb, int64_t bits) {
  return clampIndex((base - bitsPerMb * mb + bits) * 16 / p.bsz);
}

int64_t vacancy(const RcParams& p, int64_t ticks, int64_t totalBits, int64_t vopBits, int64_t forgiven) {
  return p.bsz - drained(p, ticks) - p.binit + totalBits + vopBits + forgiven;
}

int stuffingCodes(int64_t x, int codeBits, int64_t maxBits) {
  int n = 0;
  while (x + static_cast<int64_t>(n) * codeBits < 1 && static_cast<int64_t>(n + 1) * codeBits <= maxBits) ++n;
  return n;
}

int lengthenInterval(const RcParams& p, int interval, int64_t x) {
  const int64_t need = static_cast<int64_t>(p.mbCount) * 450;
  const int64_t held = p.bsz - x;
  if (held < need) interval += static_cast<int>(1 + (need - held) / p.perTick);
  return interval;
}

}  // namespace vidraft

// Rate control, frame skipping and the decoder buffer model, as pure
// functions of their inputs (all figures in bits and ticks).
#pragma once

#include <cstdint>

namespace vidraft {

struct RcParams {
  int64_t bsz = 163840;    // buffer size
  int64_t binit = 109226;  // initial occupancy
  int64_t rate = 64000;    // bits per second
  int64_t perTick = 2133;  // bits per tick: bit rate / kTicksPerSecond
  int increment = 1001, resolution = 30000;
  int mbCount = 48;
  int i0 = 3, s1 = 1, o1 = 3, s2 = 1, o2 = 4, i3 = 5;
};

// Bits per tick of the budgets and the interval rules: bit rate /
// kTicksPerSecond (at least 1), whatever the time base; the buffer model drains by the time base.
int64_t bitsPerTick(int64_t rate);
// Bits that have entered the decoder buffer by tick t.
int64_t drained(const RcParams& p, int64_t ticks);
// Interval scaled to a time base other than 1001/30000; at least 1 (2 when
// the base runs faster than 15 ticks a second).
int scaleInterval(int interval, int increment, int resolution);
// Interval for a P-VOP's frame SAD (unscaled).
int intervalFromSad(const RcParams& p, int frameSad);

// P-VOP bit budget T for vacancy x, activity S and the intervals.
int64_t pBudget(const RcParams& p, int64_t x, int64_t activity, int nPrime, int interval);

struct IBudget {
  int64_t target;  // T
  int64_t base;    // starting point of the in-picture index updates
};
IBudget iBudget(const RcParams& p, bool first, int64_t x, int interval);

// In-picture BMO index updates.
int bmoAfterP(const RcParams& p, int64_t x, int64_t codedSad, int64_t ratio, int64_t bits);
int bmoAfterI(const RcParams& p, int64_t base, int64_t bitsPerMb, int mb, int64_t bits);

// Vacancy after a picture: Bsz - drained(t) - Binit + total + picture bits + written off.
int64_t vacancy(const RcParams& p, int64_t ticks, int64_t totalBits, int64_t vopBits, int64_t forgiven);

// Stuffing codes of codeBits each that lift x to at least 1, at most
// maxBits of them in all.
int stuffingCodes(int64_t x, int codeBits, int64_t maxBits);

// Interval after a picture that left the buffer nearly empty.
int lengthenInterval(const RcParams& p, int interval, int64_t x);

}  // namespace vidraft

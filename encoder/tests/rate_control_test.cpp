#include <gtest/gtest.h>

#include "rate_control.h"

using namespace vidraft;

namespace {
RcParams defaults() {
  RcParams p;
  p.perTick = 2133;  // 64,000 bit/s over 30 ticks a second, the default rate
  return p;
}
}  // namespace

TEST(RateControl, IntervalsFromSadAndScaling) {
  const RcParams p = defaults();
  const struct {
    int sad, interval;
  } rows[] = {{0, 3},    {999, 3},  {1000, 3}, {3000, 3},  {4999, 3},
              {5000, 4}, {7000, 4}, {9999, 4}, {10000, 5}, {12000, 5}};
  for (const auto& r : rows) EXPECT_EQ(intervalFromSad(p, r.sad), r.interval) << r.sad;
  EXPECT_EQ(scaleInterval(3, 1001, 30000), 3);
  EXPECT_EQ(scaleInterval(3, 1000, 30000), 3);
  EXPECT_EQ(scaleInterval(3, 2002, 30000), 1);  // 15 ticks a second: at least 1
  EXPECT_EQ(scaleInterval(1, 500, 30000), 2);   // 60 ticks a second: at least 2
  EXPECT_EQ(scaleInterval(0, 1001, 30000), 1);  // never below 1
  EXPECT_EQ(scaleInterval(3, 0, 0), 1);         // a zero time base divides nothing
  EXPECT_EQ(bitsPerTick(64000), 2133);
  EXPECT_EQ(bitsPerTick(26000), 866);
  EXPECT_EQ(bitsPerTick(0), 1);
}

// The first I-VOP budget with the defaults, worked by hand:
// x = 163,840 - 109,226 = 54,614; n = 2,133 x 3 = 6,399;
// lower = (163,840 - 6,399) / 2 = 78,720; T = 78,720 - 54,614 + 6,399 = 30,505.
TEST(RateControl, FirstAndLaterIntraBudgets) {
  const RcParams p = defaults();
  IBudget b = iBudget(p, true, 54614, 3);
  EXPECT_EQ(b.target, 30505);
  EXPECT_EQ(b.base, 54614);
  EXPECT_EQ(p.bsz / b.target, 5);  // the first picture's BMO index
  // A nearly full vacancy: T below n gives n and moves the base.
  b = iBudget(p, true, 160000, 3);
  EXPECT_EQ(b.base, 160000 - 6399);
  EXPECT_EQ(b.target, 158720 - 153601);  // n, then limited by upper - base
  // Later I-VOP: t0 = min(n + x, upper); T = (lower - (t0 - n)) x 5 / 10 + n.
  b = iBudget(p, false, 40000, 4);
  const int64_t n = 2133 * 4, lower = (163840 - n) / 2;
  EXPECT_EQ(b.target, (lower - 40000) * 5 / 10 + n);
}

TEST(RateControl, PredictedBudgetBounds) {
  const RcParams p = defaults();
  // Unbounded case: T = b n' S / 2000 + b n' / 2.
  const int64_t t = pBudget(p, 60000, 20000, 3, 3);
  EXPECT_EQ(t, 2133LL * 3 * 20000 / 2000 + 2133LL * 3 / 2);
  // Upper bound: x + T never above 31/32 of the buffer.
  EXPECT_EQ(pBudget(p, 150000, 2000000, 3, 3), 163840 * 31 / 32 - 150000);
  // Lower bound lifts a small budget.
  const int64_t low = pBudget(p, 1000, 0, 3, 3);
  EXPECT_EQ(1000 + low - 2133 * 3, (163840 - 2133 * 3) / 2);
}

TEST(RateControl, BufferModelStuffingAndLengthening) {
  RcParams p = defaults();
  p.rate = 64000;
  EXPECT_EQ(drained(p, 30), 64000LL * 1001 * 30 / 30000);
  EXPECT_EQ(vacancy(p, 0, 0, 0, 0), 163840 - 109226);
  // Stuffing lifts x to at least 1 and no further, within its cap.
  EXPECT_EQ(stuffingCodes(1, 10, 1000), 0);
  EXPECT_EQ(stuffingCodes(-25, 10, 1000), 3);
  EXPECT_EQ(stuffingCodes(-25, 9, 1000), 3);
  EXPECT_EQ(stuffingCodes(-600000, 10, 6400), 640);  // a long source gap is capped
  // Occupancy of 10,000 bits with 48 macroblocks: 1 + 11,600 / 2,133 = 6 more ticks.
  EXPECT_EQ(lengthenInterval(p, 3, 163840 - 10000), 3 + 6);
  EXPECT_EQ(lengthenInterval(p, 3, 163840 - 30000), 3);
  // In-picture index updates stay within 0..15.
  EXPECT_EQ(bmoAfterP(p, 200000, 0, 0, 0), 15);
  EXPECT_EQ(bmoAfterP(p, -5000, 0, 0, 0), 0);
  EXPECT_EQ(bmoAfterI(p, 54614, 600, 10, 6000), (54614 - 6000 + 6000) * 16 / 163840);
}

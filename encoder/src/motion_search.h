// Full-sample ring search with half-sample refinement, luma only.
#pragma once

#include <cstdint>

#include "vop_state.h"

namespace vidraft {

// SAD of a 16x16 block (cur has stride 16); stops after the row where the
// sum reached bound and returns the partial sum.
int blockSad16(const uint8_t* ref, const uint8_t* cur, int refStride, int bound);

class TMotionSearch {
public:
  TMotionSearch(int width, int height);
  // Rings searched; clamped to 1..15, the largest that f_code 1 carries.
  void setRange(int rings);
  int range() const { return range_; }

  // Vector (half samples) and SAD of macroblock (mbx, mby) into the state.
  void search(VopState& s, int mbx, int mby, int rounding);

  const uint8_t* curLuma = nullptr;
  const uint8_t* refLuma = nullptr;

private:
  int halfSad(const uint8_t* base, int stride, int hx, int hy, int rounding, int bound) const;

  int width_, height_, cols_, rows_;
  int range_ = 8;
  uint8_t cur_[256];
  uint8_t window_[49 * 49];
};

}  // namespace vidraft

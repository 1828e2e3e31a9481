// Full-sample ring search with half-sample refinement, luma only.
#pragma once

#include <cstdint>
#include <vector>

#include "vop_state.h"

namespace vidraft {

// SAD of a 16x16 block (cur has stride 16); stops after the row where the
// sum reached bound and returns the partial sum.
int blockSad16(const uint8_t* ref, const uint8_t* cur, int refStride, int bound);

bool haveAvx2();

class TMotionSearch {
public:
  TMotionSearch(int width, int height);
  // Rings searched; clamped to 1..15, the largest that f_code 1 carries.
  void setRange(int rings);
  int range() const { return range_; }

  // The current picture and the reference of the searches that follow.
  void setPictures(const uint8_t* cur, const uint8_t* ref);

  // Vector (half samples) and SAD of macroblock (mbx, mby) into the state.
  // The vector is the one the ring search finds: the smallest SAD, and of
  // equal SADs the one met first, rings outwards from the centre.
  void search(VopState& s, int mbx, int mby, int rounding);

private:
  int halfSad(const uint8_t* base, int stride, int hx, int hy, int rounding) const;
  int halfSadAvx2(const uint8_t* base, int stride, int hx, int hy, int rounding) const;
  void diagonalSadsAvx2(int fx, int fy, bool left, bool right, bool up, bool down, int rounding, int sads[2][2]) const;
  uint32_t fullSearchPlain(int ox, int oy, int dxMin, int dxMax, int dyMin, int dyMax) const;
  uint32_t fullSearchAvx2(int ox, int oy, int dxMin, int dxMax, int dyMin, int dyMax);
  void makeSums();

  static constexpr int kStride = 49;
  int width_, height_, cols_, rows_;
  int range_ = 8;
  // The last macroblock's full-sample vector: where the next search looks
  // first (only for speed; the result does not depend on it).
  int lastDx_ = 0, lastDy_ = 0;
  bool wide_;  // AVX2 forms, fixed by the processor level at construction
  const uint8_t* curLuma_ = nullptr;
  const uint8_t* refLuma_ = nullptr;
  // Sums over the reference for the wide search's bounds (made once a
  // reference, at its first search), and the window's place in it.
  std::vector<uint16_t> rowSums_, quadSums_, blockSums_;
  std::vector<uint8_t> rowBuf_;
  const uint8_t* sumsOf_ = nullptr;
  int windowX_ = 0, windowY_ = 0;
  alignas(32) uint8_t cur_[256];
  // The window, with room for the kernels' reads past its last row.
  alignas(32) uint8_t window_[kStride * kStride + 64];
};

}  // namespace vidraft

#include "vidraft/input_range.h"

namespace vidraft_tool {

namespace {

// The frame buffer's luma map: 16 + 219 x / 255, rounded.
int limitedOf(int x) { return 16 + (219 * x + 127) / 255; }

struct Inverse {
  uint8_t full[256];
  Inverse() {
    for (int y = 0; y < 256; ++y) {
      if (y <= 16) {
        full[y] = 0;
        continue;
      }
      if (y >= 235) {
        full[y] = 255;
        continue;
      }
      // Nearest full-range value, then onto the one the map sends to y.
      int x = ((y - 16) * 255 + 109) / 219;
      while (limitedOf(x) > y) --x;
      while (limitedOf(x) < y) ++x;
      full[y] = static_cast<uint8_t>(x);
    }
  }
};

const Inverse kInverse;

}  // namespace

uint8_t fullRangeLuma(uint8_t y) { return kInverse.full[y]; }

void expandLimitedLuma(uint8_t* y, size_t n) {
  for (size_t i = 0; i < n; ++i) y[i] = kInverse.full[y[i]];
}

}  // namespace vidraft_tool

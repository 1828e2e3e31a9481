// Studio-range BT.601 YUV 4:2:0 to full-range RGB24, in 16-bit fixed point.
#include <algorithm>
#include <cstdint>

#include "kobalt/rgb_scaler.h"

namespace {

// 255/219 for luma; 255/224 x (1.402, 0.714136, 0.344136, 1.772) for chroma.
constexpr std::int32_t kY = 76309;
constexpr std::int32_t kRv = 104597;
constexpr std::int32_t kGv = 53279;
constexpr std::int32_t kGu = 25675;
constexpr std::int32_t kBu = 132201;
constexpr std::int32_t kHalf = 1 << 15;

inline BYTE level(std::int32_t v) { return BYTE(std::clamp(v + kHalf, 0, 255 << 16) >> 16); }

}  // namespace

void I420ToRgb24(BYTE* dst, int dstStride, const BYTE* y, int yStride, const BYTE* u, int uStride,
                 const BYTE* v, int vStride, int width, int height) {
  for (int row = 0; row < height; ++row) {
    const BYTE* ys = y + std::ptrdiff_t(row) * yStride;
    const BYTE* us = u + std::ptrdiff_t(row / 2) * uStride;
    const BYTE* vs = v + std::ptrdiff_t(row / 2) * vStride;
    BYTE* out = dst + std::ptrdiff_t(row) * dstStride;
    for (int x = 0; x < width; ++x, out += 3) {
      const std::int32_t l = kY * (ys[x] - 16);
      const std::int32_t cu = us[x / 2] - 128, cv = vs[x / 2] - 128;
      out[0] = level(l + kBu * cu);
      out[1] = level(l - kGu * cu - kGv * cv);
      out[2] = level(l + kRv * cv);
    }
  }
}

// Area-averaging RGB24 scaler: a box filter in both directions with 12-bit
// fixed-point weights (4096 = one destination pixel or row).
#include "kobalt/rgb_scaler.h"

#include "rgb_rows.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr std::uint32_t kOne = 4096;

// One destination row of `count` pixels from the column sums (each already
// weighted to a total of 4096 vertically).  `step` is the share of one
// destination pixel that a source column covers.
void scaleRgb24Row(const std::uint32_t* sums, int srcWidth, std::uint32_t step, int count,
                   BYTE* out) {
  // The column index never passes the last column, whatever the step.
  auto column = [&](int c) { return sums + 3 * std::min(c, srcWidth - 1); };
  std::uint32_t acc[3] = {0, 0, 0};
  std::uint32_t w = 0;
  int col = 0;
  int produced = 0;
  for (;;) {
    w += step;
    while (w < kOne) {
      const std::uint32_t* s = column(col);
      for (int k = 0; k < 3; ++k) acc[k] += s[k] * step;
      ++col;
      w += step;
    }
    // The current column completes the pixel.
    w -= kOne;
    const std::uint32_t* s = column(col);
    for (int k = 0; k < 3; ++k) out[k] = BYTE((acc[k] + s[k] * (step - w)) >> 24);
    out += 3;
    if (++produced == count) return;
    // Enlarging: the same column makes whole pixels.
    while (w >= kOne) {
      for (int k = 0; k < 3; ++k) out[k] = BYTE(s[k] >> 12);
      out += 3;
      if (++produced == count) return;
      w -= kOne;
    }
    // The rest of the current column starts the next pixel.
    for (int k = 0; k < 3; ++k) acc[k] = s[k] * w;
    ++col;
  }
}

// Share of one destination unit covered by one source unit, rounded up so the
// source always completes the last destination row and column.
std::uint32_t stepOf(int dstUnits, int srcUnits) {
  std::uint64_t s =
      (std::uint64_t(dstUnits) * kOne + std::uint64_t(srcUnits) - 1) / std::uint64_t(srcUnits);
  return std::uint32_t(std::max<std::uint64_t>(s, 1));
}

// The scaler proper over rows that `rowAt(y)` gives in memory order: the
// source's own rows, or rows converted on the way.
template <class Rows>
void scaleRows(int srcWidth, int srcHeight, Rows&& rowAt, int dstWidth, int dstHeight,
               int dstStride, BYTE* dst) {
  // Fit the source's shape into the destination, centred.
  double s = double(srcWidth) / double(srcHeight);
  double d = double(dstWidth) / double(dstHeight);
  int rows = dstHeight, cols = dstWidth, top = 0, left = 0;
  if (s > d) {
    rows = std::clamp(int(double(dstWidth) / s + 0.5), 1, dstHeight);
    top = (dstHeight - rows) / 2;
  } else if (s < d) {
    cols = std::clamp(int(s * double(dstHeight) + 0.5), 1, dstWidth);
    left = (dstWidth - cols) / 2;
  }

  const std::uint32_t a = stepOf(cols, srcWidth);
  const std::uint32_t b = stepOf(rows, srcHeight);
  const int n = srcWidth * 3;
  // Three sums per source column, with spare room behind them.
  std::vector<std::uint32_t> sums(size_t(n) + 392, 0);

  int produced = 0;
  auto emit = [&] {
    scaleRgb24Row(sums.data(), srcWidth, a, cols,
                  dst + std::ptrdiff_t(top + produced) * dstStride + std::ptrdiff_t(left) * 3);
    return ++produced == rows;
  };

  std::uint32_t g = 0;  // weight already gathered for the current destination row
  for (int y = 0; y < srcHeight; ++y) {
    const BYTE* p = rowAt(y);
    std::uint32_t h = g + b;
    if (h < kOne) {
      kobalt_rows::AddWeighted(sums.data(), p, n, b);
    } else {
      kobalt_rows::AddWeighted(sums.data(), p, n, kOne - g);
      if (emit()) return;
      std::uint32_t m = h - kOne;
      while (m >= kOne) {  // enlarging: this row alone makes whole rows
        kobalt_rows::SetWeighted(sums.data(), p, n, kOne);
        if (emit()) return;
        m -= kOne;
      }
      kobalt_rows::SetWeighted(sums.data(), p, n, m);
      h = m;
    }
    g = h;
  }
  // Rows the source did not reach.
  for (; produced < rows; ++produced)
    std::memset(dst + std::ptrdiff_t(top + produced) * dstStride + std::ptrdiff_t(left) * 3, 0,
                size_t(cols) * 3);
}

}  // namespace

void ScaleRgb24(int srcWidth, int srcHeight, int srcStride, const BYTE* src, int dstWidth,
                int dstHeight, int dstStride, BYTE* dst) {
  if (srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0 || !src || !dst) return;
  scaleRows(
      srcWidth, srcHeight, [&](int y) { return src + std::ptrdiff_t(y) * srcStride; }, dstWidth,
      dstHeight, dstStride, dst);
}

void ScaleI420ToRgb24(BYTE* dst, int dstWidth, int dstHeight, const BYTE* y, int yStride,
                      const BYTE* u, int uStride, const BYTE* v, int vStride, int srcWidth,
                      int srcHeight, int flip) {
  if (srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0 || !y || !u || !v || !dst)
    return;
  // One converted row at a time, with the slack the row kernels may read.
  std::vector<BYTE> row(size_t(Rgb24Stride(srcWidth)) + 32, 0);
  auto rowAt = [&](int r) {
    const int at = flip ? srcHeight - 1 - r : r;
    kobalt_rows::I420Row(row.data(), y + std::ptrdiff_t(at) * yStride,
                         u + std::ptrdiff_t(at / 2) * uStride, v + std::ptrdiff_t(at / 2) * vStride,
                         srcWidth);
    return static_cast<const BYTE*>(row.data());
  };
  scaleRows(srcWidth, srcHeight, rowAt, dstWidth, dstHeight, Rgb24Stride(dstWidth), dst);
}

void CopyRgb24Rows(BYTE* dst, const BYTE* src, int rowBytes, int rows, int flip) {
  if (rowBytes <= 0 || rows <= 0) return;
  if (!flip) {
    std::memcpy(dst, src, size_t(rowBytes) * size_t(rows));
    return;
  }
  for (int y = 0; y < rows; ++y)
    std::memcpy(dst + std::ptrdiff_t(y) * rowBytes, src + std::ptrdiff_t(rows - 1 - y) * rowBytes,
                size_t(rowBytes));
}

void ScaleRgb24Frame(BYTE* dst, const BYTE* src, int srcWidth, int srcHeight, int dstWidth,
                     int dstHeight, int flip) {
  if (srcWidth <= 0 || srcHeight <= 0 || !src) return;
  const int srcStride = Rgb24Stride(srcWidth);
  const int dstStride = Rgb24Stride(dstWidth);
  // Flipped: the rows are taken from the last one up.
  if (flip)
    ScaleRgb24(srcWidth, srcHeight, -srcStride, src + std::ptrdiff_t(srcHeight - 1) * srcStride,
               dstWidth, dstHeight, dstStride, dst);
  else
    ScaleRgb24(srcWidth, srcHeight, srcStride, src, dstWidth, dstHeight, dstStride, dst);
}

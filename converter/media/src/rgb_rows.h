// Row kernels of the converter's picture path: one row of planar 4:2:0 into
// RGB24, and the weighted row sums of the scaler's vertical pass.  Each has a
// plain form, which defines the result, and a vector form used where the
// processor has it; the two give the same bytes.
#pragma once

#include <cstdint>

#include <platform/types.h>

namespace kobalt_rows {

// `width` pixels of one picture row into blue, green, red bytes; the chroma
// rows hold (width + 1) / 2 samples.
void I420Row(BYTE* out, const BYTE* y, const BYTE* u, const BYTE* v, int width);
void I420RowPlain(BYTE* out, const BYTE* y, const BYTE* u, const BYTE* v, int width);

// sums[i] += p[i] x weight, and sums[i] = p[i] x weight, for n bytes; the
// weight is at most 4096.
void AddWeighted(std::uint32_t* sums, const BYTE* p, int n, std::uint32_t weight);
void SetWeighted(std::uint32_t* sums, const BYTE* p, int n, std::uint32_t weight);
void AddWeightedPlain(std::uint32_t* sums, const BYTE* p, int n, std::uint32_t weight);
void SetWeightedPlain(std::uint32_t* sums, const BYTE* p, int n, std::uint32_t weight);

}  // namespace kobalt_rows

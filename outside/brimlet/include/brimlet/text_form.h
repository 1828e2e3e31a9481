// The caption grid of a phone model, as its profile gives it and the caption
// renderer takes it: eight int32 in this order.  The defaults are those of a
// profile that names none.
#pragma once

#include <cstdint>

struct TEXTFORM {
  std::int32_t FontWidth = 7;  // glyph cell of a one-byte character
  std::int32_t FontHeight = 14;
  std::int32_t ColPitch = 7;  // from one column to the next; double-byte characters take two
  std::int32_t RowPitch = 14;
  std::int32_t LeftMargin = 2;  // the first cell's top-left in the caption window
  std::int32_t TopMargin = 2;
  std::int32_t Columns = 20;  // one-byte characters per row
  std::int32_t Rows = 2;
  bool operator==(const TEXTFORM&) const = default;
};

// Raw I420 files as ffmpeg and most tools write them carry luma in the
// limited range 16..235.  The frame buffer takes planar input as full range
// and maps every luma sample into 16..235 itself, so a limited-range picture
// must first be spread back over 0..255.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vidraft_tool {

// Full-range luma that the frame buffer maps back onto y (16..235 exactly;
// below 16 gives 0, above 235 gives 255).
uint8_t fullRangeLuma(uint8_t y);

// Spreads n limited-range luma samples in place.
void expandLimitedLuma(uint8_t* y, size_t n);

}  // namespace vidraft_tool

// Packing of QCELP-13K parameters into packets and back.
#pragma once

#include <cstdint>

#include "qcelp_tables.h"

namespace qpl {

// Writes the rate byte and the fields of `f` in the layout of `rate` (1..4);
// unused trailing bits are zero.  Returns the packet length.
int packFrame(int rate, const Frame& f, std::uint8_t* out);

// Reads the fields of a packet of `rate` (1..4) whose rate byte is at in[0].
void unpackFrame(int rate, const std::uint8_t* in, Frame& f);

// Total bits of a rate's layout.
int layoutBits(int rate);

}  // namespace qpl

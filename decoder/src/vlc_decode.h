// Decoding tables built once from the shared MPEG-4 code lists: each is a
// direct lookup on the next `bits` bits of the stream.
#pragma once

#include <cstdint>
#include <vector>

namespace vidmelt {

struct VlcEntry {
  int16_t value = 0;
  uint8_t len = 0;  // 0: no code starts with these bits
};

struct VlcTable {
  int bits = 0;
  std::vector<VlcEntry> entries;
  const VlcEntry& lookup(uint32_t peeked) const { return entries[peeked]; }
};

struct TcoefEntry {
  uint8_t last = 0;
  uint8_t run = 0;
  uint8_t level = 0;     // 0 with len > 0: the escape code
  uint8_t len = 0;       // 0: no code
  uint8_t withSign = 0;  // len + 1 for an event with its sign bit; 0 for the escape
};

struct TcoefTable {
  int bits = 0;
  std::vector<TcoefEntry> entries;
  // The events whose code is at most kFastBits long, on the next kFastBits
  // bits: withSign | last << 5 | run << 6 | level << 12, 0 for the rest
  // (longer codes and the escape), which the full table decodes.
  static constexpr int kFastBits = 10;
  std::vector<uint32_t> fast;
};

// MCBPC values are type * 4 + cbpc, -1 for stuffing.
constexpr int kMcbpcStuffing = -1;

struct DecodeTables {
  VlcTable mcbpcI, mcbpcP, cbpy, mvd, dcLuma, dcChroma;
  TcoefTable intra, inter;
};

const DecodeTables& decodeTables();

}  // namespace vidmelt

// Decodes a whole elementary stream held in memory on the calling thread,
// with the same parser and macroblock layer as the decode thread.  Used by
// the tests and the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vidmelt {

struct DecodedPicture {
  int type = 0;  // 0 I, 1 P
  int width = 0, height = 0;
  int quant = 0, fcode = 0;
  int quantChanges = 0;  // macroblocks with a quantiser change
  int fourVectorMbs = 0;
  std::vector<uint8_t> y, u, v;  // packed, chroma width/2 x height/2
};

struct StreamResult {
  std::vector<DecodedPicture> pictures;
  int errors = 0;       // VOPs dropped by a decode error
  int refusedVops = 0;  // VOPs skipped because nothing could predict them
  std::string lastError;
};

StreamResult decodeStream(const uint8_t* data, size_t len, size_t maxPictures = SIZE_MAX);

}  // namespace vidmelt

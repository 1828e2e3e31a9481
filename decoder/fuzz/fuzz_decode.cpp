// libFuzzer target: any bytes as an elementary stream through the header
// parser and the macroblock layer.
#include <cstddef>
#include <cstdint>

#include "stream_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  vidmelt::StreamResult r = vidmelt::decodeStream(data, size, 64);
  (void)r;
  return 0;
}

// Picture size from an MPEG-4 visual video object layer header.
#include "bytes.h"

namespace boxwell {

void parseVolSize(const std::uint8_t* p, std::size_t n, int* width, int* height) {
  *width = 0;
  *height = 0;
  if (!p) return;
  for (std::size_t i = 0; i + 4 <= n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1 || (p[i + 3] & 0xF0) != 0x20) continue;
    BitReader br(p + i + 4, n - i - 4);
    br.get(1);  // random accessible
    br.get(8);  // object type indication
    std::uint32_t verid = 1;
    if (br.get(1)) {  // object layer identifier
      verid = br.get(4);
      br.get(3);  // priority
    }
    if (br.get(4) == 15) br.skip(16);  // extended pixel aspect ratio
    if (br.get(1)) {                   // control parameters
      br.get(2);                       // chroma format
      br.get(1);                       // low delay
      if (br.get(1)) br.skip(79);      // VBV parameters
    }
    std::uint32_t shape = br.get(2);
    if (shape == 3 && verid != 1) br.get(4);
    br.get(1);
    std::uint32_t res = br.get(16);
    if (res == 0) return;
    br.get(1);
    if (br.get(1)) {  // fixed rate
      int bits = 1;
      while (bits < 16 && (1u << bits) < res) ++bits;
      br.get(bits);
    }
    if (shape != 0) return;  // not rectangular: no size fields
    br.get(1);
    int w = static_cast<int>(br.get(13));
    br.get(1);
    int h = static_cast<int>(br.get(13));
    if (br.overrun()) return;
    *width = w;
    *height = h;
    return;
  }
}

}  // namespace boxwell

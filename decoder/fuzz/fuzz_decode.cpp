// libFuzzer target: any bytes as an elementary stream, through the header
// parser and the macroblock layer on the calling thread, and then through
// the decode thread and the display thread as the player runs them (a
// display window, the clock, a time table made of the same bytes).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "corvane/direct_draw.h"
#include "corvane/ring_buffer.h"
#include "platform/message.h"
#include "platform/picture_sink.h"
#include "stream_decoder.h"
#include "vidmelt/vdec_thread.h"

namespace {

void decodeOnThreads(const uint8_t* data, size_t size) {
  bool ended = false;
  vy::MessageWindow owner([&](UINT msg, WPARAM, LPARAM) -> LRESULT {
    if (msg == WM_VDEC_ENDOFSTREAM) ended = true;
    return 0;
  });
  vy::MessageWindow display;
  vy::MemoryPictureSink sink(176, 144);
  vy::BindPictureSink(&display, &sink);
  {
    TVDecThread dec(&owner, &display, 1, 0, 1);
    // Half of the inputs also read as the per-picture durations of a movie.
    std::vector<unsigned long> table;
    if (size >= 4 && (data[size - 1] & 1)) {
      for (size_t i = 0; i + 4 <= size && table.size() < 64; i += 4) {
        uint32_t d;
        std::memcpy(&d, data + i, 4);
        table.push_back(d);
      }
      dec.SetDecodeTimeTable(table.size(), 90000, table.data());
    }
    // The audio clock at 0, then far enough on that every picture is due.
    dec.IncClock(0xFFFFFFFE);
    dec.IncClock(0x7FFFFFFF);
    dec.Resume();
    std::vector<uint8_t> in(data, data + size);
    in.insert(in.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xB1});
    TRingBuffer* ring = dec.GetBitBuffer();
    if (int(in.size()) <= ring->getFreeSize()) ring->put(reinterpret_cast<char*>(in.data()), int(in.size()));
    // A stream whose last VOP swallowed the end code waits for more data:
    // that is not a fault, so the wait is bounded.
    owner.pumpUntil([&] { return ended; }, 2000);
    dec.term();
  }
  owner.pumpUntil([] { return false; }, 0);
  vy::BindPictureSink(&display, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  vidmelt::StreamResult r = vidmelt::decodeStream(data, size, 64);
  (void)r;
  decodeOnThreads(data, size);
  return 0;
}

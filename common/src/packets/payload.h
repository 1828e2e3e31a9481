// Moving packet payloads between rings and packet bytes (shared by the
// multiplexer, the UDP transport and the file reader).
#pragma once

#include "corvane/packet_header.h"
#include "corvane/ring_buffer.h"

namespace corvane {

// Copies len bytes from the ring to dst (consuming them when consume is set)
// and returns the ring's frame-boundary value after the look, also when it
// took nothing (then the type of the last frame start seen); 0 without a
// ring.
inline int takePayload(TRingBuffer* ring, char* dst, int len, bool consume) {
  if (!ring) return 0;
  ring->show(dst, len);
  const int boundary = ring->getFrameBoundary();
  if (consume) ring->skip(len);
  return boundary;
}

// Puts len bytes into the ring when there is one, len > 0 and the ring has at
// least minFree free bytes; returns whether it did.
inline bool givePayload(TRingBuffer* ring, const char* src, int len, int minFree) {
  if (!ring || len <= 0 || ring->getFreeSize() < minFree) return false;
  ring->put(const_cast<char*>(src), len);
  return true;
}

}  // namespace corvane

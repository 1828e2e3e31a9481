/*
 * Runs one producer and one consumer over a ring much smaller than the data sent through it, so
 * both sides keep meeting a full or an empty ring. Both derive the expected bytes and frame marks
 * from positions and frame numbers alone, so the ring is the only path for the data itself. The
 * writer spins when there is no room, while the reader waits on the event. The sums are compared
 * only after the writer is joined.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "corvane/ring_buffer.h"
#include "platform/thread.h"

namespace {

// The value depends only on the position, so reader and writer compute it separately. Unsigned
// arithmetic lets the product wrap without undefined behaviour; position 1 gives 187 as an
// unsigned byte.
char streamByte(int64_t i) { return static_cast<char>((static_cast<uint64_t>(i) * 2654435761u) >> 13); }

// A writer thread pushes frames (a mark, then the frame's bytes in pieces
// as space allows) through a small ring; the reader sleeps on the ring's
// event and checks every byte, a running checksum and every frame start.
TEST(RingBufferThreads, WriterAndReaderPassFramesIntact) {
  constexpr int kRing = 4096;
  constexpr int64_t kTotal = 4 << 20;
  std::mt19937 lenRng(7);
  std::vector<int> frameLen;
  // Lengths run from 1 to 3000, so the last frame can overshoot kTotal; the exact sum is taken
  // below.
  for (int64_t sum = 0; sum < kTotal;) {
    frameLen.push_back(1 + static_cast<int>(lenRng() % 3000));
    sum += frameLen.back();
  }
  int64_t total = 0;
  for (int len : frameLen) total += len;

  TRingBuffer* ring = TRingBufferCreate(kRing);
  ASSERT_NE(ring, nullptr);
  vy::Event dataReady;
  ring->SetEventHandle(vy::toHandle(&dataReady));

  std::atomic<bool> stop{false};
  uint32_t writerSum = 0;
  vy::Thread writer([&] {
    std::mt19937 rng(99);
    std::vector<char> piece(kRing);
    int64_t pos = 0;
    for (size_t f = 0; f < frameLen.size() && !stop; ++f) {
      ring->putFrameType(static_cast<int>(f & 7));
      for (int left = frameLen[f]; left > 0 && !stop;) {
        const int freeBytes = ring->getFreeSize();
        if (freeBytes == 0) {
          std::this_thread::yield();
          continue;
        }
        // A frame may go in as several pieces, but a piece never crosses into the next frame,
        // whose mark must be put first.
        const int n = std::min({freeBytes, left, 1 + static_cast<int>(rng() % 1500)});
        for (int i = 0; i < n; ++i) {
          piece[i] = streamByte(pos + i);
          writerSum = writerSum * 31 + static_cast<unsigned char>(piece[i]);
        }
        ring->put(piece.data(), n);
        pos += n;
        left -= n;
      }
    }
  });
  writer.Resume();

  std::mt19937 rng(5);
  std::vector<char> buf(kRing);
  uint32_t readerSum = 0;
  int64_t pos = 0, frameStart = 0, frameEnd = frameLen[0];
  size_t frame = 0;
  int idleWaits = 0;
  bool ok = true;
  while (ok && pos < total) {
    const int avail = ring->getDataSize();
    if (avail == 0) {
      // Only timed-out waits count, and arriving data resets the count, so the 2001st without data
      // in between fails the test instead of hanging it.
      if (dataReady.wait(50) == WAIT_TIMEOUT && ++idleWaits > 2000) {
        ADD_FAILURE() << "writer stalled at " << pos;
        break;
      }
      continue;
    }
    idleWaits = 0;
    // Stopping at frameEnd keeps each read within one frame, so a single boundary value describes
    // it.
    const int want =
        static_cast<int>(std::min<int64_t>({avail, frameEnd - pos, 1 + static_cast<int64_t>(rng() % 2000)}));
    if (ring->show(buf.data(), want) != want) {
      ADD_FAILURE() << "short show at " << pos;
      break;
    }
    const int type = static_cast<int>(frame & 7);
    // Frame 11 has type 3: 11 is expected at its first byte and 3 at later positions.
    const int expected = pos == frameStart ? type + 8 : type;
    if (ring->getFrameBoundary() != expected) {
      ADD_FAILURE() << "frame " << frame << " at " << pos - frameStart << ": boundary " << ring->getFrameBoundary()
                    << ", expected " << expected;
      ok = false;
    }
    for (int i = 0; ok && i < want; ++i) {
      if (buf[i] != streamByte(pos + i)) {
        ADD_FAILURE() << "byte " << pos + i << " differs";
        ok = false;
      }
      readerSum = readerSum * 31 + static_cast<unsigned char>(buf[i]);
    }
    ring->skip(want);
    pos += want;
    if (pos == frameEnd && ++frame < frameLen.size()) {
      frameStart = frameEnd;
      frameEnd += frameLen[frame];
    }
  }
  // After an early exit the ring may stay full, and the flag is what ends the writer's spin. The
  // join also makes the plain writerSum readable here.
  stop = true;
  writer.join();
  EXPECT_EQ(pos, total);
  EXPECT_EQ(readerSum, writerSum);
  EXPECT_EQ(ring->getDataSize(), 0);
  TRingBufferDestroy(ring);
}

}  // namespace

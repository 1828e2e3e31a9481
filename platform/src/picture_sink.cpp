/*
 * Keeps a copy of the last accepted picture and a count of accepted ones, both guarded by m_.
 */
#include "platform/picture_sink.h"

#include <cstring>

namespace vy {

bool MemoryPictureSink::present(const std::uint8_t* pixels, int width, int height, int stride, bool bottomUp,
                                const RECT& dst) {
  std::lock_guard<std::mutex> lk(m_);
  // A refused picture leaves the stored frame and the count as they were.
  if (fail_ || !pixels || width <= 0 || height <= 0 || stride < width * 4) return false;
  const size_t row = static_cast<size_t>(width) * 4;
  last_.pixels.resize(row * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    // The copy is top-down without row padding: for a bottom-up picture of height 3, row 0 comes
    // from source row 2.
    int from = bottomUp ? height - 1 - y : y;
    std::memcpy(last_.pixels.data() + row * static_cast<size_t>(y),
                pixels + static_cast<size_t>(stride) * static_cast<size_t>(from), row);
  }
  last_.width = width;
  last_.height = height;
  last_.dst = dst;
  ++count_;
  return true;
}

MemoryPictureSink::Frame MemoryPictureSink::last() const {
  std::lock_guard<std::mutex> lk(m_);
  return last_;
}

int MemoryPictureSink::count() const {
  std::lock_guard<std::mutex> lk(m_);
  return count_;
}

void MemoryPictureSink::setFailing(bool fail) {
  std::lock_guard<std::mutex> lk(m_);
  fail_ = fail;
}

}  // namespace vy

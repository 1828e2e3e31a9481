// Where decoded pictures are drawn: the display classes present RGB32
// pictures (bytes B, G, R, 0 per pixel) into a destination rectangle.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/types.h"

namespace vy {

class PictureSink {
public:
  virtual ~PictureSink() = default;
  // pixels: `height` rows of `stride` bytes, top row first (bottomUp false)
  // or last row first (bottomUp true).  dst is in the sink's coordinates.
  // Returns false when the sink cannot draw now.
  virtual bool present(const std::uint8_t* pixels, int width, int height, int stride, bool bottomUp,
                       const RECT& dst) = 0;
  // Size of the drawable area.
  virtual int width() const = 0;
  virtual int height() const = 0;
};

// Keeps the last picture presented (top row first, tightly packed), for tests.
class MemoryPictureSink : public PictureSink {
public:
  MemoryPictureSink(int width = 640, int height = 480) : w_(width), h_(height) {}
  bool present(const std::uint8_t* pixels, int width, int height, int stride, bool bottomUp, const RECT& dst) override;
  int width() const override { return w_; }
  int height() const override { return h_; }

  struct Frame {
    std::vector<std::uint8_t> pixels;  // width*height*4, top row first
    int width = 0;
    int height = 0;
    RECT dst;
  };
  Frame last() const;
  int count() const;
  void setFailing(bool fail);

private:
  int w_, h_;
  mutable std::mutex m_;
  Frame last_;
  int count_ = 0;
  bool fail_ = false;
};

}  // namespace vy

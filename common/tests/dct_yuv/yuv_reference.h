// The colour conversion written out pixel by pixel, straight from its
// definition: the yardstick for the fast conversions.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace yuvtest {

struct Rgb {
  int b, g, r;
};

inline Rgb referencePixel(int y, int u, int v) {
  int ys = static_cast<int>(std::floor(1.1636 * (y - 16)));
  int ub = static_cast<int>(std::floor(2.0173 * (u - 128)));
  int vr = static_cast<int>(std::floor(1.5958 * (v - 128)));
  int b = ys + ub, r = ys + vr;
  int t = (7471 * b + 19595 * r) >> 16;
  int g = static_cast<std::int16_t>(static_cast<std::uint16_t>((ys - t) * 109)) >> 6;
  b = std::clamp(b, 0, 255);
  g = std::clamp(g, 0, 255);
  r = std::clamp(r, 0, 255);
  return {std::min(b + 1, 255), std::max(g - 1, 0), std::min(r + 1, 255)};
}

struct Picture {
  int width = 0, height = 0, chromaHeight = 0;
  std::vector<std::uint8_t> y, u, v;
  int chromaWidth() const { return width / 2; }
};

// Chroma rows: height / 2 for 4:2:0, height for 4:2:2.
template <typename Rng>
Picture randomPicture(Rng& g, int width, int height, bool is420) {
  Picture p;
  p.width = width;
  p.height = height;
  p.chromaHeight = is420 ? height / 2 : height;
  p.y.resize(static_cast<size_t>(width) * height);
  p.u.resize(static_cast<size_t>(p.chromaWidth()) * p.chromaHeight + 1);
  p.v.resize(p.u.size());
  for (auto* plane : {&p.y, &p.u, &p.v})
    for (auto& s : *plane) s = static_cast<std::uint8_t>(g() & 0xFF);
  return p;
}

// Bottom-up RGB of the given depth; a last odd row or column takes the last
// chroma row or column.
inline std::vector<std::uint8_t> referenceRgb(const Picture& p, int bpp, bool is420) {
  const int bytes = bpp / 8;
  std::vector<std::uint8_t> out(static_cast<size_t>(p.width) * p.height * bytes);
  for (int row = 0; row < p.height; ++row)
    for (int x = 0; x < p.width; ++x) {
      int cr = std::min(is420 ? row / 2 : row, p.chromaHeight - 1);
      int cc = std::min(x / 2, p.chromaWidth() - 1);
      Rgb c = referencePixel(p.y[row * p.width + x], p.u[cr * p.chromaWidth() + cc], p.v[cr * p.chromaWidth() + cc]);
      std::uint8_t* o = &out[(static_cast<size_t>(p.height - 1 - row) * p.width + x) * bytes];
      if (bpp == 16) {
        int w = ((c.r >> 3) << 11) | ((c.g >> 2) << 5) | (c.b >> 3);
        o[0] = static_cast<std::uint8_t>(w & 0xFF);
        o[1] = static_cast<std::uint8_t>(w >> 8);
      } else {
        o[0] = static_cast<std::uint8_t>(c.b);
        o[1] = static_cast<std::uint8_t>(c.g);
        o[2] = static_cast<std::uint8_t>(c.r);
        if (bpp == 32) o[3] = 0;
      }
    }
  return out;
}

inline std::vector<std::uint8_t> referenceUyvy(const Picture& p, bool is420) {
  std::vector<std::uint8_t> out(static_cast<size_t>(p.width) * p.height * 2);
  for (int row = 0; row < p.height; ++row)
    for (int x = 0; x < p.width; ++x) {
      int cr = std::min(is420 ? row / 2 : row, p.chromaHeight - 1);
      int cc = std::min(x / 2, p.chromaWidth() - 1);
      std::uint8_t* o = &out[(static_cast<size_t>(row) * p.width + x) * 2];
      o[0] = (x & 1) ? p.v[cr * p.chromaWidth() + cc] : p.u[cr * p.chromaWidth() + cc];
      o[1] = p.y[row * p.width + x];
    }
  return out;
}

}  // namespace yuvtest

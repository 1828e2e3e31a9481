// Double-precision 8x8 DCT and inverse, the yardstick for the integer forms.
#pragma once

#include <cmath>

namespace dcttest {

struct Basis {
  double c[8][8];
  Basis() {
    const double pi = std::acos(-1.0);
    for (int u = 0; u < 8; ++u)
      for (int x = 0; x < 8; ++x) c[u][x] = (u == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * x + 1) * u * pi / 16.0);
  }
};

inline const Basis& basis() {
  static const Basis b;
  return b;
}

// F(u,v) for samples f(y,x), both in row order.
template <typename T>
inline void forwardReference(const T* in, double* out) {
  const Basis& b = basis();
  double a[64];
  for (int u = 0; u < 8; ++u)
    for (int x = 0; x < 8; ++x) {
      double s = 0;
      for (int y = 0; y < 8; ++y) s += b.c[u][y] * in[y * 8 + x];
      a[u * 8 + x] = s;
    }
  for (int u = 0; u < 8; ++u)
    for (int v = 0; v < 8; ++v) {
      double s = 0;
      for (int x = 0; x < 8; ++x) s += b.c[v][x] * a[u * 8 + x];
      out[u * 8 + v] = s;
    }
}

template <typename T>
inline void inverseReference(const T* in, double* out) {
  const Basis& b = basis();
  double a[64];
  for (int y = 0; y < 8; ++y)
    for (int v = 0; v < 8; ++v) {
      double s = 0;
      for (int u = 0; u < 8; ++u) s += b.c[u][y] * in[u * 8 + v];
      a[y * 8 + v] = s;
    }
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      double s = 0;
      for (int v = 0; v < 8; ++v) s += b.c[v][x] * a[y * 8 + v];
      out[y * 8 + x] = s;
    }
}

}  // namespace dcttest

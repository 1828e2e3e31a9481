#include "watermark.h"

#include <cmath>
#include <cstdlib>
#include <new>

namespace vidraft {

namespace {

struct Pos {
  int x, y;
};

struct Layout {
  Pos sync[4][4];
  Pos data[4][8];
};

constexpr Layout makeLayout(int id) {
  Layout l{};
  for (int p = 0; p < 4; ++p) {
    if (id == 10) {  // 176x144: 11 x 9 macroblocks
      l.sync[p][0] = {1 + p, 1};
      l.sync[p][1] = {9 - p, 1};
      l.sync[p][2] = {1 + p, 7};
      l.sync[p][3] = {9 - p, 7};
      for (int k = 0; k < 8; ++k) l.data[p][k] = {2 + k, 3 + p};
    } else {  // 128x96: 8 x 6 macroblocks
      l.sync[p][0] = {p, 0};
      l.sync[p][1] = {7 - p, 0};
      l.sync[p][2] = {p, 5};
      l.sync[p][3] = {7 - p, 5};
      for (int k = 0; k < 8; ++k) l.data[p][k] = {k, 1 + p};
    }
  }
  return l;
}

constexpr Layout kLayout10 = makeLayout(10);
constexpr Layout kLayout20 = makeLayout(20);

// The coefficients counted by the flat-block test: the low frequencies
// (u + v <= 5 without the DC) and three of the next diagonal.
constexpr int maskAt(int v, int u) {
  return ((u + v <= 5 && (u | v) != 0) || (v == 0 && u == 6) || (v == 6 && u == 0) || (v == 3 && u == 3)) ? 1 : 0;
}

// MPEG-2 default intra quantiser matrix, W[v][u].
constexpr int kW[8][8] = {
    {8, 16, 19, 22, 26, 27, 29, 34},  {16, 16, 22, 24, 27, 29, 34, 37}, {19, 22, 26, 27, 29, 34, 34, 38},
    {22, 22, 26, 27, 29, 34, 37, 40}, {22, 26, 27, 29, 32, 35, 40, 48}, {26, 27, 29, 32, 35, 40, 48, 58},
    {26, 27, 29, 34, 38, 46, 56, 69}, {27, 29, 35, 38, 46, 56, 69, 83},
};

}  // namespace

struct TWatermarkCtx {
  int layout;
  int width, height;
  int strength;
  int bitCount;
  int bits[8][8];
  Pos sync[4][4];
  Pos data[4][8];
  int phases, syncCount, dataCount;
  double t[8][8];  // T[u][i]
};

TWatermarkCtx* CreateWatermark(int layout, int width, int height, const char* payload) {
  if (layout != 10 && layout != 20) return nullptr;
  unsigned char bytes[8] = {};
  int nibble = 0;
  for (int i = 0; i < 16 && payload && payload[i]; ++i) {
    const char c = payload[i];
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    bytes[nibble / 2] |= static_cast<unsigned char>(v << ((nibble & 1) ? 0 : 4));
    ++nibble;
  }
  TWatermarkCtx* ctx = new (std::nothrow) TWatermarkCtx();
  if (!ctx) return nullptr;
  ctx->layout = layout;
  ctx->width = width;
  ctx->height = height;
  ctx->strength = 1;
  ctx->bitCount = 64;
  const Layout& l = layout == 10 ? kLayout10 : kLayout20;
  for (int p = 0; p < 4; ++p) {
    for (int k = 0; k < 4; ++k) ctx->sync[p][k] = l.sync[p][k];
    for (int k = 0; k < 8; ++k) ctx->data[p][k] = l.data[p][k];
  }
  ctx->phases = 4;
  ctx->syncCount = 4;
  ctx->dataCount = 8;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) ctx->bits[r][c] = (bytes[r] >> (7 - c)) & 1;
  for (int u = 0; u < 8; ++u)
    for (int i = 0; i < 8; ++i)
      ctx->t[u][i] = (u == 0 ? std::sqrt(1.0 / 8.0) : 0.5) * std::cos((i + 0.5) * u * M_PI / 8.0);
  return ctx;
}

void FreeWatermark(TWatermarkCtx* ctx) { delete ctx; }

int watermarkStrength(const TWatermarkCtx* ctx) { return ctx ? ctx->strength : 0; }

int chooseDelta(const short F[8][8], int s) {
  int z = 0, c1 = 0, c11 = 0, c51 = 0, c81 = 0, s1 = 0, s11 = 0;
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u) {
      if (u == 0 && v == 0) continue;
      const int q = (16 * F[v][u]) / kW[v][u];
      const int m = std::abs(q);
      if (q == 0) ++z;
      if (m >= 1 && m <= 10) ++c1;
      if (m >= 11 && m <= 50) ++c11;
      if (m >= 51 && m <= 80) ++c51;
      if (m >= 81) ++c81;
      if (maskAt(v, u)) {
        if (m >= 1 && m <= 10) ++s1;
        if (m >= 11) ++s11;
      }
    }
  const int d = F[0][0];
  const int si = s < 1 ? 0 : s > 3 ? 2 : s - 1;
  static const int kRows[6][3] = {{30, 30, 35}, {25, 30, 35}, {15, 25, 30}, {15, 20, 25}, {15, 20, 20}, {15, 15, 15}};
  int row;
  if (d <= 400)
    row = 0;
  else if (z >= 15 && c1 >= 20 && c11 >= 5 && c51 <= 5 && c81 <= 5)
    row = 1;
  else if (z >= 15 && c1 >= 20 && c11 < 5 && c51 <= 5 && c81 <= 5)
    row = 2;
  else if (z >= 30 && c1 >= 10 && c11 <= 5 && c51 == 0 && c81 == 0)
    row = 3;
  else if (z >= 40 && c1 >= 5 && c11 <= 5 && c51 == 0 && c81 == 0)
    row = 4;
  else
    row = 5;
  int delta = kRows[row][si];
  if (s1 <= 15 && s11 <= 3) {
    if (d >= 0 && d <= 550)
      delta = 20;
    else if (d >= 551 && d <= 1000)
      delta = 15;
  }
  return delta;
}

namespace {

void markBlock(TWatermarkCtx* ctx, unsigned char* y, int mbx, int mby, int k) {
  const int stride = ctx->width;
  unsigned char* p = y + (16 * mby + ((k & 2) ? 8 : 0)) * stride + 16 * mbx + ((k & 1) ? 8 : 0);
  double t[8][8];
  short F[8][8];
  for (int r = 0; r < 8; ++r)
    for (int u = 0; u < 8; ++u) {
      double sum = 0;
      for (int i = 0; i < 8; ++i) sum += p[r * stride + i] * ctx->t[u][i];
      t[r][u] = sum;
    }
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u) {
      double sum = 0;
      for (int r = 0; r < 8; ++r) sum += ctx->t[v][r] * t[r][u];
      F[v][u] = static_cast<short>(std::floor(sum + 0.499999));
    }
  const int delta = chooseDelta(F, ctx->strength);
  F[1][1] = static_cast<short>(F[1][1] >= 0 ? F[1][1] + delta : F[1][1] - delta);
  double t2[8][8];
  for (int v = 0; v < 8; ++v)
    for (int i = 0; i < 8; ++i) {
      double sum = 0;
      for (int u = 0; u < 8; ++u) sum += F[v][u] * ctx->t[u][i];
      t2[v][i] = sum;
    }
  for (int r = 0; r < 8; ++r)
    for (int i = 0; i < 8; ++i) {
      double sum = 0;
      for (int v = 0; v < 8; ++v) sum += ctx->t[v][r] * t2[v][i];
      int val = static_cast<int>(std::floor(sum + 0.5));
      if (val < -256) val = -256;
      if (val > 255) val = 255;
      if (val < 0) val = 0;
      p[r * stride + i] = static_cast<unsigned char>(val);
    }
}

}  // namespace

void MarkPicture(TWatermarkCtx* ctx, int n, unsigned char* y) {
  if (!ctx || !y) return;
  long long activity = 0;
  for (int r = 0; r < ctx->height; ++r) {
    const unsigned char* row = y + r * ctx->width;
    for (int x = 0; x + 1 < ctx->width; ++x) {
      const int d = std::abs(row[x] - row[x + 1]);
      if (d >= 5) activity += d;
    }
  }
  if (ctx->layout == 10)
    ctx->strength = activity <= 120000 ? 1 : activity <= 187122 ? 2 : 3;
  else
    ctx->strength = activity <= 74000 ? 1 : activity <= 116281 ? 2 : 3;
  const int p = ((n % 5) + 5) % 5;
  if (p == 4) return;
  for (int k = 0; k < ctx->syncCount; ++k) markBlock(ctx, y, ctx->sync[p][k].x, ctx->sync[p][k].y, 0);
  for (int c = 0; c < ctx->dataCount; ++c) {
    const Pos d = ctx->data[p][c];
    markBlock(ctx, y, d.x, d.y, ctx->bits[2 * p][c] ? 0 : 1);
    markBlock(ctx, y, d.x, d.y, ctx->bits[2 * p + 1][c] ? 2 : 3);
  }
}

}  // namespace vidraft

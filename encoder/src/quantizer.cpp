#include "quantizer.h"

#include <algorithm>
#include <cstdlib>

#include "mpeg4vlc/vlc_tables.h"

namespace vidraft {

namespace {

inline int roundDiv(int x, int s) { return x >= 0 ? (x + s / 2) / s : (x - s / 2) / s; }
inline int clip(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

inline int dequantAc(int level, int qp) {
  if (level == 0) return 0;
  int r = (2 * std::abs(level) + 1) * qp;
  if ((qp & 1) == 0) r -= 1;
  return clip(level < 0 ? -r : r, -2048, 2047);
}

// Neighbouring block of block b of macroblock (col, row) in direction
// dir: 0 left (A), 1 above-left (B), 2 above (C). Returns the macroblock slot
// (or -1 outside the picture) and the block number.
int neighbour(const VopState& s, int col, int row, int b, int dir, int* nb) {
  static const int kLeft[6][2] = {{-1, 1}, {0, 0}, {-1, 3}, {0, 2}, {-1, 4}, {-1, 5}};
  static const int kAboveLeft[6][3] = {{-1, -1, 3}, {0, -1, 2}, {-1, 0, 1}, {0, 0, 0}, {-1, -1, 4}, {-1, -1, 5}};
  static const int kAbove[6][2] = {{-1, 2}, {-1, 3}, {0, 0}, {0, 1}, {-1, 4}, {-1, 5}};
  int dc = 0, dr = 0;
  if (dir == 0) {
    dc = kLeft[b][0];
    *nb = kLeft[b][1];
  } else if (dir == 1) {
    dc = kAboveLeft[b][0];
    dr = kAboveLeft[b][1];
    *nb = kAboveLeft[b][2];
  } else {
    dr = kAbove[b][0];
    *nb = kAbove[b][1];
  }
  const int c = col + dc, r = row + dr;
  if (c < 0 || r < 0) return -1;
  return s.index(c, r);
}

}  // namespace

TQuantizer::TQuantizer(const QpCoefficients& c) {
  for (int b = 0; b < 16; ++b) {
    const long long v = ((static_cast<long long>(c.c0) * b - c.c2 + c.c3) * b + c.c1 - c.c4 + c.c5) >> 8;
    table_[b] = static_cast<int>(std::clamp<long long>(v, 2, 31));
  }
}

int TQuantizer::nextQp(int bmo, int* running) const {
  int q = qpOf(bmo) * scale_ / 10;
  q = clip(q, 1, 31);
  q = clip(q, *running - 2, *running + 2);
  *running = q;
  return q;
}

void TQuantizer::resetPrediction(VopState& s, int col, int row) { VopState::resetPred(s.pred[s.index(col, row)]); }

void TQuantizer::quantIntra(VopState& s, int col, int row, short* coef, int qp, bool acPredSwitch) {
  const int n = s.index(col, row);
  int* lv = s.levelsOf(n);
  PredStore& me = s.pred[n];
  const int mult = 32767 / qp + 1;
  int dir[6];
  int acPredicted[6][7];
  // Blocks of this macroblock predict from the ones before them.
  me.qp = qp;
  me.intra = true;
  for (int b = 0; b < 6; ++b) {
    short* c = coef + b * 64;
    int* l = lv + b * 64;
    const int scaler = mpeg4vlc::dcScaler(qp, b < 4);
    // DC prediction from the reconstructed DCs of the neighbours.
    int fa = 1024, fb = 1024, fc = 1024;
    int nb;
    int m = neighbour(s, col, row, b, 0, &nb);
    if (m >= 0) fa = (m == n) ? me.dc[nb] : s.pred[m].dc[nb];
    m = neighbour(s, col, row, b, 1, &nb);
    if (m >= 0) fb = (m == n) ? me.dc[nb] : s.pred[m].dc[nb];
    m = neighbour(s, col, row, b, 2, &nb);
    if (m >= 0) fc = (m == n) ? me.dc[nb] : s.pred[m].dc[nb];
    const bool fromAbove = std::abs(fa - fb) < std::abs(fb - fc);
    dir[b] = fromAbove ? 1 : 2;
    const int pred = fromAbove ? fc : fa;
    const int qdc = roundDiv(c[0], scaler);
    const int pq = roundDiv(pred, scaler);
    l[0] = qdc - pq;
    const int recDc = clip(qdc * scaler, -2048, 2047);
    for (int i = 1; i < 64; ++i) {
      const int v = c[i];
      int a = (std::abs(v) * mult) >> 16;
      if (a > 2047) a = 2047;
      l[i] = v < 0 ? -a : a;
    }
    // Prediction of the first row (from above) or column (from the left).
    const int nbDir = fromAbove ? 2 : 0;
    m = neighbour(s, col, row, b, nbDir, &nb);
    for (int i = 0; i < 7; ++i) acPredicted[b][i] = 0;
    if (m >= 0) {
      const PredStore& src = (m == n) ? me : s.pred[m];
      if (src.intra) {
        for (int i = 0; i < 7; ++i) {
          const int stored = fromAbove ? src.row[nb][i] : src.col[nb][i];
          acPredicted[b][i] = roundDiv(stored * src.qp, qp);
        }
      }
    }
    // Remember this block's own levels and DC for the blocks that follow.
    me.dc[b] = recDc;
    for (int i = 0; i < 7; ++i) {
      me.row[b][i] = l[i + 1];
      me.col[b][i] = l[(i + 1) * 8];
    }
    c[0] = static_cast<short>(recDc);
    for (int i = 1; i < 64; ++i) c[i] = static_cast<short>(dequantAc(l[i], qp));
  }
  int acPred = 0;
  if (acPredSwitch) {
    long s0 = 0, s1 = 0;
    bool fits = true;
    for (int b = 0; b < 6; ++b) {
      const int* l = lv + b * 64;
      for (int i = 0; i < 7; ++i) {
        const int pos = dir[b] == 1 ? i + 1 : (i + 1) * 8;
        const int d = l[pos] - acPredicted[b][i];
        s0 += std::abs(l[pos]);
        s1 += std::abs(d);
        if (d < -2047 || d > 2047) fits = false;
      }
    }
    if (fits && s0 - s1 > 0) {
      acPred = 1;
      for (int b = 0; b < 6; ++b) {
        int* l = lv + b * 64;
        for (int i = 0; i < 7; ++i) {
          const int pos = dir[b] == 1 ? i + 1 : (i + 1) * 8;
          l[pos] -= acPredicted[b][i];
        }
      }
    }
  }
  s.acPred[n] = acPred;
  for (int b = 0; b < 6; ++b) s.scanDir[static_cast<size_t>(n) * 6 + b] = acPred ? dir[b] : 0;
}

void TQuantizer::quantInter(VopState& s, int col, int row, short* coef, int qp, bool exact) {
  const int n = s.index(col, row);
  int* lv = s.levelsOf(n);
  const int mult = 32767 / qp + 1;
  for (int i = 0; i < 384; ++i) {
    const int v = coef[i];
    int a = std::abs(v) - qp / 2;
    if (a < 0) a = 0;
    a = exact ? a / (2 * qp) : (a * mult) >> 16;
    if (a > 2047) a = 2047;
    lv[i] = v < 0 ? -a : a;
    coef[i] = static_cast<short>(dequantAc(lv[i], qp));
  }
  s.acPred[n] = 0;
  for (int b = 0; b < 6; ++b) s.scanDir[static_cast<size_t>(n) * 6 + b] = 0;
  resetPrediction(s, col, row);
}

int gradeMacroblock(const short* dct4, int bmo) {
  static const int kT[16][3] = {{90, 120, 190}, {90, 120, 190}, {90, 120, 190}, {90, 120, 190},
                                {90, 130, 200}, {90, 130, 200}, {90, 150, 200}, {90, 150, 220},
                                {100, 160, 220}, {100, 160, 220}, {100, 160, 220}, {100, 160, 220},
                                {100, 170, 230}, {100, 170, 230}, {100, 170, 230}, {100, 170, 230}};
  const int* t = kT[clip(bmo, 0, 15)];
  int count = 0;
  for (int i = 0; i < 256; ++i) count += std::abs(dct4[i]) > 2;
  return count <= t[0] ? 3 : count <= t[1] ? 2 : count <= t[2] ? 1 : 0;
}

int blockSad8(const short* a, const short* b) {
  int s = 0;
  for (int i = 0; i < 64; ++i) s += std::abs(a[i] - b[i]);
  return s;
}

int largestBlockSad(const short* a, const short* b) {
  int m = 0;
  for (int k = 0; k < 6; ++k) m = std::max(m, blockSad8(a + 64 * k, b + 64 * k));
  return m;
}

int backgroundDecision(const short* cur, const short* back, const short* backMc, int threshold) {
  if (largestBlockSad(cur, back) < threshold) return kStatic;
  if (largestBlockSad(cur, backMc) < threshold) return kNonSignificant;
  return kSignificant;
}

bool chooseInter(int sad, const short* cur) {
  int sum = 0;
  for (int i = 0; i < 256; ++i) sum += cur[i];
  const int mean = sum >> 8;
  int a = 0;
  for (int i = 0; i < 256; ++i) a += std::abs(cur[i] - mean);
  return a >= sad - 640;
}

void subtractPrediction(const short* pred, const short* src, short* dst) {
  for (int i = 0; i < 384; ++i) dst[i] = static_cast<short>(clip(src[i] - pred[i], -32768, 32767));
}

void addPrediction(const short* pred, const short* res, short* dst) {
  for (int i = 0; i < 384; ++i) dst[i] = static_cast<short>(clip(res[i] + pred[i], 0, 255));
}

}  // namespace vidraft

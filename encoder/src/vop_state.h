// Coding state shared by the picture loop, the motion search, the quantiser
// and the bit writer.  Per-macroblock arrays are indexed by
// n = row * (cols + 1) + col + 1: index 0 and the first index of every row
// stand for the absent macroblock left of the picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vidraft {

enum MbClass : int { kSignificant = 0, kNonSignificant = 1, kRefresh = 2, kCbp0 = 3, kStatic = 4 };

struct PredStore {
  int dc[6];      // reconstructed DC, 1024 when not intra
  int row[6][7];  // first row of AC levels (positions 1..7)
  int col[6][7];  // first column of AC levels (positions 8, 16, ..., 56)
  int qp;         // QP the levels were quantised with
  bool intra;
};

struct VopState {
  VopState(int width, int height) : cols(width / 16), rows(height / 16), slots(rows * (cols + 1) + 1) {
    mvx.assign(slots, 0);
    mvy.assign(slots, 0);
    inter.assign(slots, 0);
    cls.assign(slots, 0);
    crit.assign(slots, 1);
    mbai.assign(slots, 0);
    qp.assign(slots, 0);
    bmo.assign(slots, 0);
    dquant.assign(slots, 0);
    cbp.assign(slots, 0);
    sigNo.assign(slots, 0);
    sad.assign(slots, 0);
    acPred.assign(slots, 0);
    scanDir.assign(static_cast<std::size_t>(slots) * 6, 0);
    levels.assign(static_cast<std::size_t>(slots) * 384, 0);
    pred.assign(slots, PredStore{});
    for (auto& p : pred) resetPred(p);
  }

  static void resetPred(PredStore& p) {
    for (int b = 0; b < 6; ++b) {
      p.dc[b] = 1024;
      for (int i = 0; i < 7; ++i) p.row[b][i] = p.col[b][i] = 0;
    }
    p.qp = 1;
    p.intra = false;
  }

  int index(int col, int row) const { return row * (cols + 1) + col + 1; }
  int* levelsOf(int n) { return &levels[static_cast<std::size_t>(n) * 384]; }

  int cols, rows, slots;
  std::vector<int> mvx, mvy, inter, cls, crit, mbai, qp, bmo, dquant, cbp, sigNo, sad, acPred;
  std::vector<int> scanDir;  // per block: 0 zigzag, 1 alternate-horizontal, 2 alternate-vertical
  std::vector<int> levels;   // six blocks of 64 levels, raster order; intra DC holds the differential
  std::vector<PredStore> pred;

  // Scalars.
  int cumulativeTicks = 0;
  int codedPictures = 0;
  int current = 0;
  int lastBits = 0;
  int timeInterval = 0;  // interval used for this VOP's time
  int interval = 0;      // interval to the next picture
  bool isI = true;
  int codingTime = 0;
  int averageRate = 0;
  int bmoIndex = 0;
  int startQp = 7;
  int significant = 0;
  int rounding = 0;
  float psnr = 0.0f;
  int frameSad = 0;
  int vbvBefore = 0, vbvAfter = 0;
  int stuffing = 0;
};

}  // namespace vidraft

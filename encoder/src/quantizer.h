// Quantiser, intra DC/AC prediction and macroblock classification.
#pragma once

#include "vop_state.h"

namespace vidraft {

struct QpCoefficients {
  int c0, c1, c2, c3, c4, c5;
};

class TQuantizer {
public:
  explicit TQuantizer(const QpCoefficients& c);

  int qpOf(int bmo) const { return table_[bmo < 0 ? 0 : bmo > 15 ? 15 : bmo]; }
  void setScale(int s) { scale_ = s < 1 ? 10 : s; }
  int scale() const { return scale_; }
  // QP of a rate-controlled macroblock: table value x scale / 10, within
  // the running QP +- 2; the running QP follows.
  int nextQp(int bmo, int* runningQp) const;

  // Intra: coef holds the six forward-transformed blocks; on return the
  // levels (DC as differential) are in the VOP state and coef holds the
  // dequantised coefficients. dquant is the change against the running QP.
  void quantIntra(VopState& s, int col, int row, short* coef, int qp, bool acPredSwitch);
  // Inter: levels and dequantised coefficients; exact marks the fixed-QP form.
  void quantInter(VopState& s, int col, int row, short* coef, int qp, bool exact);

  static void resetPrediction(VopState& s, int col, int row);

private:
  int table_[16];
  int scale_ = 10;
  bool wide_;  // AVX2 forms, fixed by the processor level at construction
};

// Classification helpers.
int gradeMacroblock(const short* dct4, int bmo);  // 0..3 from the luma DCT output
int backgroundDecision(const short* cur, const short* back, const short* backMc, int threshold);
bool chooseInter(int sad, const short* cur);  // true inter, false intra
void subtractPrediction(const short* pred, const short* src, short* dst);
void addPrediction(const short* pred, const short* res, short* dst);
int blockSad8(const short* a, const short* b);
int largestBlockSad(const short* a, const short* b);

}  // namespace vidraft

/*
 * Converts line spectral frequencies, given as fractions of pi, to LPC coefficients, and rebuilds
 * them for octave frames from one sign bit each. octaveLsp builds on octaveBase and only reads the
 * stored history, so updating prevLspf, prevRate and octaveCount is left to the caller.
 */
#include "qcelp_model.h"

#include <algorithm>
#include <cmath>

namespace qpl {

void lspToLpc(const double* lspf, float* lpc) {
  // Sum and difference polynomials from the interlaced roots: the lowest
  // LSP belongs to the sum polynomial.
  double p[kOrder + 2] = {1.0};
  double q[kOrder + 2] = {1.0};
  int np = 0, nq = 0;  // current degrees
  for (int i = 0; i < kOrder; ++i) {
    const double c = -2.0 * std::cos(M_PI * lspf[i]);
    double* f = (i & 1) ? q : p;
    int& n = (i & 1) ? nq : np;
    // f *= (1 + c z^-1 + z^-2)
    f[n + 2] = 0.0;
    f[n + 1] = 0.0;
    // Runs downwards so that f[k - 1] and f[k - 2] still hold the old coefficients during the
    // in-place product.
    for (int k = n + 2; k >= 1; --k) f[k] += c * f[k - 1] + (k >= 2 ? f[k - 2] : 0.0);
    n += 2;
  }
  // A = ((1 + z^-1) P + (1 - z^-1) Q) / 2
  double bw = kBandwidthExpansion;
  for (int k = 1; k <= kOrder; ++k) {
    const double a = 0.5 * ((p[k] + p[k - 1]) + (q[k] - q[k - 1]));
    lpc[k - 1] = static_cast<float>(a * bw);
    bw *= kBandwidthExpansion;
  }
}

void DecoderState::reset() {
  for (int i = 0; i < kOrder; ++i) {
    prevLspf[i] = (i + 1) / 11.0;
    predictorLspf[i] = 0.0;
  }
  octaveCount = 0;
  prevRate = 0;
  prevG1[0] = prevG1[1] = 0;
  lastCodebookGain = 0.f;
  std::fill(noiseMem, noiseMem + 20, 0.f);
}

void DecoderState::octaveBase(double* base) const {
  const double* pred = (prevRate != kEighth) ? prevLspf : predictorLspf;
  for (int i = 0; i < kOrder; ++i) base[i] = pred[i] * kOctavePredictor + (i + 1) * ((1 - kOctavePredictor) / 11);
}

void DecoderState::octaveLsp(const std::uint8_t* bits, double* lspf, double* rawOut) const {
  double base[kOrder];
  octaveBase(base);
  for (int i = 0; i < kOrder; ++i) {
    lspf[i] = (bits[i] ? kLspSpread : -kLspSpread) + base[i];
    // Kept before the ordering and smoothing below alter the value.
    rawOut[i] = lspf[i];
  }
  lspf[0] = std::max(lspf[0], kLspSpread);
  for (int i = 1; i < kOrder; ++i) lspf[i] = std::max(lspf[i], lspf[i - 1] + kLspSpread);
  lspf[9] = std::min(lspf[9], 1.0 - kLspSpread);
  // The cap on the last entry may break the spacing made by the upward pass, so this pushes lower
  // entries down again.
  for (int i = 9; i > 0; --i) lspf[i - 1] = std::min(lspf[i - 1], lspf[i] - kLspSpread);
  // An octaveCount of 8 still gives 0.875; from 9 on, the previous frame dominates with weight
  // 0.9.
  const double smooth = (octaveCount + 1) < 10 ? 0.875 : 0.1;
  for (int i = 0; i < kOrder; ++i) lspf[i] = smooth * lspf[i] + (1.0 - smooth) * prevLspf[i];
}

}  // namespace qpl

// The synthesis model a QCELP-13K decoder runs, as the encoder needs it for
// analysis by synthesis: LSP to LPC conversion, the long-term (pitch)
// synthesis filter, and the decoder's LSP and gain state.
#pragma once

#include <cstdint>

#include "qcelp_tables.h"

namespace qpl {

constexpr int kOrder = 10;
constexpr int kFrame = 160;
constexpr int kSub = 40;        // pitch subframe
constexpr int kPitchMem = 143;  // longest lag

// LSP frequencies (0..1, units of pi) to the synthesis filter
// 1 / (1 + sum lpc[k] z^-(k+1)), with the decoder's bandwidth expansion.
void lspToLpc(const double* lspf, float* lpc);

// Pitch predictor value for position `pos` of buffer `e` (everything before
// pos is valid): e[pos - lag] or, for a half-sample lag, the 8-tap
// interpolation around pos - lag - 0.5.
inline float pitchTap(const float* e, int pos, int lag, int frac) {
  const float* v = e + pos - lag;
  if (!frac) return *v;
  float s = 0.f;
  for (int j = 0; j < 4; ++j) s += kHammSinc[j] * (v[j - 4] + v[3 - j]);
  return s;
}

// Pitch gain of a code: (pgain + 1) / 4, or 0 when the lag code is 0.
inline float pitchGain(int plag, int pgain) { return plag ? static_cast<float>(pgain + 1) * 0.25f : 0.f; }

// The decoder's LSP and gain memory, advanced frame by frame exactly as the
// decoder does so the encoder predicts what it will rebuild.
struct DecoderState {
  double prevLspf[kOrder];
  double predictorLspf[kOrder];
  int octaveCount;
  int prevRate;
  int prevG1[2];
  float lastCodebookGain;
  float noiseMem[20];  // history of the rate-1/4 noise shaping filter

  void reset();
  // Rate 1/8: the LSPs the decoder rebuilds from ten sign bits (and the
  // predictor they start from).
  void octaveLsp(const std::uint8_t* bits, double* lspf, double* rawOut) const;
  void octaveBase(double* base) const;
};

}  // namespace qpl

// QCELP-13K encoder: LPC analysis, LSP quantisation, pitch and codebook
// search by analysis by synthesis, rate decision for the variable-rate
// objects, packing.
#pragma once

#include <cstdint>

#include "qcelp_model.h"
#include "qcelp_tables.h"

namespace qpl {

class Encoder {
public:
  // maxRate: kFull or kHalf.  variable: choose among the rates up to
  // maxRate frame by frame (silence at rate 1/8); otherwise every packet is
  // at maxRate.
  Encoder(int maxRate, bool variable);
  void reset();
  // Codes 160 samples; writes one packet and returns its length (1..35).
  int encode(const std::int16_t* pcm, std::uint8_t* out);

  // Samples by which the decoded signal lags the input.
  static constexpr int kDelay = 40;

private:
  static constexpr int kLook = kDelay;
  static constexpr int kHist = 184;  // samples kept before the frame
  static constexpr int kSigLen = kHist + kFrame + kLook;
  static constexpr int kF = kHist;  // index of the frame's first sample

  void analyse();
  int decideRate();
  bool quantiseLsp(int rate, const double* target, double* q, std::uint8_t* idx) const;
  void subframeFilters(int rate, const double* qLsp, int sf, float* aq, float* aw1, float* aw2) const;
  void codeActive(int rate, const double* qLsp, Frame& f);
  void codeQuarter(const double* qLsp, Frame& f);
  int codeEighth(std::uint8_t* out);
  void runFilters(const float* aq, const float* aw1, const float* aw2, const float* e, const float* x, int len,
                  float* synMem, float* errMem, float* wMem, float* out) const;
  void updateStates(const float* aq, const float* aw1, const float* aw2, const float* e, int n0, int len);
  void residualEnergy(const float* aq, int n0, int len, double* out) const;

  int maxRate_;
  bool variable_;

  float sig_[kSigLen];  // input (DC removed, scaled to +-1)
  float dcX_ = 0.f, dcY_ = 0.f;

  double lsp_[kOrder];      // unquantised LSPs of this frame
  double prevLsp_[kOrder];  // of the last frame
  double lpcA_[kOrder];     // analysis filter of this frame
  float voicing_ = 0.f;
  double energyDb_ = 0.0;
  double noiseDb_ = 0.0;
  int frames_ = 0;
  int hangover_ = 0;

  // Synthesis model state.
  float exc_[kPitchMem + kFrame];  // excitation history, then this frame
  float pre_[kPitchMem + kFrame];  // the decoder's pitch-prefiltered excitation
  float synMem_[kOrder];           // last synthesised samples (newest last)
  float errMem_[kOrder];           // last input-minus-synthesis samples
  float wMem_[kOrder];             // last weighted-error samples
  DecoderState dec_;
  float resp_[kPitchMem - 16][kSub];  // pitch search scratch
  std::uint16_t seedBits_ = 0;
};

}  // namespace qpl

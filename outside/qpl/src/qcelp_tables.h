// Fixed figures of the QCELP-13K bitstream: quantiser tables, codebooks,
// filters and the bit layout of each packet rate.
#pragma once

#include <cstdint>

namespace qpl {

// Packet rates (the rate byte).
enum Rate : int { kBlank = 0, kEighth = 1, kQuarter = 2, kHalf = 3, kFull = 4 };

// Whole packet bytes (rate byte included) by rate byte 0..4.
extern const int kPacketBytes[5];

// LSP vector quantiser: five codebooks of pairs of LSP steps, x 1e-4.
extern const std::uint16_t kLspVq1[64][2];
extern const std::uint16_t kLspVq2[128][2];
extern const std::uint16_t kLspVq3[128][2];
extern const std::uint16_t kLspVq4[64][2];
extern const std::uint16_t kLspVq5[64][2];
extern const std::uint16_t (*const kLspVq[5])[2];
extern const int kLspVqSize[5];

// Codebook gain by gain index g1 (0..60); 1 dB steps from 1 to 1000,
// divided by the output scale 8192.
extern const float kGainTable[61];

// Circular codebooks (full rate x 0.01, half rate x 0.5).
extern const std::int16_t kFullCodebook[128];
extern const std::int8_t kHalfCodebook[128];
constexpr float kFullCodebookScale = 0.01f;
constexpr float kHalfCodebookScale = 0.5f;

// Half of the symmetric 8-tap interpolator for half-sample pitch lags.
extern const float kHammSinc[4];

// Half of the symmetric band-pass filter shaping rate 1/4 noise.
extern const double kNoiseFir[11];
constexpr double kSqrt1887 = 1.373681186;

constexpr double kLspSpread = 0.02;
constexpr double kOctavePredictor = 29.0 / 32.0;
constexpr double kBandwidthExpansion = 0.9883;

// Parameters carried by one packet (unpacked form).
struct Frame {
  std::uint8_t cbsign[16];
  std::uint8_t cbgain[16];
  std::uint8_t cindex[16];
  std::uint8_t plag[4];
  std::uint8_t pfrac[4];
  std::uint8_t pgain[4];
  std::uint8_t lspv[10];
  std::uint8_t reserved;
};

// One field of a packet layout: the value's field id and element, its
// lowest bit and its width.  Fields are sent in table order, MSB first.
enum Field : std::uint8_t { fCbSign, fCbGain, fCIndex, fPLag, fPFrac, fPGain, fLspv, fReserved };
struct BitField {
  Field field;
  std::uint8_t element;
  std::uint8_t bitpos;
  std::uint8_t bitlen;
};

// Layout by rate byte (null for blank) and its number of fields.
extern const BitField* const kLayout[5];
extern const int kLayoutFields[5];

}  // namespace qpl

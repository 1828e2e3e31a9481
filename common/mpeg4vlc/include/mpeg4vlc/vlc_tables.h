// MPEG-4 Visual (ISO/IEC 14496-2) variable-length code tables, shared by the
// encoder and the decoder: transform coefficients, macroblock type and
// coded-block patterns, quantiser changes, motion vector differences, DC sizes
// and the three coefficient scans.
//
// Every code is given as its value (right-aligned) and its length in bits,
// without any trailing sign bit: the transform coefficient codes and the motion
// vector codes are followed by one sign bit (0 = positive) in the stream.
#pragma once

#include <cstdint>

namespace mpeg4vlc {

struct VlcCode {
  uint16_t code;
  uint8_t len;
};

// One (last, run, level) event of a transform coefficient table; level > 0.
struct TcoefCode {
  uint8_t last;
  uint8_t run;
  uint8_t level;
  uint16_t code;
  uint8_t len;
};

inline constexpr int kTcoefCount = 102;
// The escape code shared by both coefficient tables: 0000011.
inline constexpr VlcCode kTcoefEscape{0x3, 7};

// Intra luminance/chrominance AC coefficients and inter coefficients, ordered
// by last, then run, then level.
extern const TcoefCode kIntraTcoef[kTcoefCount];
extern const TcoefCode kInterTcoef[kTcoefCount];

// Index into kIntraTcoef / kInterTcoef of (last, run, level), or -1 when the
// event has no code of its own (it must be escaped). level is the magnitude.
int tcoefIndex(bool intra, int last, int run, int level);

// LMAX: the largest level with a code of its own for (last, run); 0 when the
// run has none. RMAX: the largest run with a code of its own for (last, level);
// -1 when the level has none. These drive escape modes 1 and 2.
int tcoefLmax(bool intra, int last, int run);
int tcoefRmax(bool intra, int last, int level);

// Macroblock type and chrominance pattern (MCBPC).
// I-VOPs: [0] intra, [1] intra+q; index cbpc 0..3 (bit 1 = Cb, bit 0 = Cr).
extern const VlcCode kMcbpcI[2][4];
inline constexpr VlcCode kMcbpcIStuffing{0x1, 9};
// P-VOPs: macroblock types 0 inter, 1 inter+q, 2 inter4v, 3 intra, 4 intra+q.
extern const VlcCode kMcbpcP[5][4];
inline constexpr VlcCode kMcbpcPStuffing{0x1, 9};

enum MbType : int { kMbInter = 0, kMbInterQ = 1, kMbInter4V = 2, kMbIntra = 3, kMbIntraQ = 4 };

// Luminance coded-block pattern, indexed by the intra pattern (bit 3 = Y0 ..
// bit 0 = Y3). Inter macroblocks code the inverted pattern: kCbpy[15 - cbpy].
extern const VlcCode kCbpy[16];
inline VlcCode cbpyCode(int cbpy, bool intra) { return kCbpy[intra ? cbpy : 15 - cbpy]; }

// dquant (2 bits) for a change of -1, -2, +1, +2; -1 when dq is none of those.
int dquantCode(int dq);
// The change coded by a 2-bit dquant value.
int dquantValue(int code);

// Motion vector difference codes by |motion_code| 0..32; every non-zero one is
// followed by a sign bit (1 = negative).
inline constexpr int kMvdCount = 33;
extern const VlcCode kMvd[kMvdCount];

// dct_dc_size for luminance and chrominance blocks, sizes 0..12.
extern const VlcCode kDcSizeLuma[13];
extern const VlcCode kDcSizeChroma[13];

// Scans: position in the scan -> raster index in the 8x8 block.
extern const uint8_t kZigzagScan[64];
extern const uint8_t kAltHorizontalScan[64];
extern const uint8_t kAltVerticalScan[64];

// DC scaler of the intra DC coefficient for a quantiser 1..31.
int dcScaler(int qp, bool luma);

}  // namespace mpeg4vlc

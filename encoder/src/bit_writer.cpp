/*
 * Serialises headers and macroblocks as an MPEG-4 Visual bit stream. Output goes through putBits,
 * which appends whole bytes to out_ and carries the remaining bits in pendingBits_; the write
 * methods return the number of bits they added, so callers can sum them. Macroblocks have to be
 * coded in raster order, because vector prediction reads the left, upper and upper-right
 * neighbours from the shared VopState, and coding a skipped macroblock changes that state. Start
 * codes need byte alignment, so a picture is closed with byteAlign before the next header is
 * written or the bytes are taken.
 */
#include "bit_writer.h"

#include <emmintrin.h>

#include <cstdlib>

#include "mpeg4vlc/vlc_tables.h"

namespace vidraft {

using namespace mpeg4vlc;

// Takes counts up to 32: with at most 7 pending bits the sum fits the 64-bit word. For example,
// pending 101 plus the six bits 110011 makes 101110011; 0xB9 is stored and a single 1 stays
// pending.
int TBitWriter::putBits(uint32_t value, int count) {
  // The low `count` bits of value, most significant first, after the
  // pending ones (fewer than 8).
  const uint64_t bits = (static_cast<uint64_t>(value) & ((uint64_t{1} << count) - 1u)) |
                        (static_cast<uint64_t>(pendingBits_) << count);
  int total = pending_ + count;
  while (total >= 8) {
    total -= 8;
    // The cast drops the higher bits, which earlier rounds have already stored.
    out_.push_back(static_cast<uint8_t>(bits >> total));
  }
  pending_ = total;
  pendingBits_ = static_cast<uint32_t>(bits & ((uint64_t{1} << total) - 1u));
  return count;
}

// Adds 1 to 8 bits, a 0 followed by 1s. With 5 bits pending it writes 011; when already aligned it
// writes the whole byte 0x7F.
int TBitWriter::byteAlign() {
  const int n = 8 - pending_;  // 8 when aligned
  putBits(0, 1);
  putBits((1u << (n - 1)) - 1u, n - 1);
  return n;
}

// Hands over whole bytes only; pending bits stay behind and begin the next byte.
std::vector<uint8_t> TBitWriter::take() {
  std::vector<uint8_t> v;
  v.swap(out_);
  return v;
}

void TBitWriter::discard() {
  out_.clear();
  pending_ = 0;
  pendingBits_ = 0;
}

// Each value is checked separately, and one out of range leaves the old setting. 65535 is the
// largest resolution the 16-bit header field can hold.
void TBitWriter::setTimeScale(int increment, int resolution) {
  if (increment >= 1) increment_ = increment;
  if (resolution >= 1 && resolution <= 65535) resolution_ = resolution;
}

// Limits are inclusive: at width 176, a rate of 64000 gives 1 and 64001 gives 2. Above 176 the bit
// rate no longer matters.
int TBitWriter::profileLevelFor(int width, int bitRate) {
  if (width <= 176) return bitRate <= 64000 ? 1 : bitRate <= 128000 ? 2 : 3;
  if (width <= 352) return 3;
  if (width <= 720) return 0x33;
  return 0x34;
}

// Smallest width that holds 0 to resolution - 1, at least 1: a resolution of 30 needs 5 bits.
// Decoders derive the same width from the resolution in the VOL header, so the two must agree.
int TBitWriter::timeIncrementBits(int resolution) {
  int w = 1;
  while (w < 16 && (1 << w) < resolution) ++w;
  return w;
}

int TBitWriter::writeVosVo(int voId) {
  int n = 0;
  n += putBits(0x000001B0, 32);
  n += putBits(static_cast<uint32_t>(profileLevel_), 8);
  n += putBits(0x000001B5, 32);
  n += putBits(1, 1);  // is_visual_object_identifier
  n += putBits(1, 4);  // visual_object_verid
  n += putBits(1, 3);  // visual_object_priority
  n += putBits(1, 4);  // visual_object_type: video
  n += putBits(0, 1);  // video_signal_type
  // The 13 bits since the last start code leave 5 pending, so three more bring the next start code
  // to a byte boundary.
  n += byteAlign();
  n += putBits(0x00000100u + static_cast<uint32_t>(voId), 32);
  return n;
}

int TBitWriter::writeVol(int width, int height) {
  int n = 0;
  n += putBits(0x00000120, 32);
  n += putBits(0, 1);  // random_accessible_vol
  n += putBits(1, 8);  // simple object
  n += putBits(0, 1);  // is_object_layer_identifier
  n += putBits(1, 4);  // square samples
  n += putBits(0, 1);  // vol_control_parameters
  n += putBits(0, 2);  // rectangular
  // This and the other bare 1 bits between fields are markers, which break up runs of zeros that
  // could imitate a start code.
  n += putBits(1, 1);
  n += putBits(static_cast<uint32_t>(resolution_), 16);
  n += putBits(1, 1);
  n += putBits(0, 1);  // fixed_vop_rate
  n += putBits(1, 1);
  n += putBits(static_cast<uint32_t>(width), 13);
  n += putBits(1, 1);
  n += putBits(static_cast<uint32_t>(height), 13);
  n += putBits(1, 1);
  n += putBits(0, 1);  // interlaced
  n += putBits(1, 1);  // obmc_disable
  n += putBits(0, 1);  // sprite_enable
  n += putBits(0, 1);  // not_8_bit
  n += putBits(0, 1);  // quant_type: H.263
  n += putBits(1, 1);  // complexity_estimation_disable
  n += putBits(1, 1);  // resync_marker_disable
  n += putBits(0, 1);  // data_partitioned
  n += putBits(0, 1);  // scalability
  // next_start_code: a 0 bit, then 1 bits to the boundary.
  n += putBits(0, 1);
  // From an aligned start, 75 bits follow the start code up to and including that 0, so five 1
  // bits complete the byte.
  if (pending_) n += putBits((1u << (8 - pending_)) - 1u, 8 - pending_);
  return n;
}

// Advances the stream clock as a side effect, so it must run once per coded picture.
int TBitWriter::writeVop(const VopState& s) {
  int n = 0;
  n += putBits(0x000001B6, 32);
  n += putBits(s.isI ? 0 : 1, 2);
  const int64_t step = timeFromState_ ? s.timeInterval : timeStep_;
  // The accumulator keeps the part of a second left from earlier pictures. With resolution 30000,
  // increment 1001, 29000 stored and a step of 3, the sum is 32003: one 1 bit is written for the
  // full second and 2003 remains as the time increment.
  int64_t acc = accumulator_ + static_cast<int64_t>(increment_) * step;
  int64_t seconds = acc / resolution_;
  if (seconds > 0) acc -= seconds * resolution_;
  accumulator_ = static_cast<int>(acc);
  for (int64_t i = 0; i < seconds; ++i) n += putBits(1, 1);
  n += putBits(0, 1);
  n += putBits(1, 1);
  n += putBits(static_cast<uint32_t>(accumulator_), timeIncrementBits(resolution_));
  n += putBits(1, 1);
  n += putBits(1, 1);  // vop_coded
  if (!s.isI) n += putBits(static_cast<uint32_t>(s.rounding & 1), 1);
  n += putBits(0, 3);  // intra_dc_vlc_thr
  n += putBits(static_cast<uint32_t>(s.startQp), 5);
  // Forward code 1 limits vector differences to the -32..31 range that writeMvd wraps into.
  if (!s.isI) n += putBits(1, 3);  // vop_fcode_forward
  return n;
}

int TBitWriter::writeEndCode() {
  int n = putBits(0x000001B1, 32);
  n += putBits(0, 32);
  n += putBits(0, 32);
  return n;
}

int TBitWriter::stuffingI() { return putBits(kMcbpcIStuffing.code, kMcbpcIStuffing.len); }

// A P-VOP macroblock starts with its not-coded flag, so the stuffing code needs a leading 0 that
// an I-VOP does not.
int TBitWriter::stuffingP() {
  int n = putBits(0, 1);
  return n + putBits(kMcbpcPStuffing.code, kMcbpcPStuffing.len);
}

namespace {

// Each (intra, last, run, level < 32) event's code with room for its sign
// bit, or length 0 when it must be escaped.
struct TcoefLookup {
  uint16_t code[2][2][64][32];
  uint8_t len[2][2][64][32];
  TcoefLookup() {
    for (int intra = 0; intra < 2; ++intra)
      for (int last = 0; last < 2; ++last)
        for (int run = 0; run < 64; ++run)
          for (int level = 0; level < 32; ++level) {
            // Level 0 is no codable event, so it gets length 0 without a table search.
            const int idx = level ? tcoefIndex(intra != 0, last, run, level) : -1;
            const TcoefCode* table = intra ? kIntraTcoef : kInterTcoef;
            code[intra][last][run][level] = idx >= 0 ? static_cast<uint16_t>(table[idx].code << 1) : 0;
            len[intra][last][run][level] = idx >= 0 ? static_cast<uint8_t>(table[idx].len + 1) : 0;
          }
  }
};
const TcoefLookup kTcoefLookup;

}  // namespace

// Tries the cheapest form first: a direct code, then an escape with the level reduced, then one
// with the run reduced, and last a fixed-length escape. The level must be non-zero and the run
// below 64, as both index the lookup.
int TBitWriter::writeTcoef(bool intra, int last, int run, int level) {
  const int mag = std::abs(level);
  const uint32_t sign = level < 0 ? 1u : 0u;
  if (mag < 32) {
    const int len = kTcoefLookup.len[intra][last][run][mag];
    if (len) return putBits(kTcoefLookup.code[intra][last][run][mag] | sign, len);
  }
  const TcoefCode* table = intra ? kIntraTcoef : kInterTcoef;
  int idx = tcoefIndex(intra, last, run, mag);
  if (idx >= 0) return putBits(table[idx].code, table[idx].len) + putBits(sign, 1);
  int n = putBits(kTcoefEscape.code, kTcoefEscape.len);
  const int lmax = tcoefLmax(intra, last, run);
  if (lmax > 0 && mag > lmax) {
    // The decoder adds the largest directly codable level back: with a maximum of 3, level 5 is
    // sent as 2.
    idx = tcoefIndex(intra, last, run, mag - lmax);
    if (idx >= 0) return n + putBits(0, 1) + putBits(table[idx].code, table[idx].len) + putBits(sign, 1);
  }
  const int rmax = tcoefRmax(intra, last, mag);
  if (rmax >= 0 && run > rmax) {
    // Here the decoder adds the largest run plus one, hence the extra 1 in the subtraction.
    idx = tcoefIndex(intra, last, run - rmax - 1, mag);
    if (idx >= 0) return n + putBits(2, 2) + putBits(table[idx].code, table[idx].len) + putBits(sign, 1);
  }
  n += putBits(3, 2);
  n += putBits(static_cast<uint32_t>(last), 1);
  n += putBits(static_cast<uint32_t>(run), 6);
  n += putBits(1, 1);
  // Sign and size travel together as 12-bit two's complement, so -5 becomes 0xFFB and no separate
  // sign bit follows.
  n += putBits(static_cast<uint32_t>(level) & 0xFFFu, 12);
  n += putBits(1, 1);
  return n;
}

// Differences are taken modulo 64: 40 is sent as -24, and the decoder wraps it back. One
// correction is enough while vector and prediction both lie in -32..31.
int TBitWriter::writeMvd(int d) {
  if (d < -32) d += 64;
  if (d > 31) d -= 64;
  const int mag = std::abs(d);
  int n = putBits(kMvd[mag].code, kMvd[mag].len);
  if (mag) n += putBits(d < 0 ? 1 : 0, 1);
  return n;
}

namespace {

// Scan position of every raster position, for each scan.
struct ScanPlaces {
  uint8_t zigzag[64], horizontal[64], vertical[64];
  ScanPlaces() {
    for (int i = 0; i < 64; ++i) {
      zigzag[kZigzagScan[i]] = static_cast<uint8_t>(i);
      horizontal[kAltHorizontalScan[i]] = static_cast<uint8_t>(i);
      vertical[kAltVerticalScan[i]] = static_cast<uint8_t>(i);
    }
  }
};
const ScanPlaces kScanPlaces;

// Bit i set where level i of the block is not zero.
uint64_t nonZeroMap(const int* blk) {
  const __m128i zero = _mm_setzero_si128();
  uint64_t map = 0;
  for (int i = 0; i < 64; i += 16) {
    auto ld = [&](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + i + k)); };
    // Saturating packs keep every non-zero level non-zero.
    const __m128i w = _mm_packs_epi16(_mm_packs_epi32(ld(0), ld(4)), _mm_packs_epi32(ld(8), ld(12)));
    // The compare marks zero bytes, so the mask is inverted to give one bit per non-zero level.
    const unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, zero)));
    map |= static_cast<uint64_t>(~zeros & 0xFFFFu) << i;
  }
  return map;
}

}  // namespace

// Predicts from the left, upper and upper-right neighbours. A single missing one counts as a zero
// vector in the median; with two missing, the remaining vector is used directly, as happens along
// the top row. The neighbour's mode is not consulted, so its stored vector is used as it stands.
void predictVector(const VopState& s, int col, int row, int* px, int* py) {
  const bool hasA = col > 0, hasB = row > 0, hasC = row > 0 && col < s.cols - 1;
  const int absent = !hasA + !hasB + !hasC;
  int ax = 0, ay = 0, bx = 0, by = 0, cx = 0, cy = 0;
  if (hasA) {
    const int a = s.index(col - 1, row);
    ax = s.mvx[a];
    ay = s.mvy[a];
  }
  if (hasB) {
    const int b = s.index(col, row - 1);
    bx = s.mvx[b];
    by = s.mvy[b];
  }
  if (hasC) {
    const int c = s.index(col + 1, row - 1);
    cx = s.mvx[c];
    cy = s.mvy[c];
  }
  if (absent == 3) {
    *px = *py = 0;
  } else if (absent == 2) {
    *px = hasA ? ax : hasB ? bx : cx;
    *py = hasA ? ay : hasB ? by : cy;
  } else {
    // Sum minus largest minus smallest leaves the middle value: 4, -2 and 0 give 2 - 4 + 2 = 0.
    auto med = [](int a, int b, int c) {
      return a + b + c - std::max(a, std::max(b, c)) - std::min(a, std::min(b, c));
    };
    *px = med(ax, bx, cx);
    *py = med(ay, by, cy);
  }
}

// Settles the pattern and class first, since they decide whether a P-VOP macroblock shrinks to one
// skip bit. Otherwise the header, the vector differences and the six blocks follow in the order
// the syntax demands.
int TBitWriter::codeMacroblock(VopState& s, int col, int row) {
  const int n = s.index(col, row);
  const bool intra = !s.inter[n];
  int* lv = s.levelsOf(n);
  // Coded block pattern from each block's map of non-zero levels (the
  // intra DC is coded apart).
  uint64_t nonZero[6];
  int cbp = 0;
  for (int b = 0; b < 6; ++b) {
    nonZero[b] = nonZeroMap(lv + b * 64) & (intra ? ~uint64_t{1} : ~uint64_t{0});
    // Block 0 lands in bit 5 and block 5 in bit 0, so cbp >> 2 is the luma part and cbp & 3 the
    // chroma part.
    if (nonZero[b]) cbp |= 1 << (5 - b);
  }
  s.cbp[n] = cbp;
  if (s.cls[n] != kStatic) s.cls[n] = (!intra && cbp == 0) ? kCbp0 : kSignificant;

  int bits = 0;
  if (!s.isI) {
    const bool skip = s.cls[n] == kStatic || (s.cls[n] == kCbp0 && s.mvx[n] == 0 && s.mvy[n] == 0 && s.dquant[n] == 0);
    if (skip) {
      // A decoder takes a skipped macroblock's vector as zero, and later predictions read these
      // entries, so both sides must hold the same value.
      s.mvx[n] = s.mvy[n] = 0;
      return putBits(1, 1);
    }
    bits += putBits(0, 1);
  }
  const int dq = s.dquant[n];
  const int mbType = intra ? (dq ? kMbIntraQ : kMbIntra) : (dq ? kMbInterQ : kMbInter);
  const int cbpc = cbp & 3;
  const VlcCode mc = s.isI ? kMcbpcI[mbType == kMbIntraQ ? 1 : 0][cbpc] : kMcbpcP[mbType][cbpc];
  bits += putBits(mc.code, mc.len);
  if (intra) bits += putBits(static_cast<uint32_t>(s.acPred[n] & 1), 1);
  const VlcCode cy = cbpyCode(cbp >> 2, intra);
  bits += putBits(cy.code, cy.len);
  if (dq) bits += putBits(static_cast<uint32_t>(dquantCode(dq)), 2);
  if (!intra) {
    int px, py;
    predictVector(s, col, row, &px, &py);
    bits += writeMvd(s.mvx[n] - px);
    bits += writeMvd(s.mvy[n] - py);
  }
  for (int b = 0; b < 6; ++b) {
    const int* blk = lv + b * 64;
    if (intra) {
      const int dc = blk[0];
      const int mag = std::abs(dc);
      int size = 0;
      while ((1 << size) <= mag) ++size;
      const VlcCode dcs = b < 4 ? kDcSizeLuma[size] : kDcSizeChroma[size];
      bits += putBits(dcs.code, dcs.len);
      if (size) {
        // Negative values are sent as the complement of their magnitude: -5 has size 3 and is
        // written as 7 ^ 5 = 2, or 010.
        const uint32_t v = dc > 0 ? static_cast<uint32_t>(dc) : (((1u << size) - 1u) ^ static_cast<uint32_t>(mag));
        bits += putBits(v, size);
        if (size > 8) bits += putBits(1, 1);  // marker after a long DC differential
      }
    }
    // Tested only after the intra DC is written, because the DC is present even when the block has
    // no other levels.
    if (!(cbp & (1 << (5 - b)))) continue;
    const uint8_t* scan = kZigzagScan;
    if (intra && s.acPred[n]) {
      const int dir = s.scanDir[static_cast<size_t>(n) * 6 + b];
      scan = dir == 1 ? kAltHorizontalScan : dir == 2 ? kAltVerticalScan : kZigzagScan;
    }
    // Scan positions of the non-zero levels, in scan order.
    const uint8_t* place = scan == kZigzagScan          ? kScanPlaces.zigzag
                           : scan == kAltHorizontalScan ? kScanPlaces.horizontal
                                                        : kScanPlaces.vertical;
    int at[64];
    int count = 0;
    // The map runs in raster order, so each position is insertion-sorted into scan order; m & (m -
    // 1) clears the bit just handled.
    for (uint64_t m = nonZero[b]; m; m &= m - 1) {
      const int i = place[__builtin_ctzll(m)];
      int k = count++;
      while (k > 0 && at[k - 1] > i) {
        at[k] = at[k - 1];
        --k;
      }
      at[k] = i;
    }
    // The intra DC already occupies scan position 0, so runs count from there; inter blocks start
    // before it. Inter levels at positions 0 and 3 give runs 0 and 2.
    int previous = intra ? 0 : -1;
    for (int k = 0; k < count; ++k) {
      const int i = at[k];
      bits += writeTcoef(intra, k == count - 1 ? 1 : 0, i - previous - 1, blk[scan[i]]);
      previous = i;
    }
  }
  return bits;
}

}  // namespace vidraft

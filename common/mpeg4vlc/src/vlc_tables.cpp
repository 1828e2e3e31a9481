#include "mpeg4vlc/vlc_tables.h"

#include <array>
#include <cstdlib>

namespace mpeg4vlc {
// Hand-laid tables: kept out of automatic formatting.
// clang-format off

// Intra AC coefficients (last, run, level, code, length).
const TcoefCode kIntraTcoef[kTcoefCount] = {
    // last 0, run 0
    {0, 0, 1, 0x2, 2},    {0, 0, 2, 0x6, 3},    {0, 0, 3, 0xf, 4},    {0, 0, 4, 0xd, 5},
    {0, 0, 5, 0xc, 5},    {0, 0, 6, 0x15, 6},   {0, 0, 7, 0x13, 6},   {0, 0, 8, 0x12, 6},
    {0, 0, 9, 0x17, 7},   {0, 0, 10, 0x1f, 8},  {0, 0, 11, 0x1e, 8},  {0, 0, 12, 0x1d, 8},
    {0, 0, 13, 0x25, 9},  {0, 0, 14, 0x24, 9},  {0, 0, 15, 0x23, 9},  {0, 0, 16, 0x21, 9},
    {0, 0, 17, 0x21, 10}, {0, 0, 18, 0x20, 10}, {0, 0, 19, 0xf, 10},  {0, 0, 20, 0xe, 10},
    {0, 0, 21, 0x7, 11},  {0, 0, 22, 0x6, 11},  {0, 0, 23, 0x20, 11}, {0, 0, 24, 0x21, 11},
    {0, 0, 25, 0x50, 12}, {0, 0, 26, 0x51, 12}, {0, 0, 27, 0x52, 12},
    // last 0, run 1
    {0, 1, 1, 0xe, 4},    {0, 1, 2, 0x14, 6},   {0, 1, 3, 0x16, 7},   {0, 1, 4, 0x1c, 8},
    {0, 1, 5, 0x20, 9},   {0, 1, 6, 0x1f, 9},   {0, 1, 7, 0xd, 10},   {0, 1, 8, 0x22, 11},
    {0, 1, 9, 0x53, 12},  {0, 1, 10, 0x55, 12},
    // last 0, runs 2..14
    {0, 2, 1, 0xb, 5},    {0, 2, 2, 0x15, 7},   {0, 2, 3, 0x1e, 9},   {0, 2, 4, 0xc, 10},
    {0, 2, 5, 0x56, 12},
    {0, 3, 1, 0x11, 6},   {0, 3, 2, 0x1b, 8},   {0, 3, 3, 0x1d, 9},   {0, 3, 4, 0xb, 10},
    {0, 4, 1, 0x10, 6},   {0, 4, 2, 0x22, 9},   {0, 4, 3, 0xa, 10},
    {0, 5, 1, 0xd, 6},    {0, 5, 2, 0x1c, 9},   {0, 5, 3, 0x8, 10},
    {0, 6, 1, 0x12, 7},   {0, 6, 2, 0x1b, 9},   {0, 6, 3, 0x54, 12},
    {0, 7, 1, 0x14, 7},   {0, 7, 2, 0x1a, 9},   {0, 7, 3, 0x57, 12},
    {0, 8, 1, 0x19, 8},   {0, 8, 2, 0x9, 10},
    {0, 9, 1, 0x18, 8},   {0, 9, 2, 0x23, 11},
    {0, 10, 1, 0x17, 8},  {0, 11, 1, 0x19, 9},  {0, 12, 1, 0x18, 9},  {0, 13, 1, 0x7, 10},
    {0, 14, 1, 0x58, 12},
    // last 1
    {1, 0, 1, 0x7, 4},    {1, 0, 2, 0xc, 6},    {1, 0, 3, 0x16, 8},   {1, 0, 4, 0x17, 9},
    {1, 0, 5, 0x6, 10},   {1, 0, 6, 0x5, 11},   {1, 0, 7, 0x4, 11},   {1, 0, 8, 0x59, 12},
    {1, 1, 1, 0xf, 6},    {1, 1, 2, 0x16, 9},   {1, 1, 3, 0x5, 10},
    {1, 2, 1, 0xe, 6},    {1, 2, 2, 0x4, 10},
    {1, 3, 1, 0x11, 7},   {1, 3, 2, 0x24, 11},
    {1, 4, 1, 0x10, 7},   {1, 4, 2, 0x25, 11},
    {1, 5, 1, 0x13, 7},   {1, 5, 2, 0x5a, 12},
    {1, 6, 1, 0x15, 8},   {1, 6, 2, 0x5b, 12},
    {1, 7, 1, 0x14, 8},   {1, 8, 1, 0x13, 8},   {1, 9, 1, 0x1a, 8},   {1, 10, 1, 0x15, 9},
    {1, 11, 1, 0x14, 9},  {1, 12, 1, 0x13, 9},  {1, 13, 1, 0x12, 9},  {1, 14, 1, 0x11, 9},
    {1, 15, 1, 0x26, 11}, {1, 16, 1, 0x27, 11}, {1, 17, 1, 0x5c, 12}, {1, 18, 1, 0x5d, 12},
    {1, 19, 1, 0x5e, 12}, {1, 20, 1, 0x5f, 12},
};

// Inter coefficients (last, run, level, code, length).
const TcoefCode kInterTcoef[kTcoefCount] = {
    // last 0, run 0
    {0, 0, 1, 0x2, 2},    {0, 0, 2, 0xf, 4},    {0, 0, 3, 0x15, 6},   {0, 0, 4, 0x17, 7},
    {0, 0, 5, 0x1f, 8},   {0, 0, 6, 0x25, 9},   {0, 0, 7, 0x24, 9},   {0, 0, 8, 0x21, 10},
    {0, 0, 9, 0x20, 10},  {0, 0, 10, 0x7, 11},  {0, 0, 11, 0x6, 11},  {0, 0, 12, 0x20, 11},
    // last 0, run 1
    {0, 1, 1, 0x6, 3},    {0, 1, 2, 0x14, 6},   {0, 1, 3, 0x1e, 8},   {0, 1, 4, 0xf, 10},
    {0, 1, 5, 0x21, 11},  {0, 1, 6, 0x50, 12},
    // last 0, runs 2..10
    {0, 2, 1, 0xe, 4},    {0, 2, 2, 0x1d, 8},   {0, 2, 3, 0xe, 10},   {0, 2, 4, 0x51, 12},
    {0, 3, 1, 0xd, 5},    {0, 3, 2, 0x23, 9},   {0, 3, 3, 0xd, 10},
    {0, 4, 1, 0xc, 5},    {0, 4, 2, 0x22, 9},   {0, 4, 3, 0x52, 12},
    {0, 5, 1, 0xb, 5},    {0, 5, 2, 0xc, 10},   {0, 5, 3, 0x53, 12},
    {0, 6, 1, 0x13, 6},   {0, 6, 2, 0xb, 10},   {0, 6, 3, 0x54, 12},
    {0, 7, 1, 0x12, 6},   {0, 7, 2, 0xa, 10},
    {0, 8, 1, 0x11, 6},   {0, 8, 2, 0x9, 10},
    {0, 9, 1, 0x10, 6},   {0, 9, 2, 0x8, 10},
    {0, 10, 1, 0x16, 7},  {0, 10, 2, 0x55, 12},
    // last 0, runs 11..26, level 1
    {0, 11, 1, 0x15, 7},  {0, 12, 1, 0x14, 7},  {0, 13, 1, 0x1c, 8},  {0, 14, 1, 0x1b, 8},
    {0, 15, 1, 0x21, 9},  {0, 16, 1, 0x20, 9},  {0, 17, 1, 0x1f, 9},  {0, 18, 1, 0x1e, 9},
    {0, 19, 1, 0x1d, 9},  {0, 20, 1, 0x1c, 9},  {0, 21, 1, 0x1b, 9},  {0, 22, 1, 0x1a, 9},
    {0, 23, 1, 0x22, 11}, {0, 24, 1, 0x23, 11}, {0, 25, 1, 0x56, 12}, {0, 26, 1, 0x57, 12},
    // last 1
    {1, 0, 1, 0x7, 4},    {1, 0, 2, 0x19, 9},   {1, 0, 3, 0x5, 11},
    {1, 1, 1, 0xf, 6},    {1, 1, 2, 0x4, 11},
    {1, 2, 1, 0xe, 6},    {1, 3, 1, 0xd, 6},    {1, 4, 1, 0xc, 6},    {1, 5, 1, 0x13, 7},
    {1, 6, 1, 0x12, 7},   {1, 7, 1, 0x11, 7},   {1, 8, 1, 0x10, 7},   {1, 9, 1, 0x1a, 8},
    {1, 10, 1, 0x19, 8},  {1, 11, 1, 0x18, 8},  {1, 12, 1, 0x17, 8},  {1, 13, 1, 0x16, 8},
    {1, 14, 1, 0x15, 8},  {1, 15, 1, 0x14, 8},  {1, 16, 1, 0x13, 8},  {1, 17, 1, 0x18, 9},
    {1, 18, 1, 0x17, 9},  {1, 19, 1, 0x16, 9},  {1, 20, 1, 0x15, 9},  {1, 21, 1, 0x14, 9},
    {1, 22, 1, 0x13, 9},  {1, 23, 1, 0x12, 9},  {1, 24, 1, 0x11, 9},  {1, 25, 1, 0x7, 10},
    {1, 26, 1, 0x6, 10},  {1, 27, 1, 0x5, 10},  {1, 28, 1, 0x4, 10},  {1, 29, 1, 0x24, 11},
    {1, 30, 1, 0x25, 11}, {1, 31, 1, 0x26, 11}, {1, 32, 1, 0x27, 11}, {1, 33, 1, 0x58, 12},
    {1, 34, 1, 0x59, 12}, {1, 35, 1, 0x5a, 12}, {1, 36, 1, 0x5b, 12}, {1, 37, 1, 0x5c, 12},
    {1, 38, 1, 0x5d, 12}, {1, 39, 1, 0x5e, 12}, {1, 40, 1, 0x5f, 12},
};

const VlcCode kMcbpcI[2][4] = {
    {{0x1, 1}, {0x1, 3}, {0x2, 3}, {0x3, 3}},  // intra
    {{0x1, 4}, {0x1, 6}, {0x2, 6}, {0x3, 6}},  // intra+q
};

const VlcCode kMcbpcP[5][4] = {
    {{0x1, 1}, {0x3, 4}, {0x2, 4}, {0x5, 6}},  // inter
    {{0x3, 3}, {0x7, 7}, {0x6, 7}, {0x5, 9}},  // inter+q
    {{0x2, 3}, {0x5, 7}, {0x4, 7}, {0x5, 8}},  // inter4v
    {{0x3, 5}, {0x4, 8}, {0x3, 8}, {0x3, 7}},  // intra
    {{0x4, 6}, {0x4, 9}, {0x3, 9}, {0x2, 9}},  // intra+q
};

const VlcCode kCbpy[16] = {
    {0x3, 4}, {0x5, 5}, {0x4, 5}, {0x9, 4}, {0x3, 5}, {0x7, 4}, {0x2, 6}, {0xb, 4},
    {0x2, 5}, {0x3, 6}, {0x5, 4}, {0xa, 4}, {0x4, 4}, {0x8, 4}, {0x6, 4}, {0x3, 2},
};

const VlcCode kMvd[kMvdCount] = {
    {0x1, 1},   {0x1, 2},   {0x1, 3},   {0x1, 4},   {0x3, 6},   {0x5, 7},   {0x4, 7},
    {0x3, 7},   {0xb, 9},   {0xa, 9},   {0x9, 9},   {0x11, 10}, {0x10, 10}, {0xf, 10},
    {0xe, 10},  {0xd, 10},  {0xc, 10},  {0xb, 10},  {0xa, 10},  {0x9, 10},  {0x8, 10},
    {0x7, 10},  {0x6, 10},  {0x5, 10},  {0x4, 10},  {0x7, 11},  {0x6, 11},  {0x5, 11},
    {0x4, 11},  {0x3, 11},  {0x2, 11},  {0x3, 12},  {0x2, 12},
};

const VlcCode kDcSizeLuma[13] = {
    {0x3, 3}, {0x3, 2}, {0x2, 2}, {0x2, 3}, {0x1, 3}, {0x1, 4}, {0x1, 5},
    {0x1, 6}, {0x1, 7}, {0x1, 8}, {0x1, 9}, {0x1, 10}, {0x1, 11},
};

const VlcCode kDcSizeChroma[13] = {
    {0x3, 2}, {0x2, 2}, {0x1, 2}, {0x1, 3}, {0x1, 4},  {0x1, 5},  {0x1, 6},
    {0x1, 7}, {0x1, 8}, {0x1, 9}, {0x1, 10}, {0x1, 11}, {0x1, 12},
};

const uint8_t kZigzagScan[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

const uint8_t kAltHorizontalScan[64] = {
    0,  1,  2,  3,  8,  9,  16, 17, 10, 11, 4,  5,  6,  7,  15, 14,
    13, 12, 19, 18, 24, 25, 32, 33, 26, 27, 20, 21, 22, 23, 28, 29,
    30, 31, 34, 35, 40, 41, 48, 49, 42, 43, 36, 37, 38, 39, 44, 45,
    46, 47, 50, 51, 56, 57, 58, 59, 52, 53, 54, 55, 60, 61, 62, 63,
};

const uint8_t kAltVerticalScan[64] = {
    0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49,
    41, 33, 26, 18, 3,  11, 4,  12, 19, 27, 34, 42, 50, 58, 35, 43,
    51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44, 52, 60, 37, 45,
    53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63,
};

namespace {

// Per table: index of (last, run, level) and the LMAX / RMAX figures.
struct TcoefLookup {
  std::array<std::array<std::array<int8_t, 28>, 64>, 2> index{};
  std::array<std::array<int8_t, 64>, 2> lmax{};
  std::array<std::array<int8_t, 28>, 2> rmax{};

  explicit TcoefLookup(const TcoefCode* table) {
    for (auto& l : index)
      for (auto& r : l) r.fill(-1);
    for (auto& l : rmax) l.fill(-1);
    for (int i = 0; i < kTcoefCount; ++i) {
      const TcoefCode& c = table[i];
      index[c.last][c.run][c.level] = static_cast<int8_t>(i);
      if (c.level > lmax[c.last][c.run]) lmax[c.last][c.run] = static_cast<int8_t>(c.level);
      if (c.run > rmax[c.last][c.level]) rmax[c.last][c.level] = static_cast<int8_t>(c.run);
    }
  }
};

const TcoefLookup& lookup(bool intra) {
  static const TcoefLookup intraLookup(kIntraTcoef);
  static const TcoefLookup interLookup(kInterTcoef);
  return intra ? intraLookup : interLookup;
}

}  // namespace

int tcoefIndex(bool intra, int last, int run, int level) {
  if (last < 0 || last > 1 || run < 0 || run > 63 || level < 1 || level > 27) return -1;
  return lookup(intra).index[last][run][level];
}

int tcoefLmax(bool intra, int last, int run) {
  if (last < 0 || last > 1 || run < 0 || run > 63) return 0;
  return lookup(intra).lmax[last][run];
}

int tcoefRmax(bool intra, int last, int level) {
  if (last < 0 || last > 1 || level < 1 || level > 27) return -1;
  return lookup(intra).rmax[last][level];
}

int dquantCode(int dq) {
  switch (dq) {
    case -1: return 0;
    case -2: return 1;
    case 1: return 2;
    case 2: return 3;
    default: return -1;
  }
}

int dquantValue(int code) {
  static const int kValues[4] = {-1, -2, 1, 2};
  return kValues[code & 3];
}

int dcScaler(int qp, bool luma) {
  if (qp < 1) qp = 1;
  if (qp > 31) qp = 31;
  if (luma) {
    if (qp <= 4) return 8;
    if (qp <= 8) return 2 * qp;
    if (qp <= 24) return qp + 8;
    return 2 * qp - 16;
  }
  if (qp <= 4) return 8;
  if (qp <= 24) return (qp + 13) / 2;
  return qp - 6;
}

// clang-format on
}  // namespace mpeg4vlc

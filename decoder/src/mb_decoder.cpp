#include "mb_decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <emmintrin.h>

#include "corvane/dct.h"

#include "mpeg4vlc/vlc_tables.h"
#include "vidmelt/vop_parser.h"
#include "vlc_decode.h"

namespace vidmelt {

TMBInfo::TMBInfo(int width, int height) : mbw((width + 15) / 16), mbh((height + 15) / 16) {
  mbs.assign(size_t(mbw) * mbh, Mb{});
  luma.assign(size_t(mbw) * mbh * 4, BlockPred{});
  chroma[0].assign(size_t(mbw) * mbh, BlockPred{});
  chroma[1].assign(size_t(mbw) * mbh, BlockPred{});
  mvx.assign(size_t(mbw) * mbh * 4, 0);
  mvy.assign(size_t(mbw) * mbh * 4, 0);
}

void TMBInfo::resetVop() {
  std::fill(mvx.begin(), mvx.end(), 0);
  std::fill(mvy.begin(), mvy.end(), 0);
}

int divRound(int a, int b) {
  if (b <= 0) return 0;
  return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b);
}

int dcScale(int qp, bool luma) { return mpeg4vlc::dcScaler(qp, luma); }

int chromaMv1(int mv) { return (mv % 4 == 0) ? mv / 2 : ((mv >> 1) | 1); }

int chromaMv4(int sum) {
  static const int kT[16] = {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2};
  int a = std::abs(sum);
  int c = kT[a % 16] + 2 * (a / 16);
  return sum < 0 ? -c : c;
}

int reconstructMv(int pred, int code, int residual, int fcode) {
  int f = 1 << (fcode - 1);
  int diff;
  if (f == 1 || code == 0) {
    diff = code;
  } else {
    diff = (std::abs(code) - 1) * f + residual + 1;
    if (code < 0) diff = -diff;
  }
  int v = pred + diff;
  if (v < -32 * f) v += 64 * f;
  if (v > 32 * f - 1) v -= 64 * f;
  return v;
}

static inline int median3(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

void predictMv(const TMBInfo& info, int mx, int my, int k, int* px, int* py) {
  static const int kOff[4] = {2, 1, 1, -1};
  const int bw = info.mbw * 2;
  const int bx = mx * 2 + (k & 1), by = my * 2 + (k >> 1);
  // Candidate blocks and whether their macroblocks lie inside the picture.
  int cx[3] = {bx - 1, bx, bx + kOff[k]};
  int cy[3] = {by, by - 1, by - 1};
  bool ok[3];
  for (int i = 0; i < 3; ++i) ok[i] = cx[i] >= 0 && cy[i] >= 0 && cx[i] < bw;
  int n = ok[0] + ok[1] + ok[2];
  int vx[3], vy[3];
  for (int i = 0; i < 3; ++i) {
    if (ok[i]) {
      size_t at = size_t(cy[i]) * bw + cx[i];
      vx[i] = info.mvx[at];
      vy[i] = info.mvy[at];
    } else {
      vx[i] = vy[i] = 0;
    }
  }
  if (n == 0) {
    *px = *py = 0;
  } else if (n == 1) {
    int i = ok[0] ? 0 : ok[1] ? 1 : 2;
    *px = vx[i];
    *py = vy[i];
  } else {
    *px = median3(vx[0], vx[1], vx[2]);
    *py = median3(vy[0], vy[1], vy[2]);
  }
}

void predictBlock(const uint8_t* ref, int stride, int refW, int refH, int x0, int y0, int mx, int my, int size,
                  int rounding, uint8_t* dst, int dstStride) {
  const int sx = x0 + (mx >> 1), sy = y0 + (my >> 1);
  const int hx = mx & 1, hy = my & 1;
  uint8_t tmp[17 * 17];
  const uint8_t* src;
  int sstride;
  if (sx >= 0 && sy >= 0 && sx + size + hx <= refW && sy + size + hy <= refH) {
    src = ref + size_t(sy) * stride + sx;
    sstride = stride;
  } else {
    // Repeat the edge samples for the part outside the reference: rows
    // inside it whole, the others through the columns clamped once.
    const int n = size + 1;
    const bool across = sx >= 0 && sx + n <= refW;
    int cols[17];
    if (!across)
      for (int i = 0; i < n; ++i) cols[i] = std::clamp(sx + i, 0, refW - 1);
    for (int j = 0; j < n; ++j) {
      const uint8_t* row = ref + size_t(std::clamp(sy + j, 0, refH - 1)) * stride;
      uint8_t* t = tmp + j * 17;
      if (across) {
        std::memcpy(t, row + sx, size_t(n));
      } else {
        for (int i = 0; i < n; ++i) t[i] = row[cols[i]];
      }
    }
    src = tmp;
    sstride = 17;
  }
  if (!hx && !hy) {
    if (size == 16) {
      for (int j = 0; j < 16; ++j)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j * dstStride),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + j * sstride)));
    } else {
      for (int j = 0; j < size; ++j)
        for (int k = 0; k < size; k += 8)
          _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + j * dstStride + k),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + j * sstride + k)));
    }
    return;
  }
  // Eight samples at a time in 16-bit lanes.
  const __m128i zero = _mm_setzero_si128();
  auto load = [&](const uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
  };
  const int steps = size / 8;
  if (hx && hy) {
    // Each row's sums of horizontal neighbours serve the output rows above
    // and below it.
    const __m128i round = _mm_set1_epi16(int16_t(2 - rounding));
    if (size == 16) {
      auto sums = [&](const uint8_t* q, __m128i* lo, __m128i* hi) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 1));
        *lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
        *hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
      };
      __m128i upLo, upHi;
      sums(src, &upLo, &upHi);
      for (int j = 0; j < 16; ++j) {
        __m128i downLo, downHi;
        sums(src + (j + 1) * sstride, &downLo, &downHi);
        const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(upLo, downLo), round), 2);
        const __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(upHi, downHi), round), 2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j * dstStride), _mm_packus_epi16(lo, hi));
        upLo = downLo;
        upHi = downHi;
      }
    } else {
      __m128i up = _mm_add_epi16(load(src), load(src + 1));
      for (int j = 0; j < size; ++j) {
        const uint8_t* q = src + (j + 1) * sstride;
        const __m128i down = _mm_add_epi16(load(q), load(q + 1));
        const __m128i sum = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(up, down), round), 2);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + j * dstStride), _mm_packus_epi16(sum, sum));
        up = down;
      }
    }
  } else {
    // (a + b + 1 - rounding) >> 1 on bytes: the rounded-up average, less
    // the lost half bit when rounding is 1.
    const int next = hx ? 1 : sstride;
    const __m128i one = _mm_set1_epi8(1);
    auto average = [&](__m128i a, __m128i b) {
      const __m128i up = _mm_avg_epu8(a, b);
      return rounding ? _mm_sub_epi8(up, _mm_and_si128(_mm_xor_si128(a, b), one)) : up;
    };
    if (size == 16) {
      for (int j = 0; j < 16; ++j) {
        const uint8_t* q = src + j * sstride;
        const __m128i v = average(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + next)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j * dstStride), v);
      }
    } else {
      for (int j = 0; j < size; ++j) {
        const uint8_t* s = src + j * sstride;
        for (int k = 0; k < steps; ++k) {
          const uint8_t* q = s + 8 * k;
          const __m128i v = average(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)),
                                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + next)));
          _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + j * dstStride + 8 * k), v);
        }
      }
    }
  }
}

namespace {

enum Read { kOk = 0, kBad = 1, kNoData = 2 };

// The samples of block b (0..3 luma, 4 u, 5 v) of macroblock (mx, my), and
// the stride of its plane.
inline uint8_t* blockAt(const Picture& pic, int mx, int my, int b, int* stride) {
  if (b < 4) {
    *stride = pic.stride;
    return pic.y + size_t(my * 16 + 8 * (b >> 1)) * pic.stride + mx * 16 + 8 * (b & 1);
  }
  *stride = pic.cstride;
  return (b == 4 ? pic.u : pic.v) + size_t(my * 8) * pic.cstride + mx * 8;
}

inline short clampCoef(int v) { return static_cast<short>(std::clamp(v, -2048, 2047)); }

class MbDecoder {
public:
  explicit MbDecoder(VopContext& c)
      : ctx_(c), p_(c.parser), info_(*c.info), t_(decodeTables()), vop_(c.parser->vop()), vol_(c.parser->vol()) {}

  VopStatus run();

private:
  template <class Table>
  Read readVlc(const Table& t, int* value, int* len) {
    // Every code of these tables fits in 32 bits: with that many in hand one
    // look at the window decides.
    if (p_->bitsInHand() >= 32) {
      const auto& e = t.entries[p_->showBits(t.bits)];
      if (!e.len) return kBad;
      p_->consume(e.len);
      *value = e.value;
      if (len) *len = e.len;
      return kOk;
    }
    for (;;) {
      uint32_t v = p_->showBits(t.bits);
      const auto& e = t.entries[v];
      int64_t have = p_->bitsInHand();
      int need = e.len ? e.len : t.bits;
      if (have >= need) {
        if (!e.len) return kBad;
        p_->flushBits(e.len);
        *value = e.value;
        if (len) *len = e.len;
        return kOk;
      }
      if (!p_->waitBits(static_cast<int>(have) + 1)) return kNoData;
    }
  }
  Read readTcoef(const TcoefTable& t, TcoefEntry* out) {
    for (;;) {
      uint32_t v = p_->showBits(t.bits);
      const TcoefEntry& e = t.entries[v];
      int64_t have = p_->bitsInHand();
      int need = e.len ? e.len : t.bits;
      if (have >= need) {
        if (!e.len) return kBad;
        p_->flushBits(e.len);
        *out = e;
        return kOk;
      }
      if (!p_->waitBits(static_cast<int>(have) + 1)) return kNoData;
    }
  }
  Read bits(int n, int* out) {
    if (p_->bitsInHand() >= n) {
      *out = static_cast<int>(p_->showBits(n));
      p_->consume(n);
      return kOk;
    }
    int32_t v = p_->getBits(n);
    if (v < 0) return kNoData;
    *out = v;
    return kOk;
  }

  // One (last, run, level) event with its escapes; level signed.
  Read readEvent(bool intra, int* last, int* run, int* level);
  // Places the block's levels at their scan positions; an inter block is
  // dequantised on the way, an intra block's positions set go to nz_.
  template <bool Intra>
  Read decodeCoefficients(int start, const uint8_t* scan, short* qf, int block, int qp);
  Read decodeIntraMb(int mx, int my, int qp, int cbp, bool acPred);
  Read decodeInterMb(int mx, int my, int qp, int cbp, int nmv);
  Read decodeMvd(MvdCode* x, MvdCode* y);
  bool atResyncMarker();
  void fail(const char* text) {
    if (ctx_.error) *ctx_.error = text;
  }
  void storeIntra(int mx, int my, short* blocks);
  void predictMb(int mx, int my);

  VopContext& ctx_;
  TVOPParser* p_;
  TMBInfo& info_;
  const DecodeTables& t_;
  const TVopInfo& vop_;
  const TVolInfo& vol_;
  // The coefficient blocks start all zero, and every block decoded into
  // them is cleared again by its reconstruction.
  alignas(32) short blocks_[6][64] = {};
  uint8_t nz_[64];
  int nzCount_ = 0;
};

Read MbDecoder::readEvent(bool intra, int* last, int* run, int* level) {
  const TcoefTable& t = intra ? t_.intra : t_.inter;
  if (p_->bitsInHand() >= 32) {
    // Most events: one table code and its sign bit from one peek.
    const uint32_t w = p_->showBits(32);
    const TcoefEntry& f = t.entries[w >> (32 - t.bits)];
    if (f.withSign) {
      const int sign = (w >> (32 - f.withSign)) & 1;
      p_->consume(f.withSign);
      *last = f.last;
      *run = f.run;
      *level = sign ? -f.level : f.level;
      return kOk;
    }
  }
  TcoefEntry e;
  Read r = readTcoef(t, &e);
  if (r != kOk) return r;
  int sign = 0;
  if (e.level != 0) {
    if ((r = bits(1, &sign)) != kOk) return r;
    *last = e.last;
    *run = e.run;
    *level = sign ? -e.level : e.level;
    return kOk;
  }
  // Escape.
  int b = 0;
  if ((r = bits(1, &b)) != kOk) return r;
  if (b == 0) {
    // Escape 1: level offset by the largest level of (last, run).
    if ((r = readTcoef(t, &e)) != kOk) return r;
    if (e.level == 0) return kBad;
    if ((r = bits(1, &sign)) != kOk) return r;
    int lv = e.level + mpeg4vlc::tcoefLmax(intra, e.last, e.run);
    *last = e.last;
    *run = e.run;
    *level = sign ? -lv : lv;
    return kOk;
  }
  if ((r = bits(1, &b)) != kOk) return r;
  if (b == 0) {
    // Escape 2: run offset by the largest run of (last, level), plus 1.
    if ((r = readTcoef(t, &e)) != kOk) return r;
    if (e.level == 0) return kBad;
    if ((r = bits(1, &sign)) != kOk) return r;
    *last = e.last;
    *run = e.run + mpeg4vlc::tcoefRmax(intra, e.last, e.level) + 1;
    *level = sign ? -e.level : e.level;
    return kOk;
  }
  // Escape 3: fixed-length last, run, level.
  int l = 0, rn = 0, m1 = 0, lv = 0, m2 = 0;
  if ((r = bits(1, &l)) != kOk || (r = bits(6, &rn)) != kOk || (r = bits(1, &m1)) != kOk ||
      (r = bits(12, &lv)) != kOk || (r = bits(1, &m2)) != kOk)
    return r;
  if (!m1 || !m2) return kBad;
  if (lv & 0x800) lv -= 0x1000;
  if (lv == 0) return kBad;
  *last = l;
  *run = rn;
  *level = lv;
  return kOk;
}

template <bool Intra>
Read MbDecoder::decodeCoefficients(int start, const uint8_t* scan, short* qf, int block, int qp) {
  constexpr bool intra = Intra;
  int i = start - 1;
  nzCount_ = 0;
  // |F| = 2 qp |level| + (qp, less 1 when qp is even).
  const int qmul = 2 * qp, qadd = (qp & 1) ? qp : qp - 1;
  // A block has at most 65 events (the 65th ends it in error) of at most 30
  // bits (escape 3). While that many bits and one more peek are in hand, no
  // event can run out of data: the codes with their sign are taken straight
  // from a 32-bit peek, several to a peek, and only escapes and bad codes go
  // the general way.
  constexpr int kBlockWorstBits = 65 * 30 + 32;
  const TcoefTable& t = intra ? t_.intra : t_.inter;
  const uint32_t* fast = t.fast.data();
  // The window is topped up from the ring first, so the fast way holds up
  // to the end of what has arrived, not only of what the window held.
  const bool inHand = p_->fillTo(kBlockWorstBits);
  uint64_t w = inHand ? p_->show64() : 0;
  int used = 0;  // bits of w taken but not yet consumed
  for (;;) {
    int last = 0, run = 0, level = 0;
    Read r = kOk;
    if (inHand) {
      if (used > 64 - t.bits) {
        p_->consume(used);
        used = 0;
        w = p_->show64();
      }
      const uint64_t ahead = w << used;
      // The short codes from the small table, the rest from the full one.
      const uint32_t e = fast[ahead >> (64 - TcoefTable::kFastBits)];
      if (e != 0) {
        const int n = int(e & 31);
        used += n;
        last = int(e >> 5) & 1;
        run = int(e >> 6) & 63;
        level = (ahead >> (64 - n)) & 1 ? -int(e >> 12) : int(e >> 12);
      } else {
        const TcoefEntry& f = t.entries[ahead >> (64 - t.bits)];
        if (f.withSign && used + f.withSign <= 64) {
          used += f.withSign;
          last = f.last;
          run = f.run;
          level = (ahead >> (64 - f.withSign)) & 1 ? -f.level : f.level;
        } else {
          p_->consume(used);
          used = 0;
          r = readEvent(intra, &last, &run, &level);
          w = p_->show64();
        }
      }
    } else {
      r = readEvent(intra, &last, &run, &level);
    }
    if (r == kNoData) return r;
    if (r == kBad) {
      char text[160];
      std::snprintf(text, sizeof text, "Block %d Decode Error (Intra mode).", block);
      fail(text);
      return kBad;
    }
    i += run + 1;
    if (i > 63) {
      p_->consume(used);
      char text[160];
      std::snprintf(text, sizeof text, "Exceeded DCT coefficient exists.\nRun:%d Level:%d Last:%d Index:%d\n", run,
                    level, last, i);
      fail(text);
      return kBad;
    }
    const int pos = scan[i];
    if (!Intra) {
      qf[pos] = clampCoef(level * qmul + (level < 0 ? -qadd : qadd));
    } else {
      qf[pos] = static_cast<short>(std::clamp(level, -2048, 2047));
      nz_[nzCount_++] = uint8_t(pos);
    }
    if (last) {
      p_->consume(used);
      return kOk;
    }
  }
}

Read MbDecoder::decodeMvd(MvdCode* x, MvdCode* y) {
  for (int c = 0; c < 2; ++c) {
    MvdCode* m = c == 0 ? x : y;
    int mag = 0;
    Read r = readVlc(t_.mvd, &mag, nullptr);
    if (r == kBad) {
      fail(c == 0 ? "MVX VLC Decode Error." : "MVY VLC Decode Error.");
      return kBad;
    }
    if (r != kOk) return r;
    int code = mag;
    if (mag != 0) {
      int sign = 0;
      if ((r = bits(1, &sign)) != kOk) return r;
      if (sign) code = -mag;
    }
    m->code = code;
    m->residual = 0;
    if (vop_.fcode > 1 && code != 0) {
      if ((r = bits(vop_.fcode - 1, &m->residual)) != kOk) return r;
    }
  }
  return kOk;
}

// The neighbour records of an intra block: A left, B above-left, C above.
struct Neigh {
  const BlockPred* a;
  const BlockPred* b;
  const BlockPred* c;
};

const BlockPred kOutside{};

Read MbDecoder::decodeIntraMb(int mx, int my, int qp, int cbp, bool acPred) {
  static const int kThr[8] = {99, 13, 15, 17, 19, 21, 23, 0};
  const bool dcVlc = qp < kThr[vop_.intraDcThr & 7];
  const int bw = info_.mbw * 2;
  BlockPred* recs[6];
  for (int b = 0; b < 6; ++b) {
    const bool luma = b < 4;
    Neigh n;
    if (luma) {
      int bx = mx * 2 + (b & 1), by = my * 2 + (b >> 1);
      auto at = [&](int x, int y) -> const BlockPred* {
        if (x < 0 || y < 0 || x >= bw) return &kOutside;
        return &info_.luma[size_t(y) * bw + x];
      };
      n = {at(bx - 1, by), at(bx - 1, by - 1), at(bx, by - 1)};
      recs[b] = &info_.luma[size_t(by) * bw + bx];
    } else {
      auto& plane = info_.chroma[b - 4];
      auto at = [&](int x, int y) -> const BlockPred* {
        if (x < 0 || y < 0 || x >= info_.mbw) return &kOutside;
        return &plane[size_t(y) * info_.mbw + x];
      };
      n = {at(mx - 1, my), at(mx - 1, my - 1), at(mx, my - 1)};
      recs[b] = &plane[size_t(my) * info_.mbw + mx];
    }
    const BlockPred* pa = n.a->intra ? n.a : &kOutside;
    const BlockPred* pb = n.b->intra ? n.b : &kOutside;
    const BlockPred* pc = n.c->intra ? n.c : &kOutside;
    const bool vertical = std::abs(pa->dc - pb->dc) < std::abs(pb->dc - pc->dc);
    const int scaler = dcScale(qp, luma);

    short* qf = blocks_[b];
    int dcDiff = 0;
    Read r;
    if (dcVlc) {
      int size = 0;
      r = readVlc(luma ? t_.dcLuma : t_.dcChroma, &size, nullptr);
      if (r == kBad) {
        char text[80];
        std::snprintf(text, sizeof text, "Block %d DC Decode Error (Intra mode).", b);
        fail(text);
        return kBad;
      }
      if (r != kOk) return r;
      if (size > 0) {
        int v = 0;
        if ((r = bits(size, &v)) != kOk) return r;
        dcDiff = (v >> (size - 1)) ? v : v - (1 << size) + 1;
        if (size > 8) {
          int m = 0;
          if ((r = bits(1, &m)) != kOk) return r;
        }
      }
    }
    if (cbp & (32 >> b)) {
      const uint8_t* scan = !acPred    ? mpeg4vlc::kZigzagScan
                            : vertical ? mpeg4vlc::kAltHorizontalScan
                                       : mpeg4vlc::kAltVerticalScan;
      if ((r = decodeCoefficients<true>(dcVlc ? 1 : 0, scan, qf, b, 0)) != kOk) return r;
    } else {
      nzCount_ = 0;
    }
    if (!dcVlc) dcDiff = qf[0];

    // DC.
    const BlockPred* dcFrom = vertical ? pc : pa;
    int dcq = divRound(dcFrom->dc, scaler) + dcDiff;
    int dc = std::clamp(dcq * scaler, -2048, 2047);

    // AC prediction from the block above (first row) or to the left (first column).
    if (acPred && dcFrom->intra) {
      if (vertical) {
        for (int i = 0; i < 7; ++i) {
          int v = dcFrom->row[i];
          if (dcFrom->qp != qp) v = divRound(v * dcFrom->qp, qp);
          qf[1 + i] = clampCoef(qf[1 + i] + v);
        }
      } else {
        for (int i = 0; i < 7; ++i) {
          int v = dcFrom->col[i];
          if (dcFrom->qp != qp) v = divRound(v * dcFrom->qp, qp);
          qf[8 * (i + 1)] = clampCoef(qf[8 * (i + 1)] + v);
        }
      }
    }
    BlockPred* rec = recs[b];
    rec->dc = dc;
    rec->qp = qp;
    rec->intra = true;
    for (int i = 0; i < 7; ++i) {
      rec->row[i] = qf[1 + i];
      rec->col[i] = qf[8 * (i + 1)];
    }
    // Inverse quantisation: the coded positions, and the first row and
    // column where prediction may have filled in values.
    const int even = (qp & 1) ? 0 : 1;
    auto dequant = [&](int i) {
      int q = qf[i];
      if (q) {
        int f = qp * (2 * std::abs(q) + 1) - even;
        qf[i] = clampCoef(q < 0 ? -f : f);
      }
    };
    if (acPred) {
      // Row and column hold quantised values still; others were coded.
      for (int k = 0; k < nzCount_; ++k) {
        int i = nz_[k];
        if (i >= 8 && (i & 7)) dequant(i);
      }
      for (int i = 1; i < 8; ++i) dequant(i);
      for (int i = 8; i < 64; i += 8) dequant(i);
    } else {
      for (int k = 0; k < nzCount_; ++k)
        if (nz_[k] != 0) dequant(nz_[k]);
    }
    qf[0] = static_cast<short>(dc);
  }
  storeIntra(mx, my, &blocks_[0][0]);
  return kOk;
}

void MbDecoder::storeIntra(int mx, int my, short* blocks) {
  for (int b = 0; b < 6; ++b) {
    int stride = 0;
    uint8_t* dst = blockAt(ctx_.cur, mx, my, b, &stride);
    corvane::inverseDctPut(blocks + b * 64, dst, stride);
  }
}

void MbDecoder::predictMb(int mx, int my) {
  Picture& cur = ctx_.cur;
  const Picture& ref = ctx_.ref;
  const int bw = info_.mbw * 2;
  const int r = vop_.rounding;
  const size_t b0 = size_t(my * 2) * bw + mx * 2;
  const TMBInfo::Mb& mb = info_.mbs[size_t(my) * info_.mbw + mx];
  int cx, cy;
  if (mb.nmv == 4) {
    int sx = 0, sy = 0;
    for (int k = 0; k < 4; ++k) {
      size_t at = b0 + (k >> 1) * bw + (k & 1);
      int vx = info_.mvx[at], vy = info_.mvy[at];
      sx += vx;
      sy += vy;
      int x0 = mx * 16 + 8 * (k & 1), y0 = my * 16 + 8 * (k >> 1);
      predictBlock(ref.y, ref.stride, ctx_.edgeW, ctx_.edgeH, x0, y0, vx, vy, 8, r,
                   cur.y + size_t(y0) * cur.stride + x0, cur.stride);
    }
    cx = chromaMv4(sx);
    cy = chromaMv4(sy);
  } else {
    int vx = info_.mvx[b0], vy = info_.mvy[b0];
    predictBlock(ref.y, ref.stride, ctx_.edgeW, ctx_.edgeH, mx * 16, my * 16, vx, vy, 16, r,
                 cur.y + size_t(my * 16) * cur.stride + mx * 16, cur.stride);
    cx = chromaMv1(vx);
    cy = chromaMv1(vy);
  }
  const int cw = ctx_.edgeW / 2, ch = ctx_.edgeH / 2;
  predictBlock(ref.u, ref.cstride, cw, ch, mx * 8, my * 8, cx, cy, 8, r, cur.u + size_t(my * 8) * cur.cstride + mx * 8,
               cur.cstride);
  predictBlock(ref.v, ref.cstride, cw, ch, mx * 8, my * 8, cx, cy, 8, r, cur.v + size_t(my * 8) * cur.cstride + mx * 8,
               cur.cstride);
}

Read MbDecoder::decodeInterMb(int mx, int my, int qp, int cbp, int nmv) {
  predictMb(mx, my);
  if (!cbp) return kOk;
  for (int b = 0; b < 6; ++b) {
    if (!(cbp & (32 >> b))) continue;
    short* qf = blocks_[b];
    Read r = decodeCoefficients<false>(0, mpeg4vlc::kZigzagScan, qf, b, qp);
    if (r != kOk) return r;
    int stride = 0;
    uint8_t* dst = blockAt(ctx_.cur, mx, my, b, &stride);
    corvane::inverseDctAdd(qf, dst, stride);
  }
  (void)nmv;
  return kOk;
}

bool MbDecoder::atResyncMarker() {
  int n = p_->bitsToByteBoundary();
  if (n == 0) n = 8;
  uint32_t stuffing = p_->showBits(n);
  if (stuffing != ((1u << (n - 1)) - 1)) return false;
  int markerLen = vop_.codingType == 0 ? 17 : 16 + vop_.fcode;
  uint32_t v = p_->showBits(n + markerLen);
  return (v & ((1u << markerLen) - 1)) == 1;
}

VopStatus MbDecoder::run() {
  const bool isP = vop_.codingType == 1;
  const int total = info_.mbw * info_.mbh;
  const int bw = info_.mbw * 2;
  int qp = vop_.quant;
  info_.resetVop();
  auto status = [&](Read r) { return r == kNoData ? VopStatus::NoData : VopStatus::Error; };
  for (int n = 0; n < total; ++n) {
    if (ctx_.terminate && ctx_.terminate->load()) return VopStatus::NoData;
    const int mx = n % info_.mbw, my = n / info_.mbw;
    TMBInfo::Mb& mb = info_.mbs[n];
    // Only an intra macroblock writes prediction records, and a macroblock
    // coded otherwise since has reset them: they differ from the reset
    // values only while the last coding of this macroblock was intra.
    const bool intraBefore = mb.nmv == 0;
    const size_t b0 = size_t(my * 2) * bw + mx * 2;
    int type = 0, cbpc = 0;
    bool notCoded = false;
    Read r;
    for (;;) {
      if (isP) {
        int nc = 0;
        if ((r = bits(1, &nc)) != kOk) return status(r);
        if (nc) {
          notCoded = true;
          break;
        }
      }
      int v = 0;
      r = readVlc(isP ? t_.mcbpcP : t_.mcbpcI, &v, nullptr);
      if (r == kBad) fail("Macroblock type decode error.");
      if (r != kOk) return status(r);
      if (v == kMcbpcStuffing) continue;
      type = v >> 2;
      cbpc = v & 3;
      break;
    }
    auto resetPreds = [&]() {
      if (!intraBefore) return;
      for (int k = 0; k < 4; ++k) {
        BlockPred& pred = info_.luma[b0 + (k >> 1) * bw + (k & 1)];
        if (pred.intra) pred = BlockPred{};
      }
      if (info_.chroma[0][n].intra) info_.chroma[0][n] = BlockPred{};
      if (info_.chroma[1][n].intra) info_.chroma[1][n] = BlockPred{};
    };
    if (notCoded) {
      mb = {1, 4, 0, qp};
      resetPreds();
      predictMb(mx, my);
    } else {
      const bool intra = type == mpeg4vlc::kMbIntra || type == mpeg4vlc::kMbIntraQ;
      int acPred = 0;
      if (intra && (r = bits(1, &acPred)) != kOk) return status(r);
      int cbpy = 0;
      r = readVlc(t_.cbpy, &cbpy, nullptr);
      if (r == kBad) fail("Macroblock pattern decode error.");
      if (r != kOk) return status(r);
      if (!intra) cbpy = 15 - cbpy;
      const bool quantChange = type == mpeg4vlc::kMbInterQ || type == mpeg4vlc::kMbIntraQ;
      if (quantChange) {
        int dq = 0;
        if ((r = bits(2, &dq)) != kOk) return status(r);
        qp = std::clamp(qp + mpeg4vlc::dquantValue(dq), 1, 31);
      }
      const int cbp = cbpc | (cbpy << 2);
      if (intra) {
        mb = {0, quantChange ? 2 : 0, cbp, qp};
        for (int k = 0; k < 4; ++k) {
          size_t at = b0 + (k >> 1) * bw + (k & 1);
          info_.mvx[at] = info_.mvy[at] = 0;
        }
        if ((r = decodeIntraMb(mx, my, qp, cbp, acPred != 0)) != kOk) return status(r);
      } else {
        const int nmv = type == mpeg4vlc::kMbInter4V ? 4 : 1;
        mb = {nmv, quantChange ? 2 : 0, cbp, qp};
        resetPreds();
        for (int k = 0; k < nmv; ++k) {
          MvdCode dx, dy;
          if ((r = decodeMvd(&dx, &dy)) != kOk) return status(r);
          int px, py;
          predictMv(info_, mx, my, k, &px, &py);
          int vx = reconstructMv(px, dx.code, dx.residual, vop_.fcode);
          int vy = reconstructMv(py, dy.code, dy.residual, vop_.fcode);
          if (nmv == 1) {
            for (int j = 0; j < 4; ++j) {
              size_t at = b0 + (j >> 1) * bw + (j & 1);
              info_.mvx[at] = static_cast<int16_t>(vx);
              info_.mvy[at] = static_cast<int16_t>(vy);
            }
          } else {
            size_t at = b0 + (k >> 1) * bw + (k & 1);
            info_.mvx[at] = static_cast<int16_t>(vx);
            info_.mvy[at] = static_cast<int16_t>(vy);
          }
        }
        if ((r = decodeInterMb(mx, my, qp, cbp, nmv)) != kOk) return status(r);
      }
    }
    if (!vol_.resyncMarkerDisable && n + 1 < total && atResyncMarker()) {
      fail("Video packets are not supported.");
      return VopStatus::VideoPacket;
    }
  }
  return VopStatus::Ok;
}

}  // namespace

VopStatus decodeVop(VopContext& ctx) {
  if (!ctx.parser || !ctx.info || !ctx.cur.y) return VopStatus::Error;
  if (ctx.parser->vop().codingType == 1 && !ctx.ref.y) return VopStatus::Error;
  MbDecoder d(ctx);
  return d.run();
}

}  // namespace vidmelt

/*
 * Expands the MPEG-4 variable-length code lists into flat arrays indexed by the next bits of the
 * stream, so that one array read resolves a code. makeTables gathers each plain list as code,
 * length and value and passes it to build; the coefficient lists go through buildTcoef, which also
 * derives a compact table for short codes. decodeTables runs all this on its first call and then
 * returns the same object.
 */
#include "vlc_decode.h"

#include <algorithm>

#include "mpeg4vlc/vlc_tables.h"

namespace vidmelt {
namespace {

struct Code {
  uint32_t code;
  int len;
  int value;
};

VlcTable build(const std::vector<Code>& codes) {
  VlcTable t;
  for (const Code& c : codes) t.bits = std::max(t.bits, c.len);
  t.entries.assign(size_t(1) << t.bits, VlcEntry{});
  for (const Code& c : codes) {
    // A code shorter than the index leaves low bits that belong to whatever follows it, so its
    // entry is repeated for each pattern of them: with t.bits at 9, the 7-bit code 5 fills entries
    // 20 to 23.
    int free = t.bits - c.len;
    uint32_t first = c.code << free;
    for (uint32_t k = 0; k < (1u << free); ++k) {
      VlcEntry& e = t.entries[first + k];
      e.value = static_cast<int16_t>(c.value);
      e.len = static_cast<uint8_t>(c.len);
    }
  }
  return t;
}

TcoefTable buildTcoef(const mpeg4vlc::TcoefCode* list) {
  TcoefTable t;
  t.bits = mpeg4vlc::kTcoefEscape.len;
  for (int i = 0; i < mpeg4vlc::kTcoefCount; ++i) t.bits = std::max<int>(t.bits, list[i].len);
  t.entries.assign(size_t(1) << t.bits, TcoefEntry{});
  auto put = [&](uint32_t code, int len, TcoefEntry e) {
    int free = t.bits - len;
    e.len = static_cast<uint8_t>(len);
    e.withSign = e.level ? static_cast<uint8_t>(len + 1) : 0;
    uint32_t first = code << free;
    for (uint32_t k = 0; k < (1u << free); ++k) t.entries[first + k] = e;
  };
  for (int i = 0; i < mpeg4vlc::kTcoefCount; ++i) {
    const auto& c = list[i];
    put(c.code, c.len, TcoefEntry{c.last, c.run, c.level, 0, 0});
  }
  put(mpeg4vlc::kTcoefEscape.code, mpeg4vlc::kTcoefEscape.len, TcoefEntry{0, 0, 0, 0, 0});
  t.fast.assign(size_t(1) << TcoefTable::kFastBits, 0);
  for (uint32_t i = 0; i < t.fast.size(); ++i) {
    // A code that fits in kFastBits has the same entry whatever the bits below, so the one with
    // those bits zero stands for all. The shift needs t.bits to be at least kFastBits.
    const TcoefEntry& e = t.entries[i << (t.bits - TcoefTable::kFastBits)];
    if (e.level != 0 && e.len <= TcoefTable::kFastBits)
      t.fast[i] = uint32_t(e.withSign) | uint32_t(e.last) << 5 | uint32_t(e.run) << 6 | uint32_t(e.level) << 12;
  }
  return t;
}

DecodeTables makeTables() {
  using namespace mpeg4vlc;
  DecodeTables d;
  std::vector<Code> c;
  for (int type = 0; type < 2; ++type)
    for (int cbpc = 0; cbpc < 4; ++cbpc)
      c.push_back({kMcbpcI[type][cbpc].code, kMcbpcI[type][cbpc].len, (type + 3) * 4 + cbpc});
  c.push_back({kMcbpcIStuffing.code, kMcbpcIStuffing.len, kMcbpcStuffing});
  d.mcbpcI = build(c);
  c.clear();
  for (int type = 0; type < 5; ++type)
    for (int cbpc = 0; cbpc < 4; ++cbpc)
      c.push_back({kMcbpcP[type][cbpc].code, kMcbpcP[type][cbpc].len, type * 4 + cbpc});
  c.push_back({kMcbpcPStuffing.code, kMcbpcPStuffing.len, kMcbpcStuffing});
  d.mcbpcP = build(c);
  c.clear();
  for (int i = 0; i < 16; ++i) c.push_back({kCbpy[i].code, kCbpy[i].len, i});
  d.cbpy = build(c);
  c.clear();
  for (int i = 0; i < kMvdCount; ++i) c.push_back({kMvd[i].code, kMvd[i].len, i});
  d.mvd = build(c);
  c.clear();
  for (int i = 0; i < 13; ++i) c.push_back({kDcSizeLuma[i].code, kDcSizeLuma[i].len, i});
  d.dcLuma = build(c);
  c.clear();
  for (int i = 0; i < 13; ++i) c.push_back({kDcSizeChroma[i].code, kDcSizeChroma[i].len, i});
  d.dcChroma = build(c);
  d.intra = buildTcoef(kIntraTcoef);
  d.inter = buildTcoef(kInterTcoef);
  return d;
}

}  // namespace

const DecodeTables& decodeTables() {
  // A local static is initialised once even if several threads arrive together, so callers need no
  // lock.
  static const DecodeTables tables = makeTables();
  return tables;
}

}  // namespace vidmelt

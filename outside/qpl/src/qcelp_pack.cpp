#include "qcelp_pack.h"

#include <cstring>

namespace qpl {

namespace {

std::uint8_t* fieldPtr(Frame& f, const BitField& b) {
  switch (b.field) {
    case fCbSign: return &f.cbsign[b.element];
    case fCbGain: return &f.cbgain[b.element];
    case fCIndex: return &f.cindex[b.element];
    case fPLag: return &f.plag[b.element];
    case fPFrac: return &f.pfrac[b.element];
    case fPGain: return &f.pgain[b.element];
    case fLspv: return &f.lspv[b.element];
    case fReserved: return &f.reserved;
  }
  return &f.reserved;
}

}  // namespace

int layoutBits(int rate) {
  if (rate < 1 || rate > 4) return 0;
  int bits = 0;
  for (int i = 0; i < kLayoutFields[rate]; ++i) bits += kLayout[rate][i].bitlen;
  return bits;
}

int packFrame(int rate, const Frame& f, std::uint8_t* out) {
  const int len = kPacketBytes[rate];
  std::memset(out, 0, static_cast<size_t>(len));
  out[0] = static_cast<std::uint8_t>(rate);
  Frame copy = f;
  int bit = 0;  // next bit position in out[1..]
  for (int i = 0; i < kLayoutFields[rate]; ++i) {
    const BitField& b = kLayout[rate][i];
    const unsigned v = (static_cast<unsigned>(*fieldPtr(copy, b)) >> b.bitpos) & ((1u << b.bitlen) - 1u);
    for (int k = b.bitlen - 1; k >= 0; --k, ++bit) {
      if ((v >> k) & 1u) out[1 + bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    }
  }
  return len;
}

void unpackFrame(int rate, const std::uint8_t* in, Frame& f) {
  std::memset(&f, 0, sizeof f);
  int bit = 0;
  for (int i = 0; i < kLayoutFields[rate]; ++i) {
    const BitField& b = kLayout[rate][i];
    unsigned v = 0;
    for (int k = 0; k < b.bitlen; ++k, ++bit) v = (v << 1) | ((in[1 + bit / 8] >> (7 - bit % 8)) & 1u);
    *fieldPtr(f, b) = static_cast<std::uint8_t>(*fieldPtr(f, b) | (v << b.bitpos));
  }
}

}  // namespace qpl

/*
 * Builds and checks packet headers and does the arithmetic for filling them. The fields lie at
 * fixed offsets, low byte first: magic at 0, serial at 4, video length at 6, audio field at 8,
 * total at 10 and user word at 12. A sender sizes the payload, composes the fields and writes the
 * header; a receiver parses it with the reading of the audio field that its stream uses.
 */
#include "corvane/packet_header.h"

#include <algorithm>

namespace corvane {
namespace {

void put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v));
  put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}
// Joining single bytes works at any alignment and host byte order.
std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const unsigned char* p) { return get16(p) | (static_cast<std::uint32_t>(get16(p + 2)) << 16); }

}  // namespace

void writePacketHeader(const PacketHeader& h, unsigned char out[kPacketHeaderBytes]) {
  put32(out, kPacketMagic);
  put16(out + 4, h.serial);
  put16(out + 6, static_cast<std::uint16_t>(h.videoLen));
  put16(out + 8, h.audioField);
  put16(out + 10, static_cast<std::uint16_t>(h.total));
  put32(out + 12, h.user);
}

PacketHeader readPacketHeader(const unsigned char in[kPacketHeaderBytes]) {
  PacketHeader h;
  h.serial = get16(in + 4);
  // Lengths are signed, so a stored value above 32767 turns negative and is refused by
  // parsePacketHeader.
  h.videoLen = static_cast<std::int16_t>(get16(in + 6));
  h.audioField = get16(in + 8);
  h.total = static_cast<std::int16_t>(get16(in + 10));
  h.user = get32(in + 12);
  return h;
}

bool hasPacketMagic(const unsigned char* in, int len) { return in && len >= 4 && get32(in) == kPacketMagic; }

bool parsePacketHeader(const unsigned char* in, int len, AudioField reading, PacketInfo* info) {
  if (!in || len < kPacketHeaderBytes || !hasPacketMagic(in, len)) return false;
  PacketInfo p;
  p.header = readPacketHeader(in);
  p.serial = static_cast<std::int16_t>(p.header.serial);
  p.videoLen = p.header.videoLen;
  p.total = p.header.total;
  const std::uint16_t a = p.header.audioField;
  switch (reading) {
    case AudioField::KindAndLength:
      p.audioKind = a >> 12;
      p.audioLen = a & 0x0FFF;
      break;
    case AudioField::Multiplexer:
      // A set top bit marks a gap instead of audio. Otherwise 0x1048 means kind 1 and 72 bytes.
      p.audioKind = (a & 0x8000) ? 0 : a >> 12;
      p.audioLen = (a & 0x8000) ? 0 : a & 0x0FFF;
      break;
    case AudioField::TimeDivision:
      p.audioKind = 0;
      p.audioLen = static_cast<std::int16_t>(a);
      break;
  }
  if (p.videoLen < 0 || p.audioLen < 0 || p.total < kPacketHeaderBytes) return false;
  // The parts must add up exactly and fit in len; extra bytes after the packet are allowed. info
  // is written only on success.
  if (p.total != kPacketHeaderBytes + p.videoLen + p.audioLen || p.total > len) return false;
  if (info) *info = p;
  return true;
}

// Replaces just the boundary bits of the template; the boundary keeps four bits, so 17 becomes 1.
std::uint32_t packetUserWord(std::uint32_t templateWord, int frameBoundary) {
  const std::uint32_t b = frameBoundary > 0 ? static_cast<std::uint32_t>(frameBoundary) & 0x0F : 0;
  return (templateWord & ~kPacketBoundaryMask) | (b << kPacketBoundaryShift);
}

std::uint16_t packetGapField(std::uint32_t gapMs) {
  const std::uint32_t g = std::min<std::uint32_t>(gapMs, 32767);
  // Stores the gap negated: 20 gives 0xFFEC and the cap 32767 gives 0x8001, so a nonzero gap has
  // the top bit set. A gap of 0 gives 0.
  return static_cast<std::uint16_t>(0x10000u - g);
}

PacketSizes packetPayloadSizes(int videoReadable, int videoLimit, int audioReadable, int audioUnit) {
  PacketSizes s;
  if (audioUnit > 0 && audioReadable > 0) {
    // Audio goes out in whole units: 100 readable bytes with a unit of 36 give 72. Video gets the
    // room left.
    const int units = std::min(audioReadable, kPacketMaxAudio) / audioUnit;
    s.audio = units * audioUnit;
  }
  const int room = kPacketMaxBytes - kPacketHeaderBytes - s.audio;
  s.video = std::clamp(std::min(videoReadable, videoLimit), 0, room);
  return s;
}

std::uint16_t packetAudioField(int kind, int audioLen, int kindBits) {
  const int k = kind & ((1 << kindBits) - 1);
  return static_cast<std::uint16_t>((k << 12) | (std::clamp(audioLen, 0, kPacketMaxAudio)));
}

int nextPacketSerial(int serial) {
  const int n = (serial & 0xFFFF) + 1;
  // 65535 is followed by 1, so 0 is skipped on wrapping.
  return n > 65535 ? 1 : n;
}

}  // namespace corvane

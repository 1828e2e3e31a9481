// The 16-byte header of the packet stream that carries a video elementary
// stream and an audio packet stream together (UDP datagrams, dump files).
//
//   bytes 0-3   magic 0x000001D3
//   bytes 4-5   serial (the sender's packet counter)
//   bytes 6-7   video length V
//   bytes 8-9   audio field: bits 0-11 audio length A, bits 12-15 audio kind
//   bytes 10-11 total length 16 + V + A
//   bytes 12-15 user word; bits 24-27 the video payload's frame-boundary value
//
// All fields little-endian.  The audio field has three readings (see
// AudioField); every received header is outside input and is only believed
// once parsePacketHeader() has checked it against the bytes at hand.
#pragma once

#include <cstdint>

namespace corvane {

constexpr std::uint32_t kPacketMagic = 0x000001D3;
constexpr int kPacketHeaderBytes = 16;
// The largest datagram a receiver takes; senders keep every packet within it.
constexpr int kPacketMaxBytes = 16384;
// The largest audio payload the 12-bit length can tell.
constexpr int kPacketMaxAudio = 0x0FFF;
// Frame-boundary bits of the user word.
constexpr std::uint32_t kPacketBoundaryMask = 0x0F000000u;
constexpr int kPacketBoundaryShift = 24;

// How the audio field is read.
enum class AudioField {
  KindAndLength,  // bits 12-15 kind, bits 0-11 length
  Multiplexer,    // as KindAndLength, but bit 15 set means no audio: the
                  // field then holds the negated milliseconds since the
                  // previous packet
  TimeDivision,   // the whole field is a signed audio length, no kind
};

struct PacketHeader {
  std::uint16_t serial = 0;
  std::int16_t videoLen = 0;
  std::uint16_t audioField = 0;
  std::int16_t total = 0;
  std::uint32_t user = 0;
};

// What a checked header says.
struct PacketInfo {
  PacketHeader header;
  int serial = 0;     // the serial field, sign-extended
  int videoLen = 0;   // V
  int audioLen = 0;   // A
  int audioKind = 0;  // 0 where the reading has no kind
  int total = 0;      // 16 + V + A
};

void writePacketHeader(const PacketHeader& h, unsigned char out[kPacketHeaderBytes]);
PacketHeader readPacketHeader(const unsigned char in[kPacketHeaderBytes]);
bool hasPacketMagic(const unsigned char* in, int len);

// Checks the header at the start of `len` received bytes: the magic, V >= 0,
// A >= 0, total = 16 + V + A and total <= len.  A packet of 16 bytes (no
// payload) is valid.  Fills *info and returns true only for a valid packet.
bool parsePacketHeader(const unsigned char* in, int len, AudioField reading, PacketInfo* info);

// The user word of a sent packet: the template's word with the frame-boundary
// bits replaced by the ring's boundary value (values 0 or below give 0, only
// the low 4 bits are kept, so it never spills into bits 28-31).
std::uint32_t packetUserWord(std::uint32_t templateWord, int frameBoundary);

// The multiplexer's audio field of a packet without audio: the negated gap in
// milliseconds as 16-bit two's complement, gaps beyond 32,767 ms written as
// 32,767.
std::uint16_t packetGapField(std::uint32_t gapMs);

// How much of its two rings one packet carries: V = the readable video up to
// the video limit, A = whole audio units (none when the unit is not set),
// A kept within 12 bits and V so that the packet stays within
// kPacketMaxBytes.
struct PacketSizes {
  int video = 0;
  int audio = 0;
};
PacketSizes packetPayloadSizes(int videoReadable, int videoLimit, int audioReadable, int audioUnit);

// The audio field of a packet with A audio bytes of this kind.  kindBits is
// how many bits the kind may use: 4 for the plain reading, 3 for the
// multiplexer's, whose bit 15 marks a packet without audio.
std::uint16_t packetAudioField(int kind, int audioLen, int kindBits);

// The sender's serial after `serial`: plus one, and 1 after 65,535.
int nextPacketSerial(int serial);

}  // namespace corvane

/*
 * Joins video and audio from two rings into one packet and splits received packets back into
 * rings. Mux fixes the sizes, takes the payload and then writes the header, since the video read
 * supplies the frame boundary stored there. Serial and time of the last packet carry over between
 * calls.
 */
#include "corvane/packet_io.h"

#include <cstring>

#include "corvane/packet_header.h"
#include "payload.h"
#include "platform/thread.h"

using namespace corvane;

TPacketIO::TPacketIO() = default;
TPacketIO::~TPacketIO() = default;

int TPacketIO::Mux(TRingBuffer* video, TRingBuffer* audio, char* dst, int dstLen) {
  const std::uint32_t now = vy::GetTickCount();
  const PacketSizes s =
      packetPayloadSizes(video ? video->getDataSize() : 0, videoLimit_, audio ? audio->getDataSize() : 0, audioUnit_);
  const int total = kPacketHeaderBytes + s.video + s.audio;
  // Checked before anything leaves the rings, so a refusal loses nothing.
  if (!dst || dstLen < total) return -1;

  char* payload = dst + kPacketHeaderBytes;
  const int boundary = takePayload(video, payload, s.video, true);
  takePayload(audio, payload + s.video, s.audio, true);

  PacketHeader h;
  h.serial = static_cast<std::uint16_t>(sendSerial_);
  h.videoLen = static_cast<std::int16_t>(s.video);
  // Kind is cut to 3 bits, which keeps the top bit clear so audio cannot look like a gap. Without
  // audio, the field carries the time since the previous packet, or 0 for the first.
  h.audioField = s.audio > 0 ? packetAudioField(sendKind_, s.audio, 3)
                             : (sentOne_ ? packetGapField(now - lastTime_) : std::uint16_t{0});
  h.total = static_cast<std::int16_t>(total);
  std::uint32_t tmpl;
  // memcpy reads the word whatever its alignment.
  std::memcpy(&tmpl, headerPtr_ + 12, 4);
  h.user = packetUserWord(tmpl, boundary);
  writePacketHeader(h, reinterpret_cast<unsigned char*>(dst));

  sendSerial_ = nextPacketSerial(sendSerial_);
  lastTime_ = now;
  sentOne_ = true;
  return total;
}

int TPacketIO::Demux(char* packet, int len, TRingBuffer* video, TRingBuffer* audio) {
  PacketInfo p;
  // A packet that fails the check changes neither the rings nor the received serial and kind.
  if (!parsePacketHeader(reinterpret_cast<const unsigned char*>(packet), len, AudioField::Multiplexer, &p)) return 0;
  recvSerial_ = p.serial;
  recvKind_ = p.audioKind;
  const char* payload = packet + kPacketHeaderBytes;
  // The rings must have more room than the payload.
  givePayload(video, payload, p.videoLen, p.videoLen + 1);
  givePayload(audio, payload + p.videoLen, p.audioLen, p.audioLen + 1);
  return 1;
}

// TPacketIO: builds packets of the packet stream (packet_header.h) from a
// video ring and an audio ring into a caller's buffer, and takes packets apart
// into two rings.  No thread and no transport of its own.
//
// A packet without audio carries, in its audio field, the negated number of
// milliseconds since this multiplexer's previous packet (0 for the first), so
// the audio kind uses only the values 0..7.
#pragma once

#include <cstdint>

#include "corvane/ring_buffer.h"

class TPacketIO {
public:
  TPacketIO();
  ~TPacketIO();

  // Builds one packet into dst and returns its length; -1 when dstLen is
  // smaller, and then nothing is taken from the rings.  Takes up to the video
  // limit of readable video and whole audio units of readable audio.
  int Mux(TRingBuffer* video, TRingBuffer* audio, char* dst, int dstLen);
  // Checks a received packet and puts its payloads into the rings (each only
  // when the ring has more free bytes than the payload).  1 valid, 0 invalid.
  int Demux(char* packet, int len, TRingBuffer* video, TRingBuffer* audio);

  void SetVideoPacketBytes(int n) { videoLimit_ = n; }
  void SetAudioPacketBytes(int n) { audioUnit_ = n; }
  void SetSAFlag(int kind) { sendKind_ = kind; }
  void SetSSerial(int serial) { sendSerial_ = serial; }
  int GetSSerial() const { return sendSerial_; }
  int GetRSerial() const { return recvSerial_; }
  int GetRAFlag() const { return recvKind_; }

private:
  unsigned char header_[16] = {};
  unsigned char* headerPtr_ = header_;
  int videoLimit_ = 0;
  int audioUnit_ = 0;
  int sendSerial_ = 0;
  int recvSerial_ = 0;
  std::uint32_t lastTime_ = 0;
  bool sentOne_ = false;
  int sendKind_ = 0;
  int recvKind_ = 0;
};

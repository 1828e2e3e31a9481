// libFuzzer target: every received byte string through the header parser and
// the demultiplexer.  Built with -DVY_FUZZ=ON and clang; run by hand.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "corvane/packet_header.h"
#include "corvane/packet_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int len = static_cast<int>(size > 70000 ? 70000 : size);
  // A copy of exactly the received size, so any read past it is caught.
  std::vector<unsigned char> buf(data, data + len);
  using corvane::AudioField;
  for (AudioField f : {AudioField::KindAndLength, AudioField::Multiplexer, AudioField::TimeDivision}) {
    corvane::PacketInfo p;
    if (!corvane::parsePacketHeader(buf.data(), len, f, &p)) continue;
    if (p.videoLen < 0 || p.audioLen < 0 || p.total != 16 + p.videoLen + p.audioLen || p.total > len) std::abort();
  }
  static TRingBuffer* video = TRingBufferCreate(1 << 16);
  static TRingBuffer* audio = TRingBufferCreate(1 << 12);
  TPacketIO demux;
  demux.Demux(reinterpret_cast<char*>(buf.data()), len, video, audio);
  video->clear();
  audio->clear();
  return 0;
}

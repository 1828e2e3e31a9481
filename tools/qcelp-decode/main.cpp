// qcelp-decode IN.qcp OUT.wav
// Decodes a QCELP-13K QCP file through the qpl codec objects into an
// 8 kHz 16-bit mono WAV file.
#include <qpl/qpl.h>

#include <cstdio>
#include <string>

#include "qcp_file.h"
#include "wav_file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qcelp-decode IN.qcp OUT.wav\n");
    return 2;
  }
  qpl::QcpStream stream;
  std::string error;
  if (!qpl::readQcpFile(argv[1], stream, &error)) {
    std::fprintf(stderr, "qcelp-decode: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  const bool half = stream.packetSize <= 17;
  const GUID* clsid = stream.variable ? (half ? &CLSID_QPLPvVrHrCodec : &CLSID_QPLPvVrFrCodec)
                                      : (half ? &CLSID_QPLPvHrCodec : &CLSID_QPLPvFrCodec);
  const GUID* iid = stream.variable ? (half ? &IID_IQPLPvVrHrCodec : &IID_IQPLPvVrFrCodec)
                                    : (half ? &IID_IQPLPvHrCodec : &IID_IQPLPvFrCodec);
  IQPLPvCodec* codec = nullptr;
  if (QPLCreateInstance(*clsid, *iid, reinterpret_cast<void**>(&codec)) != S_OK || !codec ||
      codec->Init(QPL_DECODE) != S_OK) {
    std::fprintf(stderr, "qcelp-decode: cannot create the QCELP decoder\n");
    if (codec) codec->Release();
    return 1;
  }
  qpl::WavAudio audio;
  audio.samples.resize(stream.packets.size() * 160);
  std::uint8_t packet[QPL_MAX_PACKET];
  for (size_t i = 0; i < stream.packets.size(); ++i) {
    const auto& p = stream.packets[i];
    std::fill(packet, packet + QPL_MAX_PACKET, 0);
    std::copy(p.begin(), p.begin() + static_cast<long>(std::min<size_t>(p.size(), QPL_MAX_PACKET)), packet);
    codec->Process(1, packet, audio.samples.data() + i * 160);
  }
  codec->Release();
  if (!qpl::writeWavFile(argv[2], audio, &error)) {
    std::fprintf(stderr, "qcelp-decode: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

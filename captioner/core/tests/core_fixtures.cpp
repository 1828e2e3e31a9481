/*
 * Makes the input for the core's tests and picks finished files apart. A sine tone is coded into
 * packets, makeMovie joins them with generated video and a caption, and the byte helpers then
 * find, patch or read boxes in the result. A failed step in making a movie throws.
 */
#include "core_fixtures.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "corvane/ring_buffer.h"
#include "qpl/qpl.h"
#include "tonmere/audio_codec.h"

namespace coretest {

std::vector<Bytes> tonePackets(int frames) {
  void* o = nullptr;
  if (QPLCreateInstance(CLSID_QPLPvFrCodec, IID_IQPLPvFrCodec, &o) != S_OK) throw std::runtime_error("qpl");
  auto* obj = static_cast<IQPLPvFrCodec*>(o);
  std::vector<Bytes> out;
  {
    // The inner scope ends the encoder's life before obj is released below.
    TAudioCodec enc(nullptr, 0x91);
    enc.SetQplObject(obj);
    TRingBuffer* ring = enc.GetBitBuffer();
    std::vector<char> pcm(320);
    for (int f = 0; f < frames; ++f) {
      for (int i = 0; i < 160; ++i) {
        // The sample number runs on from frame to frame, so the sine has no jump at a frame's
        // edge.
        const auto s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (f * 160 + i) / 8000.0));
        std::memcpy(&pcm[size_t(2 * i)], &s, 2);
      }
      if (enc.encodeAudio(pcm.data(), 320) <= 0) throw std::runtime_error("encode");
      // The ring is emptied after each frame, so its data size here is this one packet's length.
      Bytes p(size_t(ring->getDataSize()));
      ring->show(reinterpret_cast<char*>(p.data()), int(p.size()));
      ring->skip(int(p.size()));
      out.push_back(p);
    }
    enc.term();
  }
  obj->Release();
  return out;
}

std::string makeMovie(const bwtest::TempDir& dir, const std::string& name, int w, int h, double seconds, bool withAudio,
                      const std::string& caption) {
  const bwtest::VideoStream v = bwtest::makeVideo(dir.path(), w, h, 15, seconds, "-threads 1");
  bwtest::MovieInput in = bwtest::avInput(v, 0);
  if (withAudio) {
    // 50 packets of 20 ms make one second.
    in.audio = tonePackets(int(seconds * 50));
    in.audioMode = 1;
  }
  in.caption = caption;
  const std::string path = dir.file(name);
  if (bwtest::writeMovie(path, in) != 0) throw std::runtime_error("writeMovie");
  return path;
}

size_t findType(const Bytes& b, const char* type) {
  // i stands on the type, 4 bytes into the box; starting at 4 keeps i - 4 from going below zero.
  for (size_t i = 4; i + 4 <= b.size(); ++i)
    if (std::memcmp(&b[i], type, 4) == 0) return i - 4;
  return std::string::npos;
}

void putBe32(Bytes& b, size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + size_t(k)] = std::uint8_t(v >> (24 - 8 * k));
}

std::string captionBox(const Bytes& file) {
  // The text starts at byte 28: 8 bytes of size and type, 16 of uuid and 4 more come first.
  for (const bwtest::Box& b : bwtest::walkBoxes(file))
    if (b.type == "uuid" && std::memcmp(&file[b.offset + 8], "cuml", 4) == 0)
      return std::string(reinterpret_cast<const char*>(&file[b.offset + 28]), size_t(b.size - 28));
  return {};
}

}  // namespace coretest

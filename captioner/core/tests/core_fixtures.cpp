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
    TAudioCodec enc(nullptr, 0x91);
    enc.SetQplObject(obj);
    TRingBuffer* ring = enc.GetBitBuffer();
    std::vector<char> pcm(320);
    for (int f = 0; f < frames; ++f) {
      for (int i = 0; i < 160; ++i) {
        const auto s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (f * 160 + i) / 8000.0));
        std::memcpy(&pcm[size_t(2 * i)], &s, 2);
      }
      if (enc.encodeAudio(pcm.data(), 320) <= 0) throw std::runtime_error("encode");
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

std::string makeMovie(const bwtest::TempDir& dir, const std::string& name, int w, int h, double seconds,
                      bool withAudio, const std::string& caption) {
  const bwtest::VideoStream v = bwtest::makeVideo(dir.path(), w, h, 15, seconds, "-threads 1");
  bwtest::MovieInput in = bwtest::avInput(v, 0);
  if (withAudio) {
    in.audio = tonePackets(int(seconds * 50));
    in.audioMode = 1;
  }
  in.caption = caption;
  const std::string path = dir.file(name);
  if (bwtest::writeMovie(path, in) != 0) throw std::runtime_error("writeMovie");
  return path;
}

}  // namespace coretest

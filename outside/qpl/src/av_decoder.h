// QCELP-13K packets to 16-bit PCM through libavcodec's qcelp decoder.
#pragma once

#include <cstdint>

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace qpl {

class AvDecoder {
public:
  AvDecoder() = default;
  ~AvDecoder();
  AvDecoder(const AvDecoder&) = delete;
  AvDecoder& operator=(const AvDecoder&) = delete;

  // (Re)opens the decoder from its initial state.  False on failure.
  bool open();
  void close();
  bool isOpen() const { return ctx_ != nullptr; }

  // Decodes one packet of `len` bytes (rate byte first) into 160 samples.
  // A packet the decoder refuses still yields 160 samples (concealment or
  // zeros).
  void decode(const std::uint8_t* packet, int len, std::int16_t* pcm);

private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
};

}  // namespace qpl

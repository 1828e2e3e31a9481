#include "av_decoder.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

namespace qpl {

AvDecoder::~AvDecoder() { close(); }

void AvDecoder::close() {
  avcodec_free_context(&ctx_);
  av_packet_free(&pkt_);
  av_frame_free(&frame_);
}

bool AvDecoder::open() {
  close();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_QCELP);
  if (!codec) return false;
  ctx_ = avcodec_alloc_context3(codec);
  pkt_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  if (!ctx_ || !pkt_ || !frame_) {
    close();
    return false;
  }
  ctx_->sample_rate = 8000;
  av_channel_layout_default(&ctx_->ch_layout, 1);
  if (avcodec_open2(ctx_, codec, nullptr) < 0) {
    close();
    return false;
  }
  return true;
}

void AvDecoder::decode(const std::uint8_t* packet, int len, std::int16_t* pcm) {
  std::memset(pcm, 0, 160 * sizeof(std::int16_t));
  if (!ctx_ || len <= 0) return;
  if (av_new_packet(pkt_, len) < 0) return;
  std::memcpy(pkt_->data, packet, static_cast<size_t>(len));
  const int sent = avcodec_send_packet(ctx_, pkt_);
  av_packet_unref(pkt_);
  if (sent < 0) return;
  while (avcodec_receive_frame(ctx_, frame_) >= 0) {
    const int n = frame_->nb_samples < 160 ? frame_->nb_samples : 160;
    if (frame_->format == AV_SAMPLE_FMT_FLT) {
      const float* s = reinterpret_cast<const float*>(frame_->data[0]);
      // The same rounding as libswresample's float to s16 conversion.
      for (int i = 0; i < n; ++i) {
        const long v = std::lrintf(s[i] * 32768.0f);
        pcm[i] = static_cast<std::int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
      }
    }
    av_frame_unref(frame_);
  }
}

}  // namespace qpl

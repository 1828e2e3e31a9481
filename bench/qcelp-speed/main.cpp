// bench-qcelp-speed: QCELP-13K encoding speed through the qpl codec objects,
// as multiples of real time on the LibriVox speech clips (one core), beside
// libavcodec's Speex encoder (another CELP speech coder at 8 kHz) at the
// nearest bit rate.  Decoding is libavcodec's own qcelp decoder, so it is
// not measured here.
//
// usage: bench-qcelp-speed [runs]
#include <qpl/qpl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

namespace {

using Clock = std::chrono::steady_clock;
using Pcm = std::vector<std::int16_t>;

bool load(const std::string& path, Pcm& out) {
  const std::string cmd = "ffmpeg -v error -i '" + path + "' -ar 8000 -ac 1 -f s16le - 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return false;
  std::int16_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 2, 4096, f)) > 0) out.insert(out.end(), buf, buf + n);
  return pclose(f) == 0;
}

IQPLPvCodec* make(const GUID& clsid, const GUID& iid, int direction) {
  void* p = nullptr;
  if (QPLCreateInstance(clsid, iid, &p) != S_OK) return nullptr;
  auto* c = static_cast<IQPLPvCodec*>(p);
  c->Init(direction);
  return c;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A libavcodec encoder over the same samples at bitRate; seconds taken, or
// -1 when the encoder is not there.
double peerEncode(const char* name, int bitRate, const Pcm& pcm) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (!codec) return -1;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = 8000;
  av_channel_layout_default(&ctx->ch_layout, 1);
  ctx->sample_fmt = AV_SAMPLE_FMT_S16;
  ctx->bit_rate = bitRate;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return -1;
  }
  AVFrame* fr = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  const int n = ctx->frame_size > 0 ? ctx->frame_size : 160;
  const auto t0 = Clock::now();
  {
    for (size_t off = 0; off + static_cast<size_t>(n) <= pcm.size(); off += static_cast<size_t>(n)) {
      fr->nb_samples = n;
      fr->format = AV_SAMPLE_FMT_S16;
      av_channel_layout_default(&fr->ch_layout, 1);
      av_frame_get_buffer(fr, 0);
      std::memcpy(fr->data[0], pcm.data() + off, static_cast<size_t>(n) * 2);
      avcodec_send_frame(ctx, fr);
      av_frame_unref(fr);
      while (avcodec_receive_packet(ctx, pkt) == 0) av_packet_unref(pkt);
    }
  }
  avcodec_send_frame(ctx, nullptr);
  while (avcodec_receive_packet(ctx, pkt) == 0) av_packet_unref(pkt);
  const double s = seconds(t0, Clock::now());
  av_packet_free(&pkt);
  av_frame_free(&fr);
  avcodec_free_context(&ctx);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::atoi(argv[1]) : 3;
  if (reps < 1) reps = 1;
  av_log_set_level(AV_LOG_ERROR);  // libspeex notes the frame it keeps back at the end
  Pcm pcm;
  for (const char* id : {"0870", "0880", "0890", "0920", "0930"}) {
    const std::string p =
        std::string("/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-") + id + ".wav";
    Pcm clip;
    if (load(p, clip)) pcm.insert(pcm.end(), clip.begin(), clip.end());
  }
  if (pcm.size() < 8000) {
    std::fprintf(stderr, "bench-qcelp-speed: speech clips not found (pocketsphinx-testdata)\n");
    return 1;
  }
  const size_t frames = pcm.size() / 160;
  const double audioSeconds = static_cast<double>(frames) * 160 / 8000.0;
  std::printf("speech: %.1f s of audio, best of %d runs\n", audioSeconds, reps);

  // Each object beside Speex (a CELP coder) at the nearest bit rate: full
  // rate packets carry 14 kbit/s, half rate 6.8 kbit/s; the variable objects
  // are compared at their top rate.
  struct K {
    const char* name;
    GUID clsid, iid;
    int peerRate;
  } kinds[] = {{"full fixed", CLSID_QPLPvFrCodec, IID_IQPLPvFrCodec, 15000},
               {"half fixed", CLSID_QPLPvHrCodec, IID_IQPLPvHrCodec, 8000},
               {"full variable", CLSID_QPLPvVrFrCodec, IID_IQPLPvVrFrCodec, 15000},
               {"half variable", CLSID_QPLPvVrHrCodec, IID_IQPLPvVrHrCodec, 8000}};
  for (const K& k : kinds) {
    IQPLPvCodec* enc = make(k.clsid, k.iid, QPL_ENCODE);
    if (!enc) return 1;
    // Interleaved timed runs, best kept.
    double encS = 1e9, peerS = 1e9;
    for (int r = 0; r < reps; ++r) {
      auto t0 = Clock::now();
      enc->Init(QPL_ENCODE);
      for (size_t f = 0; f < frames; ++f) {
        std::uint8_t buf[QPL_MAX_PACKET];
        enc->Process(1, pcm.data() + f * 160, buf);
      }
      encS = std::min(encS, seconds(t0, Clock::now()));
      const double p = peerEncode("libspeex", k.peerRate, pcm);
      if (p > 0) peerS = std::min(peerS, p);
    }
    std::printf("%-14s encode %7.1fx real time", k.name, audioSeconds / encS);
    if (peerS < 1e9)
      std::printf("   (libspeex at %5d bit/s %6.1fx, ratio %.2f)", k.peerRate, audioSeconds / peerS, peerS / encS);
    std::printf("\n");
    enc->Release();
  }
  return 0;
}

// bench-qcelp-speed: QCELP-13K encoding and decoding speed through the qpl
// codec objects, as multiples of real time on the LibriVox speech clips
// (one core), beside libavcodec's G.723.1 encoder (another 8 kHz
// analysis-by-synthesis speech coder) and libavcodec's qcelp decoder driven
// directly.
#include <qpl/qpl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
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

// G.723.1 through libavcodec over the same samples; seconds taken.
double peerEncode(const Pcm& pcm, int reps) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_G723_1);
  if (!codec) return -1;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = 8000;
  av_channel_layout_default(&ctx->ch_layout, 1);
  ctx->sample_fmt = AV_SAMPLE_FMT_S16;
  ctx->bit_rate = 6300;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return -1;
  }
  AVFrame* fr = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  const int n = ctx->frame_size > 0 ? ctx->frame_size : 240;
  const auto t0 = Clock::now();
  for (int r = 0; r < reps; ++r) {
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
  const double s = seconds(t0, Clock::now());
  av_packet_free(&pkt);
  av_frame_free(&fr);
  avcodec_free_context(&ctx);
  return s;
}

// libavcodec's qcelp decoder fed directly.
double peerDecode(const std::vector<std::vector<std::uint8_t>>& packets, int reps) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_QCELP);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = 8000;
  av_channel_layout_default(&ctx->ch_layout, 1);
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* fr = av_frame_alloc();
  const auto t0 = Clock::now();
  for (int r = 0; r < reps; ++r) {
    for (const auto& p : packets) {
      av_new_packet(pkt, static_cast<int>(p.size()));
      std::memcpy(pkt->data, p.data(), p.size());
      avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
      while (avcodec_receive_frame(ctx, fr) == 0) av_frame_unref(fr);
    }
  }
  const double s = seconds(t0, Clock::now());
  av_frame_free(&fr);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::atoi(argv[1]) : 3;
  if (reps < 1) reps = 1;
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
  const double audioSeconds = static_cast<double>(frames) * 160 / 8000.0 * reps;
  std::printf("speech: %.1f s of audio x %d passes\n", audioSeconds / reps, reps);

  struct K {
    const char* name;
    GUID clsid, iid;
  } kinds[] = {{"full fixed", CLSID_QPLPvFrCodec, IID_IQPLPvFrCodec},
               {"half fixed", CLSID_QPLPvHrCodec, IID_IQPLPvHrCodec},
               {"full variable", CLSID_QPLPvVrFrCodec, IID_IQPLPvVrFrCodec},
               {"half variable", CLSID_QPLPvVrHrCodec, IID_IQPLPvVrHrCodec}};
  const double peerEnc = peerEncode(pcm, reps);
  for (const K& k : kinds) {
    IQPLPvCodec* enc = make(k.clsid, k.iid, QPL_ENCODE);
    IQPLPvCodec* dec = make(k.clsid, k.iid, QPL_DECODE);
    if (!enc || !dec) return 1;
    std::vector<std::vector<std::uint8_t>> packets;
    auto t0 = Clock::now();
    for (int r = 0; r < reps; ++r) {
      enc->Init(QPL_ENCODE);
      for (size_t f = 0; f < frames; ++f) {
        std::uint8_t buf[QPL_MAX_PACKET];
        const HRESULT len = enc->Process(1, pcm.data() + f * 160, buf);
        if (r == 0) packets.emplace_back(buf, buf + len);
      }
    }
    const double encS = seconds(t0, Clock::now());
    std::int16_t out[160];
    t0 = Clock::now();
    for (int r = 0; r < reps; ++r) {
      dec->Init(QPL_DECODE);
      for (const auto& p : packets) dec->Process(1, p.data(), out);
    }
    const double decS = seconds(t0, Clock::now());
    const double peerDec = peerDecode(packets, reps);
    std::printf("%-14s encode %7.1fx real time", k.name, audioSeconds / encS);
    if (peerEnc > 0) std::printf(" (libavcodec g723_1 %6.1fx, ratio %.2f)", audioSeconds / peerEnc, peerEnc / encS);
    std::printf("   decode %7.1fx real time (libavcodec direct %6.1fx, ratio %.2f)\n", audioSeconds / decS,
                audioSeconds / peerDec, peerDec / decS);
    enc->Release();
    dec->Release();
  }
  return 0;
}

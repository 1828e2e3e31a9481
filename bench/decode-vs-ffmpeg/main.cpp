// bench-decode-vs-ffmpeg: decodes the same MPEG-4 streams (made by ffmpeg
// from synthetic sources and the shared real clips) with vidmelt's decode
// thread and with ffmpeg's decoder (libavcodec, one thread, in this process,
// so no process start is timed), and prints pictures per second of each and
// their ratio (ours / libavcodec), best of interleaved runs.
//
// usage: bench-decode-vs-ffmpeg [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "corvane/ring_buffer.h"
#include "platform/message.h"
#include "vidmelt/vdec_thread.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::vector<char> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Our decode of the whole stream; returns seconds and the picture count.
double decodeOurs(const std::vector<char>& stream, int* pictures) {
  bool ended = false;
  vy::MessageWindow win([&](UINT msg, WPARAM, LPARAM) -> LRESULT {
    if (msg == WM_VDEC_ENDOFSTREAM) ended = true;
    return 0;
  });
  TVDecThread dec(&win, nullptr, 4, 0, 1);
  TRingBuffer* ring = dec.GetBitBuffer();
  std::vector<char> data = stream;
  const char end[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, char(0xB1)};
  data.insert(data.end(), end, end + 12);
  auto t0 = Clock::now();
  dec.Resume();
  size_t fed = 0;
  while (!ended) {
    size_t n = std::min<size_t>(size_t(ring->getFreeSize()), data.size() - fed);
    if (n) ring->put(data.data() + fed, int(n));
    fed += n;
    win.pumpUntil([&] { return ended || (fed < data.size() && ring->getFreeSize() > (1 << 20)); }, 1000);
  }
  auto t1 = Clock::now();
  *pictures = dec.framesDecoded();
  dec.term();
  return seconds(t0, t1);
}

// The same stream through libavcodec's MPEG-4 decoder (ffmpeg's own) on
// one thread in this process, split into pictures by its parser; returns
// seconds, or -1 when it cannot decode, and the picture count.
double decodeLibavcodec(const std::vector<char>& stream, int* pictures) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
  if (!codec) return -1;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_MPEG4);
  if (!parser || avcodec_open2(ctx, codec, nullptr) < 0) {
    if (parser) av_parser_close(parser);
    avcodec_free_context(&ctx);
    return -1;
  }
  std::vector<uint8_t> data(stream.begin(), stream.end());
  data.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int got = 0;
  auto send = [&](AVPacket* p) {
    avcodec_send_packet(ctx, p);
    while (avcodec_receive_frame(ctx, frame) == 0) {
      ++got;
      av_frame_unref(frame);
    }
  };
  const auto t0 = Clock::now();
  const uint8_t* in = data.data();
  int left = static_cast<int>(stream.size());
  for (;;) {
    // Once the data is all in, empty calls flush the last picture.
    const bool flushing = left == 0;
    const int used = av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, flushing ? nullptr : in, left,
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    in += used;
    left -= used;
    if (pkt->size)
      send(pkt);
    else if (flushing)
      break;
  }
  send(nullptr);
  const double s = seconds(t0, Clock::now());
  av_frame_free(&frame);
  av_packet_free(&pkt);
  av_parser_close(parser);
  avcodec_free_context(&ctx);
  *pictures = got;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  if (runs < 1) runs = 1;
  char tmpl[] = "/tmp/bench-decode-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // Synthetic streams, and the shared real clips coded by ffmpeg (the
  // foreman clip looped to give a steady state).
  const std::string media = "/work/shared/media/";
  struct Stream {
    const char* name;
    std::string input;
    const char* options;
  } streams[] = {
      {"qcif_q5_gop30", "-f lavfi -i testsrc2=size=176x144:rate=15", "-g 30 -q:v 5"},
      {"qcif_64k_mv4", "-f lavfi -i testsrc2=size=176x144:rate=15", "-g 30 -b:v 64k -flags +mv4"},
      {"sqcif_q5_gop30", "-f lavfi -i testsrc2=size=128x96:rate=15", "-g 30 -q:v 5"},
      {"96x80_q8_gop30", "-f lavfi -i testsrc2=size=96x80:rate=15", "-g 30 -q:v 8"},
      {"foreman_cif_q2", "-stream_loop -1 -i " + media + "foreman_cif_h264.mp4", "-g 30 -q:v 2"},
      {"foreman_cif_q5", "-stream_loop -1 -i " + media + "foreman_cif_h264.mp4", "-g 30 -q:v 5"},
      {"foreman_qcif_q3", "-stream_loop -1 -i " + media + "foreman_cif_h264.mp4", "-s 176x144 -g 30 -q:v 3"},
      {"echo_qcif_q4", "-i " + media + "echo-hereweare.webm", "-an -s 176x144 -g 30 -q:v 4"},
      {"echo_sqcif_64k", "-i " + media + "echo-hereweare.webm", "-an -s 128x96 -g 30 -b:v 64k"},
  };
  const int frames = 1500;
  std::printf("%-16s %8s %12s %12s %8s\n", "stream", "pictures", "ours pic/s", "lavc pic/s", "ratio");
  double sumRatio = 0, lowest = 1e9;
  int count = 0;
  for (const Stream& s : streams) {
    std::string path = dir + "/" + s.name + ".m4v";
    std::string cmd = "ffmpeg -nostdin -v error -y " + s.input + " -c:v mpeg4 -threads 1 " + s.options + " -frames:v " +
                      std::to_string(frames) + " -f m4v '" + path + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "ffmpeg could not make %s (skipped)\n", s.name);
      continue;
    }
    std::vector<char> stream = readFile(path);
    // Interleaved runs, best of each kept.
    double ours = 1e9, theirs = 1e9;
    int pictures = 0, theirPictures = 0;
    for (int r = 0; r < runs; ++r) {
      ours = std::min(ours, decodeOurs(stream, &pictures));
      const double t = decodeLibavcodec(stream, &theirPictures);
      if (t < 0) {
        std::fprintf(stderr, "libavcodec could not decode %s\n", s.name);
        return 1;
      }
      theirs = std::min(theirs, t);
    }
    if (theirPictures != pictures)
      std::fprintf(stderr, "%s: %d pictures from libavcodec, %d from vidmelt\n", s.name, theirPictures, pictures);
    const double ourRate = pictures / ours, theirRate = theirPictures / theirs;
    std::printf("%-16s %8d %12.0f %12.0f %8.2f\n", s.name, pictures, ourRate, theirRate, ourRate / theirRate);
    sumRatio += ourRate / theirRate;
    lowest = std::min(lowest, ourRate / theirRate);
    ++count;
  }
  if (!count) return 1;
  std::printf("mean ratio %.2f, lowest %.2f (goal >= 1.0 on every stream)\n", sumRatio / count, lowest);
  std::string rm = "rm -rf '" + dir + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 0;
}

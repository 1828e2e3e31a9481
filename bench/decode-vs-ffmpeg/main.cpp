// bench-decode-vs-ffmpeg: decodes the same MPEG-4 streams with vidmelt's
// decode thread and with `ffmpeg -threads 1`, and prints pictures per second
// of each and their ratio (ours / ffmpeg), over synthetic streams and the
// shared real clips.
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

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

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

double decodeFfmpeg(const std::string& path, int frames) {
  std::string cmd = "ffmpeg -nostdin -v error -threads 1 -i '" + path + "'";
  if (frames > 0) cmd += " -frames:v " + std::to_string(frames);
  cmd += " -f null - ";
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return seconds(t0, Clock::now());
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
  std::printf("%-16s %8s %12s %12s %8s\n", "stream", "pictures", "ours pic/s", "ffmpeg pic/s", "ratio");
  double sumRatio = 0, lowest = 1e9;
  int count = 0;
  for (const Stream& s : streams) {
    std::string path = dir + "/" + s.name + ".m4v";
    std::string cmd = "ffmpeg -nostdin -v error -y " + s.input + " -c:v mpeg4 -threads 1 " + s.options +
                      " -frames:v " + std::to_string(frames) + " -f m4v '" + path + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "ffmpeg could not make %s (skipped)\n", s.name);
      continue;
    }
    std::vector<char> stream = readFile(path);
    double ours = 1e9, theirs = 1e9, startup = 1e9;
    int pictures = 0;
    for (int r = 0; r < runs; ++r) {
      ours = std::min(ours, decodeOurs(stream, &pictures));
      double t = decodeFfmpeg(path, 0);
      if (t < 0) {
        std::fprintf(stderr, "ffmpeg could not decode %s\n", s.name);
        return 1;
      }
      theirs = std::min(theirs, t);
      startup = std::min(startup, decodeFfmpeg(path, 1));
    }
    // ffmpeg's process start and probing is taken off its time.
    double ffmpegDecode = std::max(theirs - startup, 1e-6);
    double ourRate = pictures / ours, theirRate = pictures / ffmpegDecode;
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

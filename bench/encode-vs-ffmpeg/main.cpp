// bench-encode-vs-ffmpeg: the same clips through our encoder and through
// ffmpeg's mpeg4 encoder (one thread) at the same bit rate, in one run.
// Prints source pictures per second of each, their ratio, and each one's
// luma PSNR against the source.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "encode_driver.h"

using namespace vidraft_tool;

static std::vector<uint8_t> readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

static double lumaPsnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return s == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / s);
}

static double seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

int main(int argc, char** argv) {
  const std::string media = argc > 1 ? argv[1] : "/work/shared/media/foreman_cif_h264.mp4";
  const std::string dir = "/tmp/bench-encode-" + std::to_string(getpid());
  std::system(("mkdir -p " + dir).c_str());
  const struct { int w, h, rate; } sizes[] = {{176, 144, 44000}, {128, 96, 26000}};
  for (const auto& s : sizes) {
    const std::string size = std::to_string(s.w) + "x" + std::to_string(s.h);
    const std::string src = dir + "/src_" + size + ".yuv";
    std::string cmd = "ffmpeg -v error -y -stream_loop 3 -i " + media + " -t 30 -vf scale=" + size +
                      ",fps=30000/1001 -pix_fmt yuv420p -f rawvideo " + src;
    if (access(media.c_str(), R_OK) != 0 || std::system(cmd.c_str()) != 0) {
      cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=30000/1001 -t 30 -pix_fmt yuv420p -f rawvideo " + src;
      if (std::system(cmd.c_str()) != 0) return 1;
    }
    const auto clip = readFile(src);
    const size_t fs = static_cast<size_t>(s.w) * s.h * 3 / 2, luma = static_cast<size_t>(s.w) * s.h;
    const int frames = static_cast<int>(clip.size() / fs);

    // Ours, through the converter's handshake.
    EncodeOptions o;
    o.width = s.w;
    o.height = s.h;
    o.bitRate = s.rate;
    o.quality = 1;
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string folder = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
    folder = folder.substr(0, folder.rfind('/') + 1);
    o.paramPath = folder + "vy_enc.dat";
    auto t0 = std::chrono::steady_clock::now();
    EncodeResult r = encodeFrames(o, [&](int i, uint8_t* dst) {
      if (i >= frames) return false;
      std::copy(clip.begin() + static_cast<std::ptrdiff_t>(i * fs), clip.begin() + static_cast<std::ptrdiff_t>((i + 1) * fs), dst);
      return true;
    });
    const double ours = seconds(t0);
    double psnrOurs = 0;
    for (size_t i = 0; i < r.records.size(); ++i)
      psnrOurs += lumaPsnr(r.recon[i].data(), clip.data() + static_cast<size_t>(r.records[i].sourceFrame) * fs, luma);
    psnrOurs /= static_cast<double>(r.records.size());

    // ffmpeg: raw input file in, elementary stream out, one thread.
    const std::string out = dir + "/ff_" + size + ".m4v", dec = dir + "/ff_" + size + ".yuv";
    t0 = std::chrono::steady_clock::now();
    cmd = "ffmpeg -v error -y -threads 1 -f rawvideo -pix_fmt yuv420p -s " + size + " -r 30000/1001 -i " + src +
          " -threads 1 -c:v mpeg4 -b:v " + std::to_string(s.rate) + " -f m4v " + out;
    if (std::system(cmd.c_str()) != 0) return 1;
    const double theirs = seconds(t0);
    std::system(("ffmpeg -v error -y -i " + out + " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + dec).c_str());
    const auto d = readFile(dec);
    double psnrFf = 0;
    const size_t fd = d.size() / fs;
    for (size_t i = 0; i < fd && i < static_cast<size_t>(frames); ++i) psnrFf += lumaPsnr(d.data() + i * fs, clip.data() + i * fs, luma);
    psnrFf /= static_cast<double>(fd ? fd : 1);
    const double fpsOurs = frames / ours, fpsFf = frames / theirs;
    std::printf("%s at %d bit/s, %d source pictures:\n", size.c_str(), s.rate, frames);
    std::printf("  vidraft: %8.1f pictures/s, %zu coded, %zu bytes, PSNR %.2f dB\n", fpsOurs, r.records.size(), r.stream.size(), psnrOurs);
    std::printf("  ffmpeg : %8.1f pictures/s, %zu coded, %ld bytes, PSNR %.2f dB\n", fpsFf, fd, static_cast<long>(readFile(out).size()), psnrFf);
    std::printf("  speed ratio vidraft/ffmpeg: %.2f\n", fpsOurs / fpsFf);
  }
  std::system(("rm -rf " + dir).c_str());
  return 0;
}

// bench-encode-vs-ffmpeg: the same clips through our encoder and through
// ffmpeg's mpeg4 encoder (one thread), compared at the same file size.
//
// Our encoder picks which source pictures it codes (its rate control skips
// pictures). ffmpeg is given exactly those pictures, at their mean rate and
// with as many I-VOPs, and its bit rate is searched until its file is
// within 3% of ours. Printed for each clip and size: pictures per second of
// each (ffmpeg's process start taken off), their ratio, and each one's luma
// PSNR against the source, over the coded pictures and as shown (every
// source picture against the coded one on screen at its time). For context
// a second ffmpeg line codes every source picture at the same file size
// where it can reach it. On a shared machine the wall times of our three
// threads' hand-overs vary with the load, so the processor times (all our
// threads; ffmpeg's process) and their ratio are printed too.
//
// usage: bench-encode-vs-ffmpeg [runs] [clip ...]   (runs: timing repeats, best kept)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "vidraft/encode_driver.h"
#include "vidraft/input_range.h"

using namespace vidraft_tool;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool writeFile(const std::string& p, const uint8_t* data, size_t n) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
  return static_cast<bool>(f);
}

long fileSize(const std::string& p) {
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  return f ? static_cast<long>(f.tellg()) : -1;
}

double lumaPsnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return s == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / s);
}

double since(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// Processor time of this process (every thread) and of its ended children.
double ownCpu() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
double childrenCpu() {
  rusage u;
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

struct Clip {
  std::string name, media;
  double seconds;
  bool loop;  // the media is shorter than the clip: play it again
};

struct Size {
  int w, h, rate;
};

struct FfResult {
  long bytes = -1;
  int bitRate = 0;
  double seconds = 0;     // coding time, process start taken off
  double cpuSeconds = 0;  // the same in processor time
  double psnrCoded = 0, psnrShown = 0;
  bool matched = false;
};

// ffmpeg over a raw I420 file of `count` pictures at rate num/den.
std::string ffmpegCommand(const std::string& in, const std::string& size, long num, long den, int gop, int bitRate,
                          int frames, const std::string& out) {
  std::string cmd = "ffmpeg -nostdin -v error -y -threads 1 -f rawvideo -pix_fmt yuv420p -s " + size + " -r " +
                    std::to_string(num) + "/" + std::to_string(den) + " -i " + in + " -threads 1 -c:v mpeg4 -g " +
                    std::to_string(gop) + " -b:v " + std::to_string(bitRate);
  if (frames > 0) cmd += " -frames:v " + std::to_string(frames);
  return cmd + " -f m4v " + out;
}

// Searches ffmpeg's bit rate for a file of `target` bytes, then times it
// and measures its PSNR. shownAt[k] lists, for every source picture, which
// of the coded pictures is on screen.
FfResult ffmpegAtSize(const std::string& dir, const std::string& in, const Size& s, long num, long den, int gop,
                      long target, int runs, const std::vector<uint8_t>& pictures, const std::vector<uint8_t>& source,
                      const std::vector<int>& shownAt) {
  const std::string size = std::to_string(s.w) + "x" + std::to_string(s.h);
  const std::string out = dir + "/ff.m4v", dec = dir + "/ff.yuv";
  FfResult r;
  double lo = s.rate / 32.0, hi = s.rate * 8.0;
  long bestErr = -1;
  for (int it = 0; it < 24; ++it) {
    const int b = static_cast<int>(std::sqrt(lo * hi));
    if (!run(ffmpegCommand(in, size, num, den, gop, b, 0, out))) return r;
    const long bytes = fileSize(out);
    const long err = std::labs(bytes - target);
    if (bestErr < 0 || err < bestErr) {
      bestErr = err;
      r.bytes = bytes;
      r.bitRate = b;
    }
    if (err * 100 <= target * 3) break;
    if (bytes > target)
      hi = b;
    else
      lo = b;
    if (hi / lo < 1.002) break;
  }
  r.matched = bestErr * 100 <= target * 3;
  if (!run(ffmpegCommand(in, size, num, den, gop, r.bitRate, 0, out))) return r;
  // Timing on the pictures played several times over, so that the coding
  // and not the process start dominates; the start is measured apart.
  const size_t fs = static_cast<size_t>(s.w) * s.h * 3 / 2;
  const size_t count = pictures.size() / fs;
  const size_t repeats = std::max<size_t>(1, (2000 + count - 1) / std::max<size_t>(count, 1));
  const std::string longer = dir + "/repeated.yuv";
  {
    std::ofstream f(longer, std::ios::binary);
    for (size_t i = 0; i < repeats; ++i)
      f.write(reinterpret_cast<const char*>(pictures.data()), static_cast<std::streamsize>(pictures.size()));
  }
  const std::string timed = ffmpegCommand(longer, size, num, den, gop, r.bitRate, 0, dir + "/ffr.m4v");
  double full = 1e9, startup = 1e9, fullCpu = 1e9, startupCpu = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    double c0 = childrenCpu();
    if (!run(timed)) return r;
    full = std::min(full, since(t0));
    fullCpu = std::min(fullCpu, childrenCpu() - c0);
    t0 = Clock::now();
    c0 = childrenCpu();
    run(ffmpegCommand(longer, size, num, den, gop, r.bitRate, 1, dir + "/ff1.m4v"));
    startup = std::min(startup, since(t0));
    startupCpu = std::min(startupCpu, childrenCpu() - c0);
  }
  r.seconds = std::max(full - startup, 1e-6) / static_cast<double>(repeats);
  r.cpuSeconds = std::max(fullCpu - startupCpu, 1e-6) / static_cast<double>(repeats);
  r.bytes = fileSize(out);
  run("ffmpeg -nostdin -v error -y -i " + out + " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + dec);
  const auto d = readFile(dec);
  const size_t luma = static_cast<size_t>(s.w) * s.h;
  const size_t coded = pictures.size() / fs, got = std::min(coded, d.size() / fs);
  for (size_t i = 0; i < got; ++i) r.psnrCoded += lumaPsnr(d.data() + i * fs, pictures.data() + i * fs, luma);
  r.psnrCoded /= static_cast<double>(got ? got : 1);
  const size_t frames = source.size() / fs;
  size_t shown = 0;
  for (size_t k = 0; k < frames && k < shownAt.size(); ++k) {
    const size_t c = static_cast<size_t>(shownAt[k]);
    if (c >= got) continue;
    r.psnrShown += lumaPsnr(d.data() + c * fs, source.data() + k * fs, luma);
    ++shown;
  }
  r.psnrShown /= static_cast<double>(shown ? shown : 1);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (runs < 1) runs = 1;
  std::vector<Clip> clips;
  for (int i = 2; i < argc; ++i) clips.push_back({argv[i], argv[i], 8, false});
  if (clips.empty()) {
    clips.push_back({"foreman", "/work/shared/media/foreman_cif_h264.mp4", 8, true});
    clips.push_back({"echo", "/work/shared/media/echo-hereweare.webm", 8, false});
  }
  char tmpl[] = "/tmp/bench-encode-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string folder = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
  folder = folder.substr(0, folder.rfind('/') + 1);

  const Size sizes[] = {{176, 144, 44000}, {128, 96, 26000}};
  double minRatio = 1e9, minCpuRatio = 1e9;
  for (const Clip& clip : clips) {
    for (const Size& s : sizes) {
      const std::string size = std::to_string(s.w) + "x" + std::to_string(s.h);
      const std::string src = dir + "/src.yuv";
      std::string cmd = "ffmpeg -nostdin -v error -y " + std::string(clip.loop ? "-stream_loop -1 " : "") + "-i " +
                        clip.media + " -t " + std::to_string(clip.seconds) + " -an -vf scale=" + size +
                        ",fps=30000/1001 -pix_fmt yuv420p -f rawvideo " + src;
      std::string name = clip.name;
      if (access(clip.media.c_str(), R_OK) != 0 || !run(cmd)) {
        name = "testsrc2";
        cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size +
              ":rate=30000/1001 -t 8 -pix_fmt yuv420p -f rawvideo " + src;
        if (!run(cmd)) return 1;
      }
      const auto clipData = readFile(src);
      const size_t fs = static_cast<size_t>(s.w) * s.h * 3 / 2, luma = static_cast<size_t>(s.w) * s.h;
      const int frames = static_cast<int>(clipData.size() / fs);
      if (frames < 2) return 1;

      // Ours, through the converter's handshake. The frame buffer maps every
      // luma sample of a planar source from 0..255 into 16..235 (the form the
      // converter's RGB frames need); the samples are first spread back over
      // 0..255 so that what it codes is the source itself.
      std::vector<uint8_t> spread(clipData);
      for (int k = 0; k < frames; ++k)
        vidraft_tool::expandLimitedLuma(spread.data() + static_cast<size_t>(k) * fs, luma);
      EncodeOptions o;
      o.width = s.w;
      o.height = s.h;
      o.bitRate = s.rate;
      o.quality = 1;
      o.paramPath = folder + "vy_enc.dat";
      EncodeResult r;
      double ours = 1e9, oursCpu = 1e9;
      for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        const double c0 = ownCpu();
        r = encodeFrames(o, [&](int k, uint8_t* dst) {
          if (k >= frames) return false;
          if (!dst) return true;
          std::copy(spread.begin() + static_cast<std::ptrdiff_t>(k * fs),
                    spread.begin() + static_cast<std::ptrdiff_t>((k + 1) * fs), dst);
          return true;
        });
        ours = std::min(ours, since(t0));
        oursCpu = std::min(oursCpu, ownCpu() - c0);
      }
      const int coded = static_cast<int>(r.records.size());
      if (r.paramError) std::fprintf(stderr, "parameter file error %d\n", r.paramError);
      if (coded == 0) return 1;
      int iCount = 0;
      std::vector<uint8_t> picked;
      std::vector<int> shownAt(static_cast<size_t>(frames), -1);
      double psnrCoded = 0, psnrShown = 0;
      for (int i = 0; i < coded; ++i) {
        const auto& rec = r.records[static_cast<size_t>(i)];
        iCount += rec.vopType == 0;
        const uint8_t* p = clipData.data() + static_cast<size_t>(rec.sourceFrame) * fs;
        picked.insert(picked.end(), p, p + fs);
        psnrCoded += lumaPsnr(r.recon[static_cast<size_t>(i)].data(), p, luma);
        const int until = i + 1 < coded ? r.records[static_cast<size_t>(i) + 1].sourceFrame : frames;
        for (int k = rec.sourceFrame; k < until; ++k) shownAt[static_cast<size_t>(k)] = i;
      }
      psnrCoded /= coded;
      int shownCount = 0;
      for (int k = 0; k < frames; ++k) {
        const int c = shownAt[static_cast<size_t>(k)];
        if (c < 0) continue;
        psnrShown +=
            lumaPsnr(r.recon[static_cast<size_t>(c)].data(), clipData.data() + static_cast<size_t>(k) * fs, luma);
        ++shownCount;
      }
      psnrShown /= shownCount ? shownCount : 1;
      const long ourBytes = static_cast<long>(r.stream.size() + r.tail.size());

      // ffmpeg on the same pictures, at their mean rate, as many I-VOPs.
      const std::string pickedPath = dir + "/picked.yuv";
      if (!writeFile(pickedPath, picked.data(), picked.size())) return 1;
      const int gop = std::max(1, (coded + iCount - 1) / std::max(iCount, 1));
      const FfResult same = ffmpegAtSize(dir, pickedPath, s, 30000L * coded, 1001L * frames, gop, ourBytes, runs,
                                         picked, clipData, shownAt);
      // ffmpeg on every source picture at the same size, where it can.
      std::vector<int> identity(static_cast<size_t>(frames));
      for (int k = 0; k < frames; ++k) identity[static_cast<size_t>(k)] = k;
      const FfResult all = ffmpegAtSize(dir, src, s, 30000, 1001, 12, ourBytes, runs, clipData, clipData, identity);

      const double ourRate = coded / ours, sameRate = coded / same.seconds;
      std::printf("%s %s at %d bit/s: %d source pictures, %d coded (%d I)\n", name.c_str(), size.c_str(), s.rate,
                  frames, coded, iCount);
      std::printf("  vidraft               : %7ld bytes, %8.0f coded pictures/s, PSNR coded %.2f dB, shown %.2f dB\n",
                  ourBytes, ourRate, psnrCoded, psnrShown);
      std::printf(
          "  ffmpeg, same pictures : %7ld bytes%s, %8.0f coded pictures/s, PSNR coded %.2f dB, shown %.2f dB (-b:v %d -g %d)\n",
          same.bytes, same.matched ? "" : " (size not reached)", sameRate, same.psnrCoded, same.psnrShown, same.bitRate,
          gop);
      std::printf(
          "  ffmpeg, every picture : %7ld bytes%s, %8.0f coded pictures/s, PSNR shown %.2f dB (-b:v %d -g 12)\n",
          all.bytes, all.matched ? "" : " (size not reached)", frames / all.seconds, all.psnrShown, all.bitRate);
      std::printf("  speed ratio vidraft/ffmpeg at the same size and pictures: %.2f\n", ourRate / sameRate);
      std::printf("  processor time per coded picture: vidraft %.3f ms, ffmpeg %.3f ms, ratio %.2f\n",
                  oursCpu * 1e3 / coded, same.cpuSeconds * 1e3 / coded, same.cpuSeconds / oursCpu);
      minCpuRatio = std::min(minCpuRatio, same.cpuSeconds / oursCpu);
      std::printf("  source pictures per second, vidraft / ffmpeg coding every picture: %.2f\n",
                  (frames / ours) / (frames / all.seconds));
      minRatio = std::min(minRatio, ourRate / sameRate);
    }
  }
  std::printf("lowest speed ratio %.2f, in processor time %.2f (goal >= 1.0)\n", minRatio, minCpuRatio);
  run("rm -rf " + dir);
  return 0;
}

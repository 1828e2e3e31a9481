// bench-convert-vs-ffmpeg: the real clips converted by us (video only, the
// download use at 176x144 and the mail use at 96x80) and by ffmpeg's MPEG-4
// encoder into a 3GP2 file of the same picture size and about the same
// video bit rate, in one run.  Prints wall times, their ratio, file sizes and
// the PSNR of each output against the source fitted to the picture size.
//   bench-convert-vs-ffmpeg [CLIP...]   (default: the shared clips)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kobalt/headless.h"
#include "platform/tempfile.h"

namespace fs = std::filesystem;

namespace {

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

std::string q(const std::string& s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

double seconds(const std::string& path) {
  return std::atof(sh("ffprobe -v error -show_entries format=duration -of csv=p=0 " + q(path)).c_str());
}

// Average luma/colour PSNR of `movie` against `source` fitted (aspect kept,
// black bands) to w x h, over the movie's length, both sampled at 30 fps.
double psnr(const std::string& movie, const std::string& source, int w, int h, double len) {
  char fit[256];
  std::snprintf(fit, sizeof fit,
                "scale=%d:%d:force_original_aspect_ratio=decrease:flags=area,"
                "pad=%d:%d:(ow-iw)/2:(oh-ih)/2,fps=30,format=yuv420p",
                w, h, w, h);
  char t[32];
  std::snprintf(t, sizeof t, "%.3f", len);
  const std::string out =
      sh("ffmpeg -nostats -hide_banner -t " + std::string(t) + " -i " + q(movie) + " -t " + t +
         " -i " + q(source) + " -lavfi \"[1:v]" + fit + "[ref];[0:v]fps=30,format=yuv420p[d];[d][ref]psnr\" -f null - 2>&1");
  const auto p = out.find("average:");
  return p == std::string::npos ? 0.0 : std::atof(out.c_str() + p + 8);
}

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> clips;
  for (int i = 1; i < argc; ++i) clips.push_back(argv[i]);
  if (clips.empty()) {
    const std::string dir = std::string(VY_SHARED_DIR) + "/media";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) clips.push_back(e.path().string());
  }
  const std::string tmp = vy::makeTempFolder("bench-convert-");
  std::printf("%-26s %-9s %8s %8s %6s %8s %8s %7s %7s\n", "clip", "size", "ours s", "ffmpeg s",
              "ratio", "ours B", "ffmpeg B", "ours dB", "ff dB");
  struct Mode {
    kobalt::HeadlessOptions::Use use;
    char size;
    int w, h;
    const char* name;
  } modes[] = {{kobalt::HeadlessOptions::kDownload, 'L', 176, 144, "176x144"},
               {kobalt::HeadlessOptions::kMail, 'S', 96, 80, "96x80"}};
  double sumOurs = 0, sumPeer = 0;
  for (const auto& clip : clips) {
    // Sources the converter does not take (WebM) go through an AVI first;
    // both encoders then read that file.
    std::string input = clip;
    const std::string ext = fs::path(clip).extension().string();
    if (ext == ".webm" || ext == ".mkv") {
      input = tmp + "/" + fs::path(clip).stem().string() + ".avi";
      sh("ffmpeg -v error -y -t 31 -i " + q(clip) + " -c:v mjpeg -q:v 2 -c:a pcm_s16le " + q(input));
    }
    for (const auto& m : modes) {
      kobalt::HeadlessOptions o;
      o.use = m.use;
      o.size = m.size;
      o.quality = 1;
      o.noSound = true;
      o.input = input;
      o.output = tmp + "/ours.qvz";
      fs::remove(o.output);
      const double t0 = now();
      const kobalt::HeadlessResult r = kobalt::runHeadless(o);
      const double ours = now() - t0;
      if (!r.ok) {
        std::printf("%-26s %-9s failed: %s\n", fs::path(clip).filename().c_str(), m.name,
                    r.message.c_str());
        continue;
      }
      const double len = seconds(r.output);
      const auto oursBytes = fs::file_size(r.output);
      const long rate = len > 0 ? static_cast<long>(oursBytes * 8 / len) : 32000;
      // Two passes, so ffmpeg lands near the same size.
      char cmd[2048];
      const std::string log = tmp + "/pass";
      auto pass = [&](int n, const std::string& out) {
        std::snprintf(cmd, sizeof cmd,
                      "ffmpeg -v error -y -t %.3f -i %s -an -vf "
                      "\"scale=%d:%d:force_original_aspect_ratio=decrease:flags=area,pad=%d:%d:(ow-iw)/2:(oh-ih)/2\" "
                      "-c:v mpeg4 -b:v %ld -pass %d -passlogfile %s -f 3g2 %s",
                      len, q(input).c_str(), m.w, m.h, m.w, m.h, rate, n, q(log).c_str(), out.c_str());
        sh(cmd);
      };
      const double t1 = now();
      pass(1, "/dev/null");
      pass(2, q(tmp + "/peer.3g2"));
      std::error_code sz;
      if (fs::file_size(tmp + "/peer.3g2", sz) == 0 || sz) {
        // Too few bits for two passes: one pass at the same rate.
        std::snprintf(cmd, sizeof cmd,
                      "ffmpeg -v error -y -t %.3f -i %s -an -vf "
                      "\"scale=%d:%d:force_original_aspect_ratio=decrease:flags=area,pad=%d:%d:(ow-iw)/2:(oh-ih)/2\" "
                      "-c:v mpeg4 -b:v %ld -f 3g2 %s",
                      len, q(input).c_str(), m.w, m.h, m.w, m.h, rate, q(tmp + "/peer.3g2").c_str());
        sh(cmd);
      }
      const double peer = now() - t1;
      std::error_code ec;
      const auto peerBytes = fs::file_size(tmp + "/peer.3g2", ec);
      const double po = psnr(r.output, input, m.w, m.h, len);
      const double pp = psnr(tmp + "/peer.3g2", input, m.w, m.h, len);
      sumOurs += ours;
      sumPeer += peer;
      std::printf("%-26s %-9s %8.2f %8.2f %6.2f %8ju %8ju %7.2f %7.2f\n",
                  fs::path(clip).filename().c_str(), m.name, ours, peer, peer > 0 ? ours / peer : 0.0,
                  static_cast<std::uintmax_t>(oursBytes), static_cast<std::uintmax_t>(peerBytes), po, pp);
    }
  }
  if (sumPeer > 0) std::printf("total: ours %.2f s, ffmpeg %.2f s, ratio %.2f\n", sumOurs, sumPeer, sumOurs / sumPeer);
  vy::removeTree(tmp);
  return 0;
}

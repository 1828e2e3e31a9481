// bench-convert-vs-ffmpeg: the converter against ffmpeg, two ways.
//
// Speed (the default): whole processes, each timed by its wall time and its
// CPU time (user + system of the process and its threads, from wait4): our
// `kobalt-convert` making a download movie at 176x144 with sound, against
// ffmpeg doing the nearest same job (the same length, picture size with the
// aspect kept, picture rate and video bit rate as our movie, MPEG-4 video,
// 8 kHz mono Speex sound) once with one thread everywhere (`-threads 1`
// for the decoder and the encoder, `-filter_threads 1`) and once with its
// automatic threads.  Sources: a 480x270 and a 1920x1080 movie (H.264 and
// AAC) made from lavfi at bench time, and the real clip of the shared
// media.  Ratios are ffmpeg's time / ours (> 1: we are faster), best of
// --runs interleaved runs of each side.
//
//   bench-convert-vs-ffmpeg [--runs N] [--seconds S] [--converter PATH] [--keep DIR] [CLIP...]
//     --seconds: length of the lavfi sources (default 20); --converter:
//     another kobalt-convert (an older build, for a before/after table);
//     CLIP: other sources instead of the real clip.
//
// Quality (--quality): the codecs alone, described below.
//
// --quality: the real clips converted, video only, by us and by
// ffmpeg's MPEG-4 encoder into a 3GP2 file of the same picture size, picture
// rate and video size, in one run, for the download use at 176x144 and
// 128x96 and the mail use at 96x80.
//
// Both encoders get the same pixels: each clip is first fitted once to the
// picture size the way our scaler fits it (area averaging, aspect kept, black
// bands with the odd band row at the top) into a lossless RGB AVI (FFV1) of
// exactly that size at 29.97 pictures/s, cut at the use's length limit.  Our
// converter copies a picture of its own size unscaled, so both code that AVI,
// and the reference for both is that AVI decoded.
//
// ffmpeg is given our measured video bit rate, our mean picture rate (fps
// filter) and our mean distance between I pictures; when its video lands more
// than 2% away from ours its rate is corrected and it runs again (a few
// tries).  Times: our conversion and ffmpeg's final command are each run
// --runs times, interleaved, and the best of each is shown (the size tries
// before are not timed).
//
// PSNR (luma, of the mean squared error), the same way for both outputs:
//   coded  every coded picture against the reference picture on screen at
//          its time, also split into I and P pictures;
//   shown  every reference picture at 29.97/s against the output picture on
//          screen at that time (what a viewer sees, motion included).
// "shift" is the picture offset that would fit the coded pictures best (0:
// the times are right); it is a diagnostic, the PSNRs use the times as coded.
//
//   bench-convert-vs-ffmpeg --quality [--runs N] [--ffmpeg-threads N] [--keep DIR] [CLIP...]
//     default clips: the shared clips; --runs: timed runs of each side
//     (default 3); --ffmpeg-threads: ffmpeg's encoder
//     threads (default 1: one coding thread, like ours; 0 is ffmpeg's auto,
//     which cuts the picture into slices); --keep: leave the work files there.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kobalt/headless.h"
#include "platform/tempfile.h"

namespace fs = std::filesystem;

namespace {

constexpr double kRate = 30000.0 / 1001.0;  // reference pictures per second
constexpr int kTries = 5;                   // ffmpeg runs to land on our size
constexpr double kSizeTolerance = 0.02;

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[1 << 16];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

std::string q(const std::string& s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

std::string fmt(const char* f, auto... args) {
  char buf[2048];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Where our scaler puts a sw x sh picture inside w x h: aspect kept, centred,
// the odd band row at the top (it scales bottom-up rows).
struct Fit {
  int cols, rows, left, top;
};
Fit fitInto(int sw, int sh, int w, int h) {
  const double s = double(sw) / sh, d = double(w) / h;
  Fit f{w, h, 0, 0};
  if (s > d) {
    f.rows = std::min(h, std::max(1, int(w / s + 0.5)));
    f.top = h - f.rows - (h - f.rows) / 2;
  } else if (s < d) {
    f.cols = std::min(w, std::max(1, int(s * h + 0.5)));
    f.left = (w - f.cols) / 2;
  }
  return f;
}

// The coded pictures of a movie: time, payload bytes, I or P.
struct Picture {
  double time;
  long bytes;
  bool intra;
};
std::vector<Picture> packets(const std::string& movie) {
  std::vector<Picture> out;
  const std::string csv =
      sh("ffprobe -v error -select_streams v:0 -show_entries "
         "packet=pts_time,size,flags -of csv=p=0 " +
         q(movie));
  size_t at = 0;
  while (at < csv.size()) {
    size_t end = csv.find('\n', at);
    if (end == std::string::npos) end = csv.size();
    const std::string line = csv.substr(at, end - at);
    at = end + 1;
    const size_t c1 = line.find(','), c2 = line.find(',', c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos) continue;
    out.push_back({std::atof(line.c_str()), std::atol(line.c_str() + c1 + 1), line.find('K', c2) != std::string::npos});
  }
  return out;
}

long payload(const std::vector<Picture>& p) {
  long n = 0;
  for (const auto& x : p) n += x.bytes;
  return n;
}

// The luma planes of every picture ffmpeg decodes from `path`, in stream order.
std::vector<std::vector<uint8_t>> decodeLuma(const std::string& path, int w, int h) {
  const std::string raw =
      sh("ffmpeg -v error -i " + q(path) + " -map 0:v -fps_mode passthrough -pix_fmt yuv420p -f rawvideo -");
  const size_t frame = size_t(w) * h * 3 / 2, luma = size_t(w) * h;
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i + frame <= raw.size(); i += frame)
    out.emplace_back(raw.begin() + long(i), raw.begin() + long(i + luma));
  return out;
}

double sse(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const int d = int(a[i]) - int(b[i]);
    s += d * d;
  }
  return s;
}

double psnrOf(double sum, double samples) {
  if (samples <= 0) return 0;
  const double mse = sum / samples;
  return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct Quality {
  double coded = 0, intra = 0, inter = 0, shown = 0;
  int intraCount = 0, shift = 0;
};

Quality measure(const std::vector<Picture>& pics, const std::vector<std::vector<uint8_t>>& got,
                const std::vector<std::vector<uint8_t>>& ref) {
  Quality r;
  const size_t n = std::min(pics.size(), got.size());
  if (n == 0 || ref.empty()) return r;
  const double plane = double(ref[0].size());
  const int last = int(ref.size()) - 1;
  // The reference picture at a time is the one on screen then: the last one
  // due by that time (the margin absorbs the rounding of the stored times).
  auto index = [&](size_t i, int shift) {
    return std::clamp(int(std::floor(pics[i].time * kRate + 0.01)) + shift, 0, last);
  };
  double all = 0, intra = 0, inter = 0;
  int intraCount = 0;
  for (size_t i = 0; i < n; ++i) {
    const double e = sse(got[i], ref[size_t(index(i, 0))]);
    all += e;
    (pics[i].intra ? intra : inter) += e;
    intraCount += pics[i].intra;
  }
  r.coded = psnrOf(all, double(n) * plane);
  r.intra = psnrOf(intra, intraCount * plane);
  r.inter = psnrOf(inter, double(n - size_t(intraCount)) * plane);
  r.intraCount = intraCount;
  double best = all;
  for (int s = -3; s <= 3; ++s) {
    if (s == 0) continue;
    double e = 0;
    for (size_t i = 0; i < n; ++i) e += sse(got[i], ref[size_t(index(i, s))]);
    if (e < best) best = e, r.shift = s;
  }
  // As shown: the picture on screen at reference time j is the last one due
  // by then (the first one before any is due).
  double held = 0;
  size_t k = 0;
  for (int j = 0; j <= last; ++j) {
    while (k + 1 < n && index(k + 1, 0) <= j) ++k;
    held += sse(got[k], ref[size_t(j)]);
  }
  r.shown = psnrOf(held, double(ref.size()) * plane);
  return r;
}

struct Mode {
  kobalt::HeadlessOptions::Use use;
  char size;
  int w, h;
  int limitSeconds;
  const char* name;
};

struct Row {
  std::string clip, mode;
  double ours = 0, peer = 0;
  long oursBytes = 0, peerBytes = 0, oursFile = 0, peerFile = 0;
  size_t oursPics = 0, peerPics = 0;
  long peerRate = 0;
  int tries = 0, gop = 0;
  Quality qo, qp;
};

}  // namespace

int qualityMain(int argc, char** argv) {
  std::vector<std::string> clips;
  int peerThreads = 1, runs = 3;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--ffmpeg-threads" && i + 1 < argc)
      peerThreads = std::atoi(argv[++i]);
    else if (a == "--keep" && i + 1 < argc)
      keep = argv[++i];
    else if (a != "--quality")
      clips.push_back(a);
  }
  if (clips.empty()) {
    const std::string dir = std::string(VY_SHARED_DIR) + "/media";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) clips.push_back(e.path().string());
    std::sort(clips.begin(), clips.end());
  }
  std::string tmp = keep;
  if (tmp.empty())
    tmp = vy::makeTempFolder("bench-convert-");
  else
    fs::create_directories(tmp);
  const Mode modes[] = {{kobalt::HeadlessOptions::kDownload, 'L', 176, 144, 30, "dl 176x144"},
                        {kobalt::HeadlessOptions::kDownload, 'M', 128, 96, 30, "dl 128x96"},
                        {kobalt::HeadlessOptions::kMail, 'S', 96, 80, 20, "mail 96x80"}};
  const std::string threads = peerThreads > 0 ? std::to_string(peerThreads) : "auto";
  std::printf(
      "video only, quality standard; ffmpeg mpeg4 -threads %s; times: best of %d "
      "interleaved runs of our conversion and of ffmpeg's final command\n",
      threads.c_str(), runs);
  std::vector<Row> rows;
  for (const auto& clip : clips) {
    const std::string dims =
        sh("ffprobe -v error -select_streams v:0 -show_entries "
           "stream=width,height -of csv=p=0 " +
           q(clip));
    int sw = 0, shh = 0;
    if (std::sscanf(dims.c_str(), "%d,%d", &sw, &shh) != 2 || sw <= 0 || shh <= 0) {
      std::printf("%s: no video\n", clip.c_str());
      continue;
    }
    const std::string stem = fs::path(clip).stem().string();
    for (const auto& m : modes) {
      Row row;
      row.clip = fs::path(clip).filename().string();
      row.mode = m.name;
      const std::string base = tmp + "/" + stem + "-" + m.size;
      // The fitted source: lossless, exactly the picture size, 29.97/s.
      const Fit f = fitInto(sw, shh, m.w, m.h);
      const std::string input = base + ".avi";
      sh(
          fmt("ffmpeg -v error -y -i %s -t %d -an -vf \"fps=30000/1001,format=rgb24,"
              "scale=%d:%d:flags=area,format=rgb24,pad=%d:%d:%d:%d:black,setsar=1\" "
              "-c:v ffv1 -pix_fmt bgr0 %s",
              q(clip).c_str(), m.limitSeconds, f.cols, f.rows, m.w, m.h, f.left, f.top, q(input).c_str()));
      const auto ref = decodeLuma(input, m.w, m.h);
      if (ref.empty()) {
        std::printf("%s %s: the fitted source could not be made\n", row.clip.c_str(), m.name);
        continue;
      }
      const double span = ref.size() / kRate;

      kobalt::HeadlessOptions o;
      o.use = m.use;
      o.size = m.size;
      o.quality = 1;
      o.noSound = true;
      o.input = input;
      o.output = base + ".qvz";
      fs::remove(o.output);
      const double t0 = now();
      const kobalt::HeadlessResult r = kobalt::runHeadless(o);
      row.ours = now() - t0;
      if (!r.ok) {
        std::printf("%s %s: our conversion failed: %s\n", row.clip.c_str(), m.name, r.message.c_str());
        continue;
      }
      const auto ours = packets(r.output);
      row.oursBytes = payload(ours);
      row.oursFile = long(fs::file_size(r.output));
      row.oursPics = ours.size();
      const auto oursDecoded = decodeLuma(r.output, m.w, m.h);
      if (oursDecoded.size() != ours.size())
        std::printf("%s %s: our movie has %zu pictures, ffmpeg decodes %zu\n", row.clip.c_str(), m.name, ours.size(),
                    oursDecoded.size());
      row.qo = measure(ours, oursDecoded, ref);
      if (ours.empty()) {
        std::printf("%s %s: our movie has no pictures\n", row.clip.c_str(), m.name);
        continue;
      }

      // ffmpeg at our rate, picture rate and I-picture distance.
      const double pps = ours.size() / span;
      row.gop = row.qo.intraCount > 0 ? std::max(1, int(std::lround(double(ours.size()) / row.qo.intraCount)))
                                      : int(ours.size()) + 1;
      double rate = row.oursBytes * 8.0 / span;
      const std::string peer = base + ".3g2";
      std::string peerCmd;
      std::vector<Picture> theirs;
      for (row.tries = 1; row.tries <= kTries; ++row.tries) {
        row.peerRate = std::lround(rate);
        // round=up: each output picture is the last source picture due by
        // its time (the default takes one up to half an interval later).
        peerCmd =
            fmt("ffmpeg -v error -y -i %s -an -vf fps=%.6f:round=up -c:v mpeg4 -b:v %ld "
                "-g %d -threads %s -f 3g2 %s",
                q(input).c_str(), pps, row.peerRate, row.gop, threads.c_str(), q(peer).c_str());
        fs::remove(peer);
        const double t1 = now();
        sh(peerCmd);
        row.peer = now() - t1;
        theirs = packets(peer);
        const long before = row.peerBytes;
        row.peerBytes = payload(theirs);
        if (row.peerBytes <= 0) break;
        const double off = double(row.peerBytes) / row.oursBytes;
        if (std::fabs(off - 1) <= kSizeTolerance || row.tries == kTries) break;
        // At its coarsest quantiser ffmpeg cannot go smaller: stop trying.
        if (off > 1 && before > 0 && std::labs(row.peerBytes - before) * 100 < before) break;
        rate /= off;
      }
      if (row.peerBytes <= 0) {
        std::printf("%s %s: ffmpeg made nothing\n", row.clip.c_str(), m.name);
        continue;
      }
      row.tries = std::min(row.tries, kTries);
      // More timed runs of both, interleaved, so a busy moment hits both.
      for (int run = 1; run < runs; ++run) {
        fs::remove(r.output);
        double t = now();
        const bool again = kobalt::runHeadless(o).ok;
        t = now() - t;
        if (again) row.ours = std::min(row.ours, t);
        t = now();
        sh(peerCmd);
        row.peer = std::min(row.peer, now() - t);
      }
      std::error_code ec;
      row.peerFile = long(fs::file_size(peer, ec));
      row.peerPics = theirs.size();
      const auto theirsDecoded = decodeLuma(peer, m.w, m.h);
      if (theirsDecoded.size() != theirs.size())
        std::printf("%s %s: ffmpeg's movie has %zu pictures, it decodes %zu\n", row.clip.c_str(), m.name, theirs.size(),
                    theirsDecoded.size());
      row.qp = measure(theirs, theirsDecoded, ref);
      rows.push_back(row);
      std::fprintf(stderr, "%s %s done\n", row.clip.c_str(), m.name);
    }
  }

  std::printf("\nvideo bytes; * ffmpeg's size more than %.0f%% from ours; PSNR luma dB\n", kSizeTolerance * 100);
  std::printf("%-24s %-10s %7s %7s %6s %8s %9s %5s %5s %6s %6s %6s %6s\n", "clip", "size", "ours s", "ff s", "ratio",
              "ours B", "ff B", "ours", "ff", "ours", "ff", "ours", "ff");
  std::printf("%-24s %-10s %7s %7s %6s %8s %9s %5s %5s %6s %6s %6s %6s\n", "", "", "", "", "us/ff", "", "", "pics",
              "pics", "coded", "coded", "shown", "shown");
  double sumOurs = 0, sumPeer = 0;
  for (const auto& r : rows) {
    sumOurs += r.ours;
    sumPeer += r.peer;
    const bool off = std::fabs(double(r.peerBytes) / r.oursBytes - 1) > kSizeTolerance;
    std::printf("%-24s %-10s %7.2f %7.2f %6.2f %8ld %8ld%c %5zu %5zu %6.2f %6.2f %6.2f %6.2f\n", r.clip.c_str(),
                r.mode.c_str(), r.ours, r.peer, r.peer > 0 ? r.ours / r.peer : 0.0, r.oursBytes, r.peerBytes,
                off ? '*' : ' ', r.oursPics, r.peerPics, r.qo.coded, r.qp.coded, r.qo.shown, r.qp.shown);
  }
  if (sumPeer > 0) std::printf("total: ours %.2f s, ffmpeg %.2f s, ratio %.2f\n", sumOurs, sumPeer, sumOurs / sumPeer);

  std::printf(
      "\ndetail: file bytes, count of I pictures, ffmpeg's -g, coded PSNR of I and of P "
      "pictures, shift, ffmpeg's -b:v and size tries\n");
  std::printf("%-24s %-10s %8s %8s %5s %5s %5s %6s %6s %6s %6s %5s %5s %8s %5s\n", "clip", "size", "ours B", "ff B",
              "#I", "#I", "-g", "I dB", "P dB", "I dB", "P dB", "shift", "shift", "-b:v", "tries");
  std::printf("%-24s %-10s %8s %8s %5s %5s %5s %6s %6s %6s %6s %5s %5s %8s %5s\n", "", "", "file", "file", "ours", "ff",
              "ff", "ours", "ours", "ff", "ff", "ours", "ff", "ff", "ff");
  for (const auto& r : rows)
    std::printf("%-24s %-10s %8ld %8ld %5d %5d %5d %6.2f %6.2f %6.2f %6.2f %5d %5d %8ld %5d\n", r.clip.c_str(),
                r.mode.c_str(), r.oursFile, r.peerFile, r.qo.intraCount, r.qp.intraCount, r.gop, r.qo.intra, r.qo.inter,
                r.qp.intra, r.qp.inter, r.qo.shift, r.qp.shift, r.peerRate, r.tries);
  if (keep.empty()) vy::removeTree(tmp);
  return 0;
}

namespace {

// ---- speed: whole processes ----------------------------------------------

struct Usage {
  double wall = 0, cpu = 0;
  bool ok = false;
};

// Runs `args` as a child process with its output thrown away; its wall time
// and the CPU time of it and everything it waited for.
Usage timed(const std::vector<std::string>& args) {
  Usage u;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const double t0 = now();
  const pid_t pid = fork();
  if (pid < 0) return u;
  if (pid == 0) {
    FILE* null = std::fopen("/dev/null", "w");
    if (null) {
      dup2(fileno(null), 1);
      dup2(fileno(null), 2);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) return u;
  u.wall = now() - t0;
  u.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  u.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return u;
}

void keepBest(Usage& best, const Usage& u) {
  if (!u.ok) return;
  if (!best.ok || u.wall < best.wall) best.wall = u.wall;
  if (!best.ok || u.cpu < best.cpu) best.cpu = u.cpu;
  best.ok = true;
}

std::string ownFolder() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return fs::path(std::string(buf, size_t(n))).parent_path().string();
}

struct SpeedRow {
  std::string source;
  Usage ours, one, autoThreads;
  size_t pictures = 0;
  long rate = 0;
};

int speedMain(int argc, char** argv) {
  int runs = 3, seconds = 20;
  std::string converter = ownFolder() + "/kobalt-convert";
  std::string keep;
  std::vector<std::string> clips;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--seconds" && i + 1 < argc)
      seconds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--converter" && i + 1 < argc)
      converter = argv[++i];
    else if (a == "--keep" && i + 1 < argc)
      keep = argv[++i];
    else
      clips.push_back(a);
  }
  std::string tmp = keep;
  if (tmp.empty())
    tmp = vy::makeTempFolder("bench-convert-");
  else
    fs::create_directories(tmp);
  tmp = fs::absolute(tmp).string();

  // The sources: lavfi pictures and a tone, H.264 and AAC.
  std::vector<std::string> sources;
  for (const char* size : {"480x270", "1920x1080"}) {
    const std::string path = tmp + "/testsrc2-" + size + ".mp4";
    if (!fs::exists(path))
      sh(
          fmt("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=%s:rate=30 -f lavfi -i "
              "sine=frequency=440:sample_rate=44100 -t %d -c:v libx264 -preset ultrafast "
              "-pix_fmt yuv420p -threads 1 -c:a aac -ac 2 %s",
              size, seconds, q(path).c_str()));
    if (fs::exists(path)) sources.push_back(path);
  }
  if (clips.empty()) {
    const std::string clip = std::string(VY_SHARED_DIR) + "/media/echo-hereweare.webm";
    if (fs::exists(clip)) sources.push_back(clip);
  } else {
    sources.insert(sources.end(), clips.begin(), clips.end());
  }

  std::printf(
      "download movie 176x144 with sound; ours: kobalt-convert; ffmpeg: mpeg4 + speex "
      "8 kHz at our picture rate and video rate; best of %d interleaved runs\n",
      runs);
  std::vector<SpeedRow> rows;
  for (const auto& source : sources) {
    SpeedRow row;
    row.source = fs::path(source).filename().string();
    const std::string ours = tmp + "/ours.qvz", theirs = tmp + "/theirs.mkv";
    const std::vector<std::string> ourCmd{converter,   "--use", "download", "--size", "L",
                                          "--quality", "1",     source,     ours};
    fs::remove(ours);
    keepBest(row.ours, timed(ourCmd));
    if (!row.ours.ok) {
      std::printf("%s: our conversion failed\n", row.source.c_str());
      continue;
    }
    // What ffmpeg is asked for: our length, picture rate and video rate.
    const auto pics = packets(ours);
    const double length = pics.empty() ? 0 : pics.back().time + 1 / kRate;
    row.pictures = pics.size();
    row.rate = length > 0 ? std::lround(payload(pics) * 8.0 / length) : 64000;
    const double pps = length > 0 ? double(pics.size()) / length : 10;
    auto peer = [&](bool single) {
      std::vector<std::string> c{"ffmpeg", "-nostdin", "-v", "error", "-y"};
      if (single) c.insert(c.end(), {"-threads", "1", "-filter_threads", "1"});
      c.insert(c.end(), {"-i", source, "-t", fmt("%.3f", length), "-vf",
                         fmt("fps=%.6f,scale=176:144:force_original_aspect_ratio=decrease:"
                             "flags=area,pad=176:144:-1:-1",
                             pps),
                         "-c:v", "mpeg4", "-b:v", std::to_string(row.rate)});
      if (single) c.insert(c.end(), {"-threads", "1"});
      c.insert(c.end(), {"-c:a", "libspeex", "-ar", "8000", "-ac", "1", "-f", "matroska", theirs});
      return c;
    };
    for (int run = 0; run < runs; ++run) {
      if (run > 0) {
        fs::remove(ours);
        keepBest(row.ours, timed(ourCmd));
      }
      keepBest(row.one, timed(peer(true)));
      keepBest(row.autoThreads, timed(peer(false)));
    }
    rows.push_back(row);
    std::fprintf(stderr, "%s done\n", row.source.c_str());
  }

  std::printf("\n%-26s %5s %7s | %7s %7s | %7s %7s %6s %6s | %7s %7s %6s %6s\n", "source", "pics", "kbit/s", "ours s",
              "CPU s", "ff1 s", "CPU s", "wall", "CPU", "ffauto", "CPU s", "wall", "CPU");
  std::printf("%-26s %5s %7s | %7s %7s | %7s %7s %6s %6s | %7s %7s %6s %6s\n", "", "", "", "wall", "", "wall", "",
              "ratio", "ratio", "wall", "", "ratio", "ratio");
  auto ratio = [](double peer, double ours) { return ours > 0 ? peer / ours : 0.0; };
  for (const auto& r : rows)
    std::printf(
        "%-26s %5zu %7.1f | %7.2f %7.2f | %7.2f %7.2f %6.2f %6.2f | %7.2f %7.2f %6.2f "
        "%6.2f\n",
        r.source.c_str(), r.pictures, r.rate / 1000.0, r.ours.wall, r.ours.cpu, r.one.wall, r.one.cpu,
        ratio(r.one.wall, r.ours.wall), ratio(r.one.cpu, r.ours.cpu), r.autoThreads.wall, r.autoThreads.cpu,
        ratio(r.autoThreads.wall, r.ours.wall), ratio(r.autoThreads.cpu, r.ours.cpu));
  std::printf(
      "ratios: ffmpeg's time / ours (> 1: we are faster); ff1: -threads 1, ffauto: "
      "ffmpeg's automatic threads\n");
  if (keep.empty()) vy::removeTree(tmp);
  return rows.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--quality") return qualityMain(argc, argv);
  return speedMain(argc, argv);
}

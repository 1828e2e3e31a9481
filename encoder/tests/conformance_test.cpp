// Streams checked against ffmpeg's decoder and ffprobe's parser.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "vidraft/encode_driver.h"
#include "vytest/media.h"
#include "vytest/temp_folder.h"

using namespace vidraft_tool;

namespace {

std::string tempDir() { return vytest::ProgramTempFolder("vidraft_conf"); }

int run(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
  const int rc = pclose(p);
  if (out) *out = s;
  return rc;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<uint8_t>& v) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
}

// A synthetic clip of `frames` I420 pictures, made with ffmpeg's sources.
std::vector<uint8_t> makeClip(const std::string& kind, int w, int h, int frames) {
  const std::string path = tempDir() + "/" + kind + std::to_string(w) + "_" + std::to_string(frames) + ".yuv";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    std::string src;
    if (kind == "static")
      src = "-f lavfi -i testsrc2=size=" + size + ":rate=30000/1001 -vf 'select=eq(n\\,0),loop=loop=-1:size=1'";
    else if (kind == "pan")  // two samples right per picture
      src = "-f lavfi -i testsrc2=size=" + std::to_string(w + 2 * frames) + "x" + std::to_string(h) +
            ":rate=30000/1001 -vf 'select=eq(n\\,0),loop=loop=-1:size=1,crop=" + std::to_string(w) + ":" +
            std::to_string(h) + ":2*n:0'";
    else if (kind == "cut")
      src = "-f lavfi -i testsrc2=size=" + size + ":rate=30000/1001 -f lavfi -i mandelbrot=size=" + size +
            ":rate=30000/1001 -filter_complex '[0:v]trim=end_frame=" + std::to_string(frames / 2) +
            "[a];[1:v]trim=end_frame=" + std::to_string(frames / 2) + "[b];[a][b]concat=n=2:v=1'";
    else
      src = "-f lavfi -i testsrc2=size=" + size + ":rate=30000/1001,noise=alls=60:allf=t";
    const std::string cmd =
        "ffmpeg -v error -y " + src + " -frames:v " + std::to_string(frames) + " -pix_fmt yuv420p -f rawvideo " + path;
    EXPECT_EQ(run(cmd), 0) << cmd;
  }
  return readFile(path);
}

FrameSource sourceOf(const std::vector<uint8_t>& clip, int w, int h) {
  const size_t fs = static_cast<size_t>(w) * h * 3 / 2;
  return [&clip, fs](int i, uint8_t* dst) {
    if ((static_cast<size_t>(i) + 1) * fs > clip.size()) return false;
    if (!dst) return true;
    std::copy(clip.begin() + static_cast<std::ptrdiff_t>(i * fs),
              clip.begin() + static_cast<std::ptrdiff_t>((i + 1) * fs), dst);
    return true;
  };
}

double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return s == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / s);
}

std::string paramFile() { return std::string(VY_SOURCE_DIR) + "/data/vy_enc.dat"; }

// Decodes with ffmpeg and checks every property against our records and
// reconstruction.
void checkAgainstFfmpeg(const EncodeResult& r, int w, int h, const std::string& tag) {
  ASSERT_FALSE(r.records.empty());
  const std::string m4v = tempDir() + "/" + tag + ".m4v", dec = tempDir() + "/" + tag + ".yuv";
  writeFile(m4v, r.stream);
  std::string out;
  const int rc = run(
      "ffmpeg -v error -err_detect explode -y -i " + m4v + " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + dec,
      &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "");
  const auto d = readFile(dec);
  const size_t fs = static_cast<size_t>(w) * h * 3 / 2;
  ASSERT_EQ(d.size() / fs, r.records.size());
  double worst = 99;
  for (size_t i = 0; i < r.records.size(); ++i) worst = std::min(worst, psnr(d.data() + i * fs, r.recon[i].data(), fs));
  EXPECT_GE(worst, 45.0);
  // ffprobe's packets: one per picture, same sizes and kinds.
  run("ffprobe -v error -show_entries packet=size,flags -of csv=p=0 " + m4v, &out);
  std::istringstream in(out);
  std::string line;
  size_t i = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    ASSERT_LT(i, r.records.size()) << line;
    const int size = std::atoi(line.c_str());
    const bool key = line.find('K') != std::string::npos;
    EXPECT_EQ(size, r.records[i].bytes) << "packet " << i;
    EXPECT_EQ(key, r.records[i].vopType == 0) << "packet " << i;
    ++i;
  }
  EXPECT_EQ(i, r.records.size());
}

}  // namespace

TEST(Conformance, HeadersAsFfprobeSeesThem) {
  const struct { int w, h; } sizes[] = {{96, 80}, {128, 96}, {176, 144}};
  for (const auto& s : sizes) {
    const auto clip = makeClip("static", s.w, s.h, 4);
    EncodeOptions o;
    o.width = s.w;
    o.height = s.h;
    o.paramPath = paramFile();
    const EncodeResult r = encodeFrames(o, sourceOf(clip, s.w, s.h));
    ASSERT_FALSE(r.stream.empty());
    EXPECT_EQ(r.paramError, 0);
    // The thread's last act is the end of the stream.
    EXPECT_EQ(r.tail, (std::vector<uint8_t>{0, 0, 1, 0xb1, 0, 0, 0, 0, 0, 0, 0, 0}));
    const std::string m4v = tempDir() + "/hdr.m4v";
    writeFile(m4v, r.stream);
    std::string out;
    run("ffprobe -v error -show_streams " + m4v, &out);
    EXPECT_NE(out.find("profile=Simple Profile"), std::string::npos) << out;
    EXPECT_NE(out.find("level=1"), std::string::npos) << out;
    EXPECT_NE(out.find("width=" + std::to_string(s.w)), std::string::npos);
    EXPECT_NE(out.find("height=" + std::to_string(s.h)), std::string::npos);
  }
}

// Synthetic clips at three sizes and three qualities.
TEST(Conformance, SyntheticClipsDecodeAndMatch) {
  const struct { int w, h, rate; } sizes[] = {{96, 80, 26000}, {128, 96, 26000}, {176, 144, 44000}};
  for (const char* kind : {"static", "pan", "cut", "noise"}) {
    for (const auto& s : sizes) {
      const auto clip = makeClip(kind, s.w, s.h, 60);
      for (int q = 0; q <= 2; ++q) {
        const std::string tag = std::string(kind) + std::to_string(s.w) + "q" + std::to_string(q);
        SCOPED_TRACE(tag);
        EncodeOptions o;
        o.width = s.w;
        o.height = s.h;
        o.bitRate = s.rate;
        o.quality = q;
        o.paramPath = paramFile();
        const EncodeResult r = encodeFrames(o, sourceOf(clip, s.w, s.h));
        EXPECT_EQ(r.records.front().vopType, 0);
        EXPECT_EQ(r.records.front().time, 0);
        checkAgainstFfmpeg(r, s.w, s.h, tag);
      }
    }
  }
}

TEST(Conformance, SameInputSameBytes) {
  const auto clip = makeClip("pan", 128, 96, 60);
  EncodeOptions o;
  o.paramPath = paramFile();
  o.keepRecon = false;
  const EncodeResult a = encodeFrames(o, sourceOf(clip, 128, 96));
  const EncodeResult b = encodeFrames(o, sourceOf(clip, 128, 96));
  EXPECT_EQ(a.stream, b.stream);
  EXPECT_GT(a.records.size(), 5u);
}

// Noise at QP 1 drives levels and runs past LMAX and RMAX into every escape
// form; AC prediction on; all intra and mixed.
TEST(Conformance, EscapesAndAcPrediction) {
  const auto noise = makeClip("noise", 176, 144, 12);
  const auto pan = makeClip("pan", 176, 144, 60);
  struct Case {
    const char* tag;
    const std::vector<uint8_t>* clip;
    int qpI, qpP, acPred, allIntra;
  };
  const Case cases[] = {
      {"qp1noise", &noise, 1, 1, 0, 0}, {"qp1noiseac", &noise, 1, 1, 1, 0},  {"qp4panac", &pan, 4, 4, 1, 1},
      {"rcpanac", &pan, -1, -1, 1, 0},  {"qp31noise", &noise, 31, 31, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EncodeOptions o;
    o.width = 176;
    o.height = 144;
    o.bitRate = 44000;
    o.paramPath = paramFile();
    o.fixQpI = c.qpI;
    o.fixQpP = c.qpP;
    o.acPred = c.acPred;
    o.allIntra = c.allIntra;
    const EncodeResult r = encodeFrames(o, sourceOf(*c.clip, 176, 144));
    EXPECT_EQ(r.dropped, 0);
    checkAgainstFfmpeg(r, 176, 144, c.tag);
  }
}

// The real clips converted for each use fit its budget with its sound and
// some room for the container.
TEST(Conformance, RealClipsFitTheirUses) {
  const std::string media = vytest::MediaDir();
  const char* clips[] = {"foreman_cif_h264.mp4", "echo-hereweare.webm"};
  struct Use {
    const char* name;
    int seconds, videoRate, videoRate96, audioRate, budget;
  };
  const Use uses[] = {{"mail", 20, 26000, 26000, 6800, 100000},
                      {"streaming", 30, 26000, 26000, 6800, 140000},
                      {"download", 30, 44000, 32000, 14000, 240000}};
  const struct { int w, h; } sizes[] = {{96, 80}, {128, 96}, {176, 144}};
  int tried = 0;
  for (const char* name : clips) {
    const std::string src = media + "/" + name;
    if (access(src.c_str(), R_OK) != 0) continue;
    for (const auto& s : sizes) {
      const std::string yuv = tempDir() + "/real_" + std::to_string(s.w) + "_" + name + ".yuv";
      ASSERT_EQ(run("ffmpeg -v error -y -stream_loop 20 -i " + src + " -t 30 -vf scale=" + std::to_string(s.w) + ":" +
                    std::to_string(s.h) + ",fps=30000/1001 -pix_fmt yuv420p -f rawvideo " + yuv),
                0);
      const auto clip = readFile(yuv);
      const size_t fs = static_cast<size_t>(s.w) * s.h * 3 / 2;
      for (const Use& u : uses) {
        if (std::string(u.name) == "mail" && s.w == 176) continue;  // mail offers no 176x144
        const size_t frames = std::min(clip.size() / fs, static_cast<size_t>(u.seconds * 30000 / 1001));
        const std::vector<uint8_t> cut(clip.begin(), clip.begin() + static_cast<std::ptrdiff_t>(frames * fs));
        for (int q = 0; q <= 2; ++q) {
          EncodeOptions o;
          o.width = s.w;
          o.height = s.h;
          o.bitRate = s.w <= 96 ? u.videoRate96 : u.videoRate;
          o.quality = q;
          o.paramPath = paramFile();
          o.keepRecon = false;
          const EncodeResult r = encodeFrames(o, sourceOf(cut, s.w, s.h));
          const long audio = static_cast<long>(u.audioRate) * u.seconds / 8;
          const long total = static_cast<long>(r.stream.size()) + audio + 6000;  // container allowance
          EXPECT_LE(total, u.budget) << name << " " << u.name << " " << s.w << " q" << q;
          ++tried;
        }
      }
    }
  }
  if (!tried) GTEST_SKIP() << vytest::MissingMedia(clips[0]);
}

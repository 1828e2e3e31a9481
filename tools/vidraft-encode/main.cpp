// vidraft-encode: raw I420 at 30000/1001 pictures a second through the
// encoder with the converter's handshake and settings.  The input's luma is
// taken as limited range (16..235, as ffmpeg writes yuv420p) unless
// --full-range says it spans 0..255.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "vidraft/encode_driver.h"
#include "vidraft/input_range.h"

using namespace vidraft_tool;

static int usage() {
  std::fprintf(stderr,
               "usage: vidraft-encode --size WxH --rate BPS --quality 0|1|2 [--interval N] [--param FILE]\n"
               "                      [--acpred] [--qp I,P] [--full-range] IN.yuv OUT.m4v [--recon R.yuv]\n"
               "                      [--records R.csv]\n");
  return 2;
}

static std::string programFolder() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = 0;
  std::string s(buf);
  return s.substr(0, s.rfind('/') + 1);
}

int main(int argc, char** argv) {
  EncodeOptions opt;
  std::string in, out, recon, records;
  bool paramGiven = false;
  bool fullRange = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--size") {
      const char* v = value();
      if (!v || std::sscanf(v, "%dx%d", &opt.width, &opt.height) != 2) return usage();
    } else if (a == "--rate") {
      const char* v = value();
      if (!v) return usage();
      opt.bitRate = std::atoi(v);
    } else if (a == "--quality") {
      const char* v = value();
      if (!v) return usage();
      opt.quality = std::atoi(v);
    } else if (a == "--interval") {
      const char* v = value();
      if (!v) return usage();
      opt.interval = std::atoi(v);
    } else if (a == "--param") {
      const char* v = value();
      if (!v) return usage();
      opt.paramPath = v;
      paramGiven = true;
    } else if (a == "--full-range") {
      fullRange = true;
    } else if (a == "--acpred") {
      opt.acPred = 1;
    } else if (a == "--qp") {
      const char* v = value();
      if (!v || std::sscanf(v, "%d,%d", &opt.fixQpI, &opt.fixQpP) != 2) return usage();
    } else if (a == "--recon") {
      const char* v = value();
      if (!v) return usage();
      recon = v;
    } else if (a == "--records") {
      const char* v = value();
      if (!v) return usage();
      records = v;
    } else if (in.empty()) {
      in = a;
    } else if (out.empty()) {
      out = a;
    } else {
      return usage();
    }
  }
  if (in.empty() || out.empty() || opt.width <= 0 || opt.height <= 0 || opt.width % 16 || opt.height % 16 ||
      opt.bitRate <= 0 || opt.quality < 0 || opt.quality > 2)
    return usage();
  if (!paramGiven) opt.paramPath = programFolder() + "vy_enc.dat";
  opt.keepRecon = !recon.empty();
  FILE* fin = std::fopen(in.c_str(), "rb");
  if (!fin) {
    std::fprintf(stderr, "vidraft-encode: cannot open %s\n", in.c_str());
    return 1;
  }
  const size_t frameBytes = static_cast<size_t>(opt.width) * opt.height * 3 / 2;
  int lastRead = -1;
  std::vector<uint8_t> passed(frameBytes);
  EncodeResult r = encodeFrames(opt, [&](int index, uint8_t* dst) {
    // Pictures are asked for in order; skipped ones are read past, and only
    // the pictures the encoder codes are expanded.
    while (lastRead < index) {
      if (std::fread(dst && lastRead + 1 == index ? dst : passed.data(), 1, frameBytes, fin) != frameBytes)
        return false;
      ++lastRead;
    }
    if (dst && !fullRange) expandLimitedLuma(dst, static_cast<size_t>(opt.width) * opt.height);
    return true;
  });
  std::fclose(fin);
  if (r.paramError) std::fprintf(stderr, "vidraft-encode: parameter file error %d\n", r.paramError);
  FILE* fout = std::fopen(out.c_str(), "wb");
  if (!fout || std::fwrite(r.stream.data(), 1, r.stream.size(), fout) != r.stream.size()) {
    std::fprintf(stderr, "vidraft-encode: cannot write %s\n", out.c_str());
    return 1;
  }
  std::fclose(fout);
  if (!recon.empty()) {
    FILE* f = std::fopen(recon.c_str(), "wb");
    if (!f) return 1;
    for (auto& p : r.recon) std::fwrite(p.data(), 1, p.size(), f);
    std::fclose(f);
  }
  if (!records.empty()) {
    FILE* f = std::fopen(records.c_str(), "w");
    if (!f) return 1;
    std::fprintf(f, "picture,source,time,bytes,type\n");
    for (size_t i = 0; i < r.records.size(); ++i)
      std::fprintf(f, "%zu,%d,%d,%d,%c\n", i, r.records[i].sourceFrame, r.records[i].time, r.records[i].bytes,
                   r.records[i].vopType ? 'P' : 'I');
    std::fclose(f);
  }
  std::printf("%zu pictures, %zu bytes\n", r.records.size(), r.stream.size());
  return 0;
}

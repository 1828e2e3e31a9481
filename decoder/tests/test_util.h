// Helpers shared by the decoder tests: a bit writer for hand-built streams,
// ffmpeg-made fixtures in a temporary folder, PSNR, and a driver that runs
// a stream through TVDecThread picture by picture.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corvane/ring_buffer.h"
#include "vytest/temp_folder.h"
#include "platform/message.h"
#include "vidmelt/vdec_thread.h"

namespace vmtest {

class BitWriter {
public:
  void put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) bit((value >> i) & 1);
  }
  void bit(int b) {
    if (used_ == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= uint8_t(0x80 >> used_);
    used_ = (used_ + 1) & 7;
  }
  void startCode(uint8_t code) {
    align();
    for (uint8_t b : {0, 0, 1}) put(b, 8);
    put(code, 8);
  }
  // Stuffing to the byte boundary: a 0 then 1s.
  void stuff() {
    bit(0);
    while (used_) bit(1);
  }
  void align() {
    while (used_) bit(0);
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

private:
  std::vector<uint8_t> bytes_;
  int used_ = 0;
};

// Options of a hand-built video object layer.
struct VolSpec {
  bool layerId = false;
  int verid = 1;
  int aspect = 1;
  bool controlParams = false;
  bool vbv = false;
  int shape = 0;
  int resolution = 15;
  bool fixedRate = false;
  int width = 32, height = 32;
  int interlaced = 0, obmcDisable = 1, sprite = 0, not8Bit = 0, quantType = 0, quarterPel = 0;
  int complexityDisable = 1, resyncDisable = 1, dataPartitioned = 0, scalability = 0;
};

inline void writeVol(BitWriter& w, const VolSpec& s) {
  w.startCode(0x20);
  w.put(0, 1);  // random accessible
  w.put(1, 8);  // simple object
  w.put(s.layerId, 1);
  if (s.layerId) {
    w.put(s.verid, 4);
    w.put(1, 3);
  }
  w.put(s.aspect, 4);
  if (s.aspect == 0xF) {
    w.put(12, 8);
    w.put(11, 8);
  }
  w.put(s.controlParams, 1);
  if (s.controlParams) {
    w.put(1, 2);  // 4:2:0
    w.put(1, 1);  // low delay
    w.put(s.vbv, 1);
    if (s.vbv) {
      w.put(0x1234, 15);
      w.bit(1);
      w.put(0x0567, 15);
      w.bit(1);
      w.put(0x0100, 15);
      w.bit(1);
      w.put(3, 3);
      w.put(0x155, 11);
      w.bit(1);
      w.put(0x2AAA, 15);
      w.bit(1);
    }
  }
  w.put(s.shape, 2);
  w.bit(1);
  w.put(s.resolution, 16);
  w.bit(1);
  w.put(s.fixedRate, 1);
  int bits = 1;
  while ((1 << bits) < s.resolution) ++bits;
  if (s.fixedRate) w.put(1, bits);
  w.bit(1);
  w.put(s.width, 13);
  w.bit(1);
  w.put(s.height, 13);
  w.bit(1);
  w.put(s.interlaced, 1);
  w.put(s.obmcDisable, 1);
  w.put(s.sprite, s.verid == 1 ? 1 : 2);
  w.put(s.not8Bit, 1);
  w.put(s.quantType, 1);
  if (s.verid != 1) w.put(s.quarterPel, 1);
  w.put(s.complexityDisable, 1);
  w.put(s.resyncDisable, 1);
  w.put(s.dataPartitioned, 1);
  if (s.dataPartitioned) w.put(0, 1);
  if (s.verid != 1) {
    w.put(0, 1);  // newpred
    w.put(0, 1);  // reduced resolution
  }
  w.put(s.scalability, 1);
  w.stuff();
}

// A VOP header (time increment 4 bits for resolution 15) and, for an
// I-VOP of a 16x16-multiple picture, `mbs` flat grey macroblocks.
inline void writeVopHeader(BitWriter& w, int type, int inc, int quant, int fcode = 1, int seconds = 0,
                           int incBits = 4) {
  w.startCode(0xB6);
  w.put(type, 2);
  for (int i = 0; i < seconds; ++i) w.bit(1);
  w.bit(0);
  w.bit(1);
  w.put(inc, incBits);
  w.bit(1);
  w.bit(1);                    // coded
  if (type == 1) w.put(0, 1);  // rounding
  w.put(0, 3);                 // intra DC VLC threshold
  w.put(quant, 5);
  if (type == 1) w.put(fcode, 3);
}

// Intra macroblocks with no AC coefficients and every DC differential 0:
// MCBPC "1" (intra, no chroma), AC prediction 0, CBPY "0011" (none), and
// six DC sizes of 0.
inline void writeFlatIntraMbs(BitWriter& w, int count) {
  for (int i = 0; i < count; ++i) {
    w.put(1, 1);
    w.put(0, 1);
    w.put(0x3, 4);
    for (int b = 0; b < 4; ++b) w.put(0x3, 3);  // luma size 0: 011
    for (int b = 0; b < 2; ++b) w.put(0x3, 2);  // chroma size 0: 11
  }
}

inline std::string tempDir() { return vytest::ProgramTempFolder("vidmelt-test-"); }

inline int run(const std::string& cmd) { return std::system(cmd.c_str()); }

inline std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Encodes a lavfi source with ffmpeg's mpeg4 encoder into a raw elementary
// stream; returns its path or "" when ffmpeg failed.
inline std::string makeStream(const std::string& name, const std::string& source, const std::string& options,
                              const std::string& codec = "mpeg4", const std::string& format = "m4v") {
  std::string path = tempDir() + "/" + name + "." + format;
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i \"" + source + "\" -c:v " + codec + " -threads 1 " +
                    options + " -f " + format + " \"" + path + "\"";
  if (run(cmd) != 0) return "";
  return path;
}

// ffmpeg's own decode of a stream as packed I420 pictures.
inline std::vector<uint8_t> ffmpegDecode(const std::string& path) {
  std::string out = path + ".ref.yuv";
  std::string cmd =
      "ffmpeg -nostdin -v error -y -threads 1 -i \"" + path + "\" -f rawvideo -pix_fmt yuv420p \"" + out + "\"";
  if (run(cmd) != 0) return {};
  return readFile(out);
}

// Picture types as ffprobe reports them ("I", "P", ...).
inline std::string ffprobeTypes(const std::string& path) {
  std::string cmd = "ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 \"" + path + "\"";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string types;
  char line[64];
  while (fgets(line, sizeof line, p)) {
    for (char* c = line; *c; ++c)
      if (*c >= 'A' && *c <= 'Z') types += *c;
  }
  pclose(p);
  return types;
}

inline double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) {
    double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  if (se == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * double(n) / se);
}

struct ThreadPicture {
  int type = -1;
  std::vector<uint8_t> yuv;  // packed I420
};

struct ThreadDecode {
  int width = 0, height = 0;
  std::vector<ThreadPicture> pictures;
  bool ended = false;  // the end code was reached
};

// Runs a stream through TVDecThread picture by picture (no display), with an
// end code after the data.
inline ThreadDecode decodeWithThread(const std::vector<uint8_t>& stream, DWORD stallMs = 3000) {
  ThreadDecode out;
  std::vector<int> types;
  vy::MessageWindow win([&](UINT msg, WPARAM, LPARAM lp) -> LRESULT {
    if (msg == WM_VDEC_DECODED) types.push_back(int(lp));
    if (msg == WM_VDEC_ENDOFSTREAM) out.ended = true;
    return 0;
  });
  TVDecThread dec(&win, nullptr, 4, 0, 1);
  dec.SetNotify(1);
  dec.Resume();
  std::vector<uint8_t> data = stream;
  for (uint8_t b : {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xB1}) data.push_back(b);
  size_t fed = 0;
  DWORD idle = 0;
  while (!out.ended && idle < stallMs) {
    TRingBuffer* ring = dec.GetBitBuffer();
    size_t n = std::min<size_t>(size_t(ring->getFreeSize()), data.size() - fed);
    if (n) ring->put(reinterpret_cast<char*>(data.data() + fed), int(n));
    fed += n;
    if (dec.WaitForOneFrame(20) == WAIT_OBJECT_0) {
      TPSize* s = dec.GetPSize();
      out.width = s->width;
      out.height = s->height;
      ThreadPicture pic;
      const size_t luma = size_t(s->width) * s->height, chroma = size_t(s->width / 2) * (s->height / 2);
      pic.yuv.resize(luma + 2 * chroma);
      dec.GetFrame(pic.yuv.data(), pic.yuv.data() + luma, pic.yuv.data() + luma + chroma);
      out.pictures.push_back(std::move(pic));
      dec.SetDCFlag();
      idle = 0;
    } else {
      idle += 20;
    }
    win.pump();
  }
  dec.term();
  win.pump();
  for (size_t i = 0; i < out.pictures.size() && i < types.size(); ++i) out.pictures[i].type = types[i];
  return out;
}

}  // namespace vmtest

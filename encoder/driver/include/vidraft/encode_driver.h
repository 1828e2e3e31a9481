// Drives TFrameBuffer and TVEncThread over raw I420 pictures at 30000/1001
// pictures a second with the converter's settings and handshake.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vidraft_tool {

struct EncodeOptions {
  int width = 128, height = 96;
  int bitRate = 26000;
  int quality = 1;        // 0 motion first, 1 standard, 2 picture first
  int interval = 0;       // > 0: fixed frame interval in ticks
  std::string paramPath;  // parameter file; empty: none
  int acPred = 0;
  int fixQpI = -1, fixQpP = -1;
  int allIntra = 0;
  int watermark = 0;
  // Analysis settings the converter leaves at their defaults.
  int noMC = 0, allSig = 0, backSepa = 1, fixBmo = -1;
  bool keepRecon = true;
};

struct PictureRecord {
  int sourceFrame;  // index of the source picture
  int time;         // TECIData time
  int bytes;
  int vopType;
};

struct EncodeResult {
  std::vector<uint8_t> stream;  // the pictures, as a movie carries them
  std::vector<uint8_t> tail;    // what the ring held after term: the end code
  std::vector<PictureRecord> records;
  std::vector<std::vector<uint8_t>> recon;  // I420, one per coded picture
  int paramError = 0;
  int dropped = 0;
};

// frame(i, dst) fills source picture i (I420) and returns false past the end;
// dst is null for a picture the encoder passes over (not yet due), which
// only has to exist.
using FrameSource = std::function<bool(int index, uint8_t* dst)>;

EncodeResult encodeFrames(const EncodeOptions& opt, const FrameSource& source);

// Encoder mode word the converter forms.
int converterMode(int width, int bitRate, int quality);

}  // namespace vidraft_tool

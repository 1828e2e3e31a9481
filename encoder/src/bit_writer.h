// TBitWriter: bit-level writer of one MPEG-4 Visual elementary stream, its
// headers and the macroblock layer.  Each picture is coded into the writer's
// own byte buffer; the encoder hands the finished picture to its ring whole.
#pragma once

#include <cstdint>
#include <vector>

#include "vop_state.h"

namespace vidraft {

class TBitWriter {
public:
  explicit TBitWriter(int timeFromState) : timeFromState_(timeFromState) {}

  int putBits(uint32_t value, int count);
  int byteAlign();  // 1..8 bits; an aligned writer writes 0x7F
  bool aligned() const { return pending_ == 0; }

  // Bytes completed so far; take() hands them out and empties the buffer
  // (the pending bits stay).
  const std::vector<uint8_t>& bytes() const { return out_; }
  std::vector<uint8_t> take();
  // Drops everything written since the last take() (used to recode a picture).
  void discard();
  // Bits written since the last take().
  int64_t bitsSinceTake() const { return static_cast<int64_t>(out_.size()) * 8 + pending_; }

  void setTimeStep(int ticks) { timeStep_ = ticks; }
  void resetTime() { accumulator_ = 0; }
  void setTimeScale(int increment, int resolution);
  void setProfileLevel(int pl) { profileLevel_ = pl; }
  int profileLevel() const { return profileLevel_; }
  int accumulator() const { return accumulator_; }
  void setAccumulator(int a) { accumulator_ = a; }

  int writeVosVo(int voId);
  int writeVol(int width, int height);
  int writeVop(const VopState& s);
  int writeEndCode();
  int stuffingI();
  int stuffingP();

  // Codes macroblock n of the VOP state: the whole macroblock layer.
  int codeMacroblock(VopState& s, int col, int row);

  // Profile-and-level indication for a picture width and bit rate.
  static int profileLevelFor(int width, int bitRate);
  // Width of vop_time_increment for a resolution.
  static int timeIncrementBits(int resolution);

private:
  int writeTcoef(bool intra, int last, int run, int level);
  int writeMvd(int d);

  std::vector<uint8_t> out_;
  uint32_t pendingBits_ = 0;
  int pending_ = 0;
  int timeFromState_;
  int timeStep_ = 0;
  int increment_ = 1001;
  int resolution_ = 30000;
  int accumulator_ = 0;
  int profileLevel_ = 1;
};

// Motion vector prediction of macroblock (col, row) from its neighbours.
void predictVector(const VopState& s, int col, int row, int* px, int* py);

}  // namespace vidraft

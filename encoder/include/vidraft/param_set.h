// The encoder's tuning records (the parameter file) and the parameter set one
// encoder works with.
#pragma once

#include <string>
#include <vector>

namespace vidraft {
// The tick of the bit budgets and the frame intervals: 1/30 s.
constexpr int kTicksPerSecond = 30;
}  // namespace vidraft

// One record of the parameter file: 21 values, fields 0..20.
struct TNCParameter {
  int field[21];
};

// Reads every record of the parameter file at path ("MP4Param.dat" when path
// is null or empty). *count receives the record count, -1 when the file
// cannot be opened, -2 when it is corrupt (nothing is returned then).
std::vector<TNCParameter> readParamFile(int* count, const char* path);

// Width and height of a picture-size code; false for a code not in the table.
bool pictureSizeOfCode(int code, int* width, int* height);

class TEncParamSet {
public:
  TEncParamSet(int key1, int key2, const char* path);

  int errorCode() const { return errorCode_; }
  const char* errorText() const { return errorText_.c_str(); }
  bool recordChosen() const { return chosen_ >= 0; }

  // Applies a bit-rate request: rate, class and bits per tick; the buffer
  // figures stay. Rates below 1 are refused (false).
  bool setBitRate(int bps);
  // Width and height rounded down to multiples of 16 (at least 16 each).
  void setPictureSize(int width, int height);

  int width = 128, height = 96;
  int mbCols = 8, mbRows = 6, mbCount = 48;
  int bufferBits = 0;   // Bsz
  int bitsPerTick = 0;  // bit rate / vidraft::kTicksPerSecond
  int initialBits = 0;  // Binit

  // The 23 parameters.
  int key2 = 0;
  int sizeCode = 3;
  int bitRate = 64000;
  int rateClass = 4;
  int field7 = 3;
  int backThreshold = 16;
  int c0 = 22, c1 = 91, c2 = 60, c3 = 155, c4 = 420, c5 = 2200;
  int bufferUnits = 10;
  int occupancy = 170;
  int refreshSeconds = 30;
  int spare16 = 15;
  int i0 = 3, s1 = 1, o1 = 3, s2 = 1, o2 = 4, i3 = 5;
  int bmoPeriod = 4;

private:
  void derive();

  std::vector<TNCParameter> records_;
  int chosen_ = -1;
  int errorCode_ = 0;
  std::string errorText_;
};

// Bit-rate class: 3 below 64,000, 4 below 128,000, else 6.
int bitRateClass(int bps);

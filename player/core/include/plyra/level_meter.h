// The level meter of the sound that has played: one value per finished
// block, 200 at full scale and 200 less for each tenfold drop; a falling
// level is shown falling by 5 per block, and the hold mark keeps the last
// new peak for a second.
#pragma once

#include <platform/types.h>

namespace plyra {

class LevelMeter {
public:
  // Forgets the peak, its time and the shown level; the hold mark becomes
  // `hold` (0 when a start resets the meter, -100 for "no peak yet").
  void reset(int hold);
  // Level of one block of signed 16-bit little-endian samples at time now
  // (milliseconds); returns the shown level.
  int update(const char* data, int bytes, DWORD now);
  int shown() const { return shown_; }
  int levelHold() const { return levelHold_; }
  void setShown(int v) { shown_ = v; }

  // The level of one peak value (1..32768).
  static int levelOf(int peak);

private:
  int holdPeak_ = 0;
  DWORD holdTime_ = 0;
  int shown_ = 0;
  int levelHold_ = -100;
};

}  // namespace plyra

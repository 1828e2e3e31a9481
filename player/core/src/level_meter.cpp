/*
 * Turns blocks of 16-bit samples into a meter level taken from each block's peak, and keeps a held
 * peak that expires after a second.
 */
#include "plyra/level_meter.h"

#include <cmath>
#include <cstdint>

namespace plyra {

void LevelMeter::reset(int hold) {
  holdPeak_ = 0;
  holdTime_ = 0;
  shown_ = 0;
  levelHold_ = hold;
}

int LevelMeter::levelOf(int peak) {
  if (peak < 1) peak = 1;
  // Full scale gives 200 and every 20 dB less takes off 200: peak 32768 gives 200, peak 1 gives
  // -703.
  return static_cast<int>((std::log10(peak / 32768.0) + 1.0) * 200.0);
}

int LevelMeter::update(const char* data, int bytes, DWORD now) {
  if (now - holdTime_ > 1000) holdPeak_ = 0;
  int peak = 0;
  for (int i = 0; data && i + 1 < bytes; i += 2) {
    const auto s =
        static_cast<std::int16_t>(static_cast<std::uint8_t>(data[i]) | (static_cast<std::uint8_t>(data[i + 1]) << 8));
    const int a = s < 0 ? -static_cast<int>(s) : s;
    if (a > peak) peak = a;
  }
  if (peak == 0) peak = 1;
  const int value = levelOf(peak);
  if (peak > holdPeak_) {
    holdPeak_ = peak;
    holdTime_ = now;
    levelHold_ = value;
  }
  // Rises at once but falls by at most 5 a block: from 100 towards 40 it shows 95.
  shown_ = shown_ - value > 5 ? shown_ - 5 : value;
  return shown_;
}

}  // namespace plyra

// The preview's playback clock: the sound device's position while sound
// plays, else the tick count.  When the sound ends before the pictures, the
// clock goes on by the tick count from the last sound position; a position
// that cannot be read keeps the last one.
#pragma once

#include <functional>

#include "scriblet/movie_store.h"

namespace scriblet {

class CTransportClock {
public:
  // tick: the millisecond tick (default vy::GetTickCount).
  explicit CTransportClock(std::function<unsigned()> tick = {});

  // Starts at frame p; `audio` (may be null) already plays from p.
  void Start(int p, CDecodedAudio* audio);
  // The time in frames of 1/30 s.
  int Now();

private:
  std::function<unsigned()> tick_;
  CDecodedAudio* audio_ = nullptr;
  unsigned startTick_ = 0;  // tick at frame 0 of the tick clock
  int last_ = 0;
  bool onTicks_ = true;
};

}  // namespace scriblet

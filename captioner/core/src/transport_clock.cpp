/*
 * Gives the playing position in frames. While sound plays, Now asks the sound; once it ends, or
 * without any, Now counts ticks from the last known frame. Start sets the state that Now reads and
 * updates.
 */
#include "scriblet/transport_clock.h"

#include "platform/thread.h"
#include "scriblet/caption_model.h"

namespace scriblet {

CTransportClock::CTransportClock(std::function<unsigned()> tick)
    : tick_(tick ? std::move(tick) : std::function<unsigned()>([] { return unsigned(vy::GetTickCount()); })) {}

void CTransportClock::Start(int p, CDecodedAudio* audio) {
  audio_ = audio;
  last_ = p;
  onTicks_ = audio == nullptr;
  startTick_ = tick_() - unsigned(FramesToMs(p));
}

int CTransportClock::Now() {
  if (!onTicks_) {
    const int pos = audio_->GetPosition(kFramesPerSecond);
    if (pos >= 0) last_ = pos;
    if (audio_->Playing()) return last_;
    // The sound has ended: go on by the ticks from where it stopped.
    onTicks_ = true;
    startTick_ = tick_() - unsigned(FramesToMs(last_));
    return last_;
  }
  // The unsigned difference stays right when the tick counter wraps past zero.
  last_ = MsToFrames(int(tick_() - startTick_));
  return last_;
}

}  // namespace scriblet

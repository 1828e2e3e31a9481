// Plays a movie headless to its end and keeps what happened.
#pragma once

#include <string>
#include <vector>

#include "movie_fixture.h"
#include "plyra/headless_player.h"

namespace plyratest {

struct PlayResult {
  bool loaded = false, played = false, ended = false;
  std::string error;
  int pictures = 0;
  std::uint32_t lastPictureMs = 0;
  int soundBlocks = 0;
  Bytes pcm;
  std::uint64_t clockMs = 0;
};

// A failed Load or Play ends the check there, with the error text in the result, so loaded, played
// and ended tell a test how far the movie got. The sinks write straight into r.
inline PlayResult playToEnd(const std::string& path, std::uint32_t hangMs = 15000) {
  PlayResult r;
  plyra::HeadlessPlayer p;
  p.SetEventSink([&](const plyra::PlayEvent& e) {
    if (e.kind == plyra::PlayEvent::Picture) {
      ++r.pictures;
      r.lastPictureMs = e.ms;
    }
    if (e.kind == plyra::PlayEvent::Sound) ++r.soundBlocks;
  });
  p.SetPcmSink([&](const char* d, int n) { r.pcm.insert(r.pcm.end(), d, d + n); });
  r.loaded = p.Load(path, &r.error);
  if (!r.loaded) return r;
  r.played = p.Play(&r.error);
  if (!r.played) return r;
  r.ended = p.Run(0, hangMs);
  // Read before Stop, so the value is the engine's clock as the run left it.
  r.clockMs = p.engine().clockMs();
  p.Stop();
  return r;
}

}  // namespace plyratest

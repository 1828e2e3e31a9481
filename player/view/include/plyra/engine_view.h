// The view's engine interface over the playback engine and the movie
// inspection.
#pragma once

#include <sys/stat.h>

#include "plyra/play_engine.h"
#include "plyra/view_state.h"

namespace plyra {

class EngineView : public ViewEngine {
public:
  explicit EngineView(CPlayEngine& engine) : engine_(engine) {}
  void SetMoviePath(const std::string& path) override { engine_.SetMoviePath(path); }
  // Only a regular file is a movie (not a folder, a pipe or a device): the
  // others are refused as files the reader cannot open.
  int CheckFile() override {
    struct stat st {};
    if (::stat(engine_.MoviePath().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -9;
    return engine_.CheckFile();
  }
  bool ReadFileInfo(const std::string& path, MovieFileInfo* info) override { return plyra::ReadFileInfo(path, info); }
  AudioProbe ProbeAudioMode(const std::string& path) override { return plyra::ProbeAudioMode(path); }
  std::optional<std::string> ReadCaptionBox(const std::string& path) override { return plyra::ReadCaptionBox(path); }
  StillPicture DecodeFirstFrame(const std::string& path) override { return plyra::DecodeFirstFrame(path); }
  int Open() override { return engine_.Open(); }
  void TogglePause() override { engine_.TogglePause(); }
  void Stop() override { engine_.Stop(); }
  bool IsFinished() override { return engine_.IsFinished(); }
  bool OnBlockDone(WAVEHDR* block, int* level, int* scale) override { return engine_.OnBlockDone(block, level, scale); }
  void GetDisplayIncrement(unsigned long* ticks, unsigned long* resolution) override {
    engine_.GetDisplayIncrement(ticks, resolution);
  }

private:
  CPlayEngine& engine_;
};

}  // namespace plyra

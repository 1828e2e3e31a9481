// The player view's behaviour without widgets: loading a movie, play, pause,
// stop, the end of a movie, decoder errors, the elapsed time, the level and
// the link text.  The engine, the caption renderer, the panel and the window
// side are reached through the two interfaces below, so tests drive it with
// fakes and the widgets stay thin.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include <platform/types.h>

#include "plyra/movie_info.h"
#include "plyra/phone_profile.h"
#include "plyra/view_rules.h"

struct WAVEHDR;

namespace plyra {

// The playback engine and the movie inspection, as the view uses them.
class ViewEngine {
public:
  virtual ~ViewEngine() = default;
  virtual void SetMoviePath(const std::string& path) = 0;
  virtual int CheckFile() = 0;  // negative: refused (-9: the reader cannot open it)
  virtual bool ReadFileInfo(const std::string& path, MovieFileInfo* info) = 0;
  virtual AudioProbe ProbeAudioMode(const std::string& path) = 0;
  virtual std::optional<std::string> ReadCaptionBox(const std::string& path) = 0;
  virtual StillPicture DecodeFirstFrame(const std::string& path) = 0;
  virtual int Open() = 0;  // 0: not playing
  virtual void TogglePause() = 0;
  virtual void Stop() = 0;
  virtual bool IsFinished() = 0;
  virtual bool OnBlockDone(WAVEHDR* block, int* level, int* scale) = 0;
  virtual void GetDisplayIncrement(unsigned long* ticks, unsigned long* resolution) = 0;
};

// Redraw parts.
constexpr int kRedrawInfo = 1, kRedrawStrip = 2, kRedrawButtons = 4, kRedrawMeter = 8, kRedrawPanel = 16;

// The caption renderer, the phone panel and the window side.
class ViewHost {
public:
  virtual ~ViewHost() = default;
  // caption renderer
  virtual void SetCaptionMarkup(const char* cuml) = 0;  // nullptr: none
  virtual void CaptionsPlay() = 0;
  virtual void CaptionsPause() = 0;
  virtual void CaptionsStop() = 0;
  virtual void CaptionsSync(int ms, bool reset) = 0;
  virtual void CaptionsPaint() = 0;
  // phone panel
  virtual void PanelHidePicture() = 0;
  virtual void PanelSetPictureSize(int width, int height) = 0;
  virtual void PanelShow() = 0;
  virtual void PanelLayout(int flags) = 0;
  virtual void PanelSetStill(const StillPicture* picture) = 0;  // nullptr: the no-picture bitmap at 128x96
  virtual void PanelShowLinkImage() = 0;
  virtual void PanelHideLinkImage() = 0;
  // window side
  virtual void ShowMessage(const std::string& text, bool exclamation) = 0;
  virtual void Beep() = 0;
  virtual std::string SelectMovieFile() = 0;  // empty: cancelled
  virtual void StartTimer() = 0;              // timer 1, 100 ms
  virtual void StopTimer() = 0;
  virtual void SetPauseMenuText(const std::string& text) = 0;
  virtual void RefreshTooltips() = 0;
  virtual void Redraw(int parts) = 0;
  virtual DWORD Now() = 0;  // milliseconds
  // A state change ("loaded", "refused", "playing", "paused", "resumed",
  // "ended", "stopped") with the movie's path where it has one.
  virtual void Report(const std::string& what, const std::string& detail) { (void)what, (void)detail; }
};

// View modes.
constexpr int kViewDefault = 0, kViewFullPortrait = 2, kViewFullLandscape = 6;

class PlayerViewCore {
public:
  PlayerViewCore(ViewEngine& engine, ViewHost& host);

  void SetProfile(const PhoneProfile& profile);
  const PhoneProfile& profile() const { return profile_; }

  // Kept as a full path (empty for none).
  void SetMovieFile(const std::string& path);
  const std::string& movieFile() const { return movieFile_; }
  void LoadMovie();
  void PlayMovie();
  void StopMovie(bool beep);
  void PauseMovie();

  // Handlers.
  // The mouse let go over a circular button (Stop, Play or Pause).
  void OnButtonUp(int hovered);
  LRESULT OnReaderEnd();
  void OnDecoderError(const char* text);
  void OnTimer();
  void OnDecoderDisplayInfo();
  void OnWaveOutDonePosted(WAVEHDR* block);
  void OnLink(const char* text);
  void OnPanelClick();
  void SetViewMode(int mode);
  // The mute button's state (1 audible, 2 muted); the meter starts again from 0.
  void SetMuteState(int state) {
    muteState_ = state;
    level_ = 0;
  }

  // Menu enabling.
  bool CanOpen() const { return !playing_; }
  bool CanStop() const { return playing_; }
  bool CanPlay() const { return !playing_ && !paused_ && !movieFile_.empty(); }
  bool CanPause() const { return playing_; }
  bool CanProperty() const { return !movieFile_.empty(); }
  bool CanLandscape() const { return profile_.rotation != 0; }

  // What is drawn.
  bool playing() const { return playing_; }
  bool paused() const { return paused_; }
  // The caption clock: the time played when playing and not paused.  Safe
  // from another thread (the caption-sync thread reads it every 20 ms).
  std::optional<std::uint32_t> CaptionClock(DWORD now) const;
  // The time played as last shown, never beyond the duration.
  std::int64_t elapsedMs() const { return elapsedMs_; }
  bool stopping() const { return stopping_; }
  int endCount() const { return endCount_; }
  int viewMode() const { return viewMode_; }
  bool captions() const { return captions_; }
  int level() const { return level_; }
  const std::string& statusText() const { return status_; }
  const std::string& elapsedText() const { return elapsed_; }
  const std::string& linkText() const { return link_; }
  const MovieFileInfo& fileInfo() const { return info_; }
  ButtonState buttonState(int hovered, int pressed) const;
  InfoState infoState() const;
  // The layout flags for the current view mode and captions.
  int layoutFlags() const { return viewMode_ | (captions_ ? 1 : 0); }

private:
  void failLoad(const std::string& message);

  ViewEngine& engine_;
  ViewHost& host_;
  PhoneProfile profile_;
  std::string movieFile_;
  MovieFileInfo info_;
  AudioProbe audio_;
  bool audioModeOk_ = true;
  bool captions_ = false;
  int endCount_ = 0;
  std::string elapsed_ = "00:00:00.0";
  std::string status_;
  std::string link_;
  int viewMode_ = kViewDefault;
  int frameRate_ = 0;
  unsigned long lastDisplay_ = 0;
  int frameCount_ = 0;
  int level_ = 0;
  std::atomic<bool> playing_{false}, paused_{false};
  bool stopping_ = false;
  std::atomic<DWORD> playStart_{0}, pausedTotal_{0};
  DWORD pauseStart_ = 0;
  std::int64_t elapsedMs_ = 0;
  int muteState_ = 1;
};

}  // namespace plyra

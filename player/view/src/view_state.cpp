/*
 * Runs a movie through loading, playing, pausing and stopping by calling the engine and the host
 * in a fixed order. An empty movieFile_ means nothing is loaded, and playing_ and paused_ decide
 * which actions and notices count. The end of a movie is kept as a pause with endCount_ above
 * zero, so the next press stops instead of resuming. Played time is the host's clock less
 * playStart_ and pausedTotal_. The caption thread reads that time too, which is why those values
 * and the two flags are atomic.
 */
#include "plyra/view_state.h"

#include <algorithm>
#include <filesystem>

#include "plyra/texts.h"

namespace plyra {

PlayerViewCore::PlayerViewCore(ViewEngine& engine, ViewHost& host)
    : engine_(engine), host_(host), status_(LoadString(10)) {}

void PlayerViewCore::SetProfile(const PhoneProfile& profile) {
  profile_ = profile;
  // A model without a landscape view cannot stay in it.
  if (profile_.rotation == 0 && viewMode_ == kViewFullLandscape) viewMode_ = kViewDefault;
  host_.PanelLayout(layoutFlags());
  host_.Redraw(kRedrawInfo);
}

void PlayerViewCore::SetMovieFile(const std::string& path) {
  if (path.empty()) {
    movieFile_.clear();
    return;
  }
  std::error_code ec;
  const auto full = std::filesystem::absolute(path, ec);
  // The path is made absolute and its dot parts are removed by text alone, so symbolic links stay
  // as given. If that fails, the path is kept unchanged.
  movieFile_ = ec ? path : full.lexically_normal().string();
  if (movieFile_.size() > 4095) movieFile_.clear();  // no path the system could open
}

void PlayerViewCore::failLoad(const std::string& message) {
  // The report needs the path, so it comes before the path is cleared. PlayMovie relies on the
  // empty path to see that loading failed.
  host_.Report("refused", movieFile_);
  host_.ShowMessage(message, true);
  movieFile_.clear();
  status_ = LoadString(10);
  host_.Redraw(kRedrawInfo | kRedrawStrip | kRedrawButtons);
}

void PlayerViewCore::LoadMovie() {
  if (movieFile_.empty()) return;
  engine_.SetMoviePath(movieFile_);
  const int r = engine_.CheckFile();
  if (r < 0) return failLoad(LoadString(r == -9 ? 28 : 78));
  MovieFileInfo info;
  if (!engine_.ReadFileInfo(movieFile_, &info)) return failLoad(LoadString(78));
  // Replaced only once the checks have passed; a refused movie leaves the earlier information
  // here, hidden by the empty path.
  info_ = info;
  status_ = LoadString(26);
  audio_ = engine_.ProbeAudioMode(movieFile_);
  // Only MP3 is judged against the phone's profile. A mode the phone lacks does not refuse the
  // movie; it turns the audio line red.
  audioModeOk_ = audio_.type != 2 || PlaysAudioMode(profile_, audio_.bitRate, audio_.rate, audio_.channels);

  auto cuml = engine_.ReadCaptionBox(movieFile_);
  host_.SetCaptionMarkup(cuml ? cuml->c_str() : nullptr);
  // Set before PanelLayout below, because layoutFlags adds 1 when there are captions.
  captions_ = cuml.has_value();

  host_.PanelHidePicture();
  host_.PanelSetPictureSize(info_.width, info_.height);
  host_.PanelShow();
  StillPicture still = engine_.DecodeFirstFrame(movieFile_);
  host_.PanelLayout(layoutFlags());
  host_.PanelSetStill(still.empty() ? nullptr : &still);
  host_.Redraw(kRedrawInfo | kRedrawStrip | kRedrawButtons);
  host_.Report("loaded", movieFile_);
}

void PlayerViewCore::PlayMovie() {
  if (playing_) return;
  if (endCount_ > 0) {
    // Play at the end stops first; the next Play starts from the beginning.
    StopMovie(true);
    return;
  }
  elapsed_ = "00:00:00.0";
  elapsedMs_ = 0;
  if (movieFile_.empty()) {
    std::string chosen = host_.SelectMovieFile();
    if (chosen.empty()) return;
    // The chosen file is loaded like any other, so it plays with its own
    // information, captions and checks.
    SetMovieFile(chosen);
    LoadMovie();
    if (movieFile_.empty()) return;
  }
  host_.PanelLayout(layoutFlags());
  engine_.SetMoviePath(movieFile_);
  // The state changes come after Open, so a refusal leaves the view not playing.
  if (engine_.Open() == 0) {
    host_.Report("refused", movieFile_);
    return;
  }
  host_.CaptionsPlay();
  host_.CaptionsSync(0, true);
  // The start time and the paused total are stored before playing_ goes up, since the caption
  // thread uses them as soon as it sees that flag.
  playStart_ = host_.Now();
  pausedTotal_ = 0;
  playing_ = true;
  frameRate_ = 0;
  lastDisplay_ = 0;
  frameCount_ = 0;
  link_.clear();
  host_.StartTimer();
  status_ = LoadString(22);
  host_.Redraw(kRedrawStrip | kRedrawButtons | kRedrawInfo);
  host_.Report("playing", movieFile_);
}

void PlayerViewCore::PauseMovie() {
  if (!playing_) return;  // nothing to pause or resume
  if (paused_) {
    // After the end the movie is still marked playing and paused, so Play or Pause arrives here
    // and stops it.
    if (endCount_ > 0) {
      StopMovie(true);
      return;
    }
    host_.StartTimer();
    paused_ = false;
    // Pauses are summed so they drop out of the played time. Start at 1000, pause at 3000 and
    // resume at 5000 gives a total of 2000, so at 6000 the movie has played 3000 ms.
    pausedTotal_ += host_.Now() - pauseStart_;
    status_ = LoadString(22);
    host_.SetPauseMenuText(LoadString(34));
    host_.Redraw(kRedrawStrip);
    host_.PanelHideLinkImage();
  } else {
    paused_ = true;
    pauseStart_ = host_.Now();
    host_.StopTimer();
    status_ = LoadString(23);
    host_.SetPauseMenuText(LoadString(35));
    host_.Redraw(kRedrawStrip | kRedrawMeter);
  }
  // The engine has one call for both directions, so it must be made exactly once for each change
  // of paused_.
  engine_.TogglePause();
  host_.CaptionsPause();
  host_.RefreshTooltips();
  host_.Redraw(kRedrawButtons);
  host_.Report(paused_ ? "paused" : "resumed", {});
}

void PlayerViewCore::StopMovie(bool beep) {
  if (stopping_) return;
  endCount_ = 0;
  host_.StopTimer();
  // Should one of the calls below lead back into StopMovie, this flag makes the inner call return
  // at once.
  stopping_ = true;
  host_.PanelHideLinkImage();
  engine_.Stop();
  host_.CaptionsStop();
  // Remembered before the flag is cleared, so a stop with nothing playing still resets everything
  // but reports no "stopped".
  const bool was = playing_;
  if (was) {
    status_ = LoadString(15);
    host_.SetPauseMenuText(LoadString(34));
  }
  if (beep) host_.Beep();
  playing_ = false;
  paused_ = false;
  stopping_ = false;
  level_ = 0;
  host_.RefreshTooltips();
  host_.Redraw(kRedrawButtons | kRedrawInfo | kRedrawStrip | kRedrawMeter);
  if (was) host_.Report("stopped", {});
}

void PlayerViewCore::OnButtonUp(int hovered) {
  switch (hovered) {
    case kButtonStop: StopMovie(true); break;
    case kButtonPlay:
      // Play doubles as resume, because PlayMovie returns at once while a movie is playing, paused
      // or not.
      if (paused_)
        PauseMovie();
      else
        PlayMovie();
      break;
    case kButtonPause: PauseMovie(); break;
  }
}

LRESULT PlayerViewCore::OnReaderEnd() {
  // The end check runs on every notice, also while paused: it is what lets
  // the last sound play out and the reader finish.  A notice left over from
  // a movie already stopped counts no end.
  const bool finished = engine_.IsFinished();
  if (finished && playing_ && !stopping_ && !paused_) {
    // Counted before the pause that holds the movie at its end. That pause sets paused_, so later
    // notices do not count the end again.
    ++endCount_;
    PauseMovie();
    // Set after PauseMovie, which writes its own paused status. The time is put at the full
    // duration, since the last timer tick may have come earlier.
    status_ = LoadString(25);
    elapsed_ = ElapsedText(info_.durationMs, info_.durationMs);
    elapsedMs_ = info_.durationMs;
    host_.Redraw(kRedrawPanel | kRedrawStrip);
    host_.Report("ended", movieFile_);
  }
  return 0;
}

void PlayerViewCore::OnDecoderError(const char* text) {
  // The text belongs to the decoder, which the stop frees.
  const std::string message = text ? text : "";
  StopMovie(false);
  host_.ShowMessage(message, false);
}

void PlayerViewCore::OnTimer() {
  // Unsigned subtraction stays right when the millisecond counter wraps: a start at 0xFFFFFF00 and
  // a now of 0x100 give 512 ms.
  const std::int64_t elapsed = static_cast<DWORD>(host_.Now() - playStart_ - pausedTotal_);
  elapsed_ = ElapsedText(elapsed, info_.durationMs);
  // The inner max keeps the upper bound from falling below the lower one, which clamp requires.
  elapsedMs_ = std::clamp<std::int64_t>(elapsed, 0, std::max(0, info_.durationMs));
  host_.Redraw(kRedrawStrip);
  host_.CaptionsPaint();
}

void PlayerViewCore::OnDecoderDisplayInfo() {
  unsigned long ticks = 0, resolution = 0;
  engine_.GetDisplayIncrement(&ticks, &resolution);
  if (ticks == 0xFFFFFFFFul || resolution == 0xFFFFFFFFul) {
    host_.Redraw(kRedrawInfo);
  } else if (ticks > lastDisplay_ + resolution / 2) {
    // The rate is renewed once more than half a second of display time has passed. With resolution
    // 30000, 8 pictures in 16000 ticks give 8 * 100 * 30000 / 16000 = 1500, shown as 15.00. The
    // 64-bit product leaves room for large resolutions.
    frameRate_ = static_cast<int>(static_cast<std::uint64_t>(frameCount_) * 100 * resolution / (ticks - lastDisplay_));
    lastDisplay_ = ticks;
    host_.Redraw(kRedrawInfo);
    frameCount_ = 0;
  }
  // Counted after the measurement, so the picture that closes one interval is the first of the
  // next.
  ++frameCount_;
}

void PlayerViewCore::OnWaveOutDonePosted(WAVEHDR* block) {
  int level = 0, scale = 200;
  // When the engine returns false, the shown level stays as it is.
  if (!engine_.OnBlockDone(block, &level, &scale)) return;
  if (muteState_ == 1) {
    level_ = (paused_ || stopping_) ? 0 : level;
    host_.Redraw(kRedrawMeter);
  } else {
    level_ = 0;
  }
}

void PlayerViewCore::OnLink(const char* text) {
  link_ = text ? text : "";
  host_.Redraw(kRedrawInfo);
}

void PlayerViewCore::OnPanelClick() {
  // A click counts only where the information panel shows the link: during play in the default
  // view. The link image goes again when PauseMovie resumes or the movie stops.
  if (link_.empty() || !playing_ || paused_ || viewMode_ != kViewDefault) return;
  PauseMovie();
  host_.PanelShowLinkImage();
}

void PlayerViewCore::SetViewMode(int mode) {
  if (mode == kViewFullLandscape && !CanLandscape()) return;
  if (mode != kViewDefault && mode != kViewFullPortrait && mode != kViewFullLandscape) return;
  viewMode_ = mode;
  host_.PanelLayout(layoutFlags());
  host_.Redraw(kRedrawInfo | kRedrawPanel);
}

std::optional<std::uint32_t> PlayerViewCore::CaptionClock(DWORD now) const {
  if (!playing_ || paused_) return std::nullopt;
  return static_cast<std::uint32_t>(now - playStart_.load() - pausedTotal_.load());
}

ButtonState PlayerViewCore::buttonState(int hovered, int pressed) const {
  // The values follow the order of ButtonState's fields, and its three flags would swap without an
  // error if that order changed.
  return ButtonState{!movieFile_.empty(), playing_, paused_, hovered, pressed};
}

InfoState PlayerViewCore::infoState() const {
  InfoState s;
  s.description = profile_.description;
  s.lcdWidth = profile_.lcdWidth;
  s.lcdHeight = profile_.lcdHeight;
  // The information, frame rate and link can outlast their movie; this flag and playing keep the
  // panel from showing them.
  s.hasFile = !movieFile_.empty();
  s.fileName = info_.fileName;
  s.fileSize = info_.fileSize;
  s.maxContentSize = profile_.maxContentSize;
  s.durationMs = info_.durationMs;
  s.videoAvgBitrate = info_.videoAvgBitrate;
  s.width = info_.width;
  s.height = info_.height;
  s.audio = audio_;
  s.audioModeOk = audioModeOk_;
  s.captions = captions_;
  s.playing = playing_;
  s.frameRate = frameRate_;
  s.viewMode = viewMode_;
  s.linkText = link_;
  return s;
}

}  // namespace plyra

/*
 * Plays a movie with no visible window: a plain owner object receives the engine's messages,
 * pictures are checksummed instead of drawn, and what happens goes to a callback as play events.
 * Load checks the file and hands the renderer its captions, Play opens the engine and starts the
 * clock, and Run then pumps messages until the movie ends or a limit is reached. A second thread
 * passes the playing time to the renderer, so the clock fields are shared with it.
 */
#include "plyra/headless_player.h"

#include <corvane/direct_draw.h>
#include <platform/codepage.h>
#include <platform/msgbox.h>
#include <tonmere/audio_io.h>
#include <tonmere/wave_device.h>
#include <vidmelt/vdec_thread.h>

#include "plyra/movie_info.h"
#include "plyra/texts.h"

namespace plyra {

bool CountingPictureSink::present(const std::uint8_t* pixels, int width, int height, int stride, bool bottomUp,
                                  const RECT&) {
  // FNV-1a over the picture's rows from top to bottom, whichever way they are stored, so one
  // picture gives one checksum in either order. Bytes between the end of a row's pixels and the
  // stride are left out.
  std::uint32_t h = 2166136261u;
  for (int r = 0; r < height; ++r) {
    const std::uint8_t* row = pixels + std::ptrdiff_t(bottomUp ? height - 1 - r : r) * stride;
    for (int i = 0; i < width * 4; ++i) h = (h ^ row[i]) * 16777619u;
  }
  std::lock_guard<std::mutex> g(m_);
  shots_.push_back({++count_, h, width, height});
  return true;
}

std::vector<CountingPictureSink::Shot> CountingPictureSink::take() {
  std::lock_guard<std::mutex> g(m_);
  // Only the list is emptied; count_ stays, so picture numbers run on across calls.
  return std::exchange(shots_, {});
}

int CountingPictureSink::count() const {
  std::lock_guard<std::mutex> g(m_);
  return count_;
}

HeadlessPlayer::HeadlessPlayer(std::shared_ptr<tonmere::WaveSystem> wave) {
  owner_.setHandler([this](UINT m, WPARAM w, LPARAM l) { return handle(m, w, l); });
  vy::BindPictureSink(&display_, &sink_);
  engine_.SetOwnerWindow(&owner_);
  engine_.SetDisplayWindow(&display_);
  engine_.SetNoticeDrain([this] { owner_.pump(); });
  if (wave)
    engine_.CreateAudioIO(std::move(wave));
  else
    engine_.CreateAudioIO();
  sync_ = std::make_unique<vy::Thread>([this] { syncLoop(); });
  sync_->Resume();
}

HeadlessPlayer::~HeadlessPlayer() {
  // The sync thread uses the renderer and the clock fields, so it is joined before the teardown.
  // The sink stays bound until the engine has closed.
  stopSync_ = true;
  sync_->join();
  engine_.Close();
  vy::BindPictureSink(&display_, nullptr);
}

void HeadlessPlayer::syncLoop() {
  while (!stopSync_) {
    vy::Sleep(20);
    if (playing_ && !paused_)
      renderer_.load()->SetSyncPoint(vy::GetTickCount() - playStart_.load() - pausedTotal_.load(), false);
  }
}

// Paused time is subtracted only after playback resumes, so the value keeps growing during a
// pause; callers that compare it check paused_ first.
std::uint32_t HeadlessPlayer::elapsed() const { return vy::GetTickCount() - playStart_.load() - pausedTotal_.load(); }

void HeadlessPlayer::report(PlayEvent e) {
  lastEventTick_ = vy::GetTickCount();
  if (e.ms == 0) e.ms = elapsed();
  if (events_) events_(e);
}

void HeadlessPlayer::drainPictures() {
  for (const auto& s : sink_.take()) {
    PlayEvent e;
    e.kind = PlayEvent::Picture;
    e.number = s.number;
    e.checksum = s.checksum;
    e.width = s.width;
    e.height = s.height;
    report(e);
  }
}

LRESULT HeadlessPlayer::handle(UINT msg, WPARAM w, LPARAM l) {
  // Counts messages, drawn notices aside, that still arrive after Stop or a failed Play.
  if (stopped_ && msg != WM_VDEC_DRAWN) ++afterStop_;
  LRESULT r = 0;
  if (engine_.HandleMessage(msg, w, l, &r)) return r;
  switch (msg) {
    case WM_PLAY_WAVEDONE: {
      auto* block = reinterpret_cast<WAVEHDR*>(l);
      TAudioIO* io = engine_.audioIO();
      // Size and samples are taken before OnBlockDone, which hands the block back.
      const bool live = engine_.running() && io && io->GetWaveOutEnable() && block;
      int bytes = live ? static_cast<int>(block->dwBytesRecorded) : 0;
      if (live && pcm_) pcm_(block->lpData, bytes);
      int level = 0, scale = 200;
      if (engine_.OnBlockDone(block, &level, &scale)) {
        PlayEvent e;
        e.kind = PlayEvent::Sound;
        e.bytes = bytes;
        report(e);
      }
      return 0;
    }
    case WM_MP4R_DECSTOP:
      // Pause is a toggle, so a player already paused must not get here, or it would resume.
      // Waiting pictures are reported first to keep End behind them.
      if (!ended_ && !paused_ && engine_.IsFinished()) {
        drainPictures();
        ended_ = true;
        Pause();
        PlayEvent e;
        e.kind = PlayEvent::End;
        report(e);
      }
      return 0;
    case WM_VDEC_DRAWN: drainPictures(); return 0;
    case WM_PANEL_LINK: {
      PlayEvent e;
      e.kind = PlayEvent::Link;
      if (l) e.text = reinterpret_cast<const char*>(l);
      report(e);
      return 0;
    }
    default: return 0;
  }
}

bool HeadlessPlayer::Load(const std::string& path, std::string* error) {
  engine_.SetMoviePath(path);
  const int r = engine_.CheckFile();
  if (r < 0) {
    if (error) *error = vy::cp932ToUtf8(LoadString(r == -9 ? 28 : 78));
    return false;
  }
  if (!ReadFileInfo(path, &engine_.FileInfo())) {
    if (error) *error = vy::cp932ToUtf8(LoadString(78));
    return false;
  }
  const auto captions = ReadCaptionBox(path);
  renderer_.load()->SetCUML(captions ? captions->c_str() : nullptr);
  return true;
}

bool HeadlessPlayer::Play(std::string* error) {
  if (playing_) return true;
  ended_ = false;
  stopped_ = false;
  afterStop_ = 0;
  if (!engine_.Open()) {
    stopped_ = true;
    if (error) {
      *error = vy::cp932ToUtf8(vy::lastPrintedMessageBox());
      if (error->empty()) *error = vy::cp932ToUtf8(LoadString(78));
    }
    return false;
  }
  renderer_.load()->Play();
  renderer_.load()->SetSyncPoint(0, true);
  // The start tick and the paused total are set before playing_, because the sync thread begins to
  // use them as soon as that flag is true.
  playStart_ = vy::GetTickCount();
  pausedTotal_ = 0;
  paused_ = false;
  playing_ = true;
  lastEventTick_ = vy::GetTickCount();
  return true;
}

void HeadlessPlayer::Pause() {
  if (paused_) {
    paused_ = false;
    // Paused at tick 5000 and resumed at 7000, the total grows by 2000.
    pausedTotal_ = pausedTotal_.load() + (vy::GetTickCount() - pauseStart_);
  } else {
    paused_ = true;
    pauseStart_ = vy::GetTickCount();
  }
  engine_.TogglePause();
  renderer_.load()->Pause();
}

// True only when the movie has ended. An untilMs of 0 sets no time limit; hangMs bounds the time
// without any event, and a pause does not suspend that check.
bool HeadlessPlayer::Run(std::uint32_t untilMs, std::uint32_t hangMs) {
  std::uint32_t nextPaint = vy::GetTickCount() + 100;
  while (playing_ && !ended_) {
    owner_.pumpUntil([this] { return ended_; }, 20);
    if (idle_) idle_();
    const std::uint32_t now = vy::GetTickCount();
    // The signed difference keeps the comparison right when the tick counter wraps.
    if (static_cast<std::int32_t>(now - nextPaint) >= 0) {
      nextPaint = now + 100;
      renderer_.load()->OnPaint();
      std::string shown = renderer_.load()->ShownText();
      if (shown != shownCaption_) {
        shownCaption_ = shown;
        PlayEvent e;
        e.kind = PlayEvent::Caption;
        e.text = shown;
        report(e);
      }
    }
    if (untilMs && !paused_ && elapsed() >= untilMs) break;
    // An event reported since `now` was read is newer than it: the time since
    // the last event is taken afresh.
    if (vy::GetTickCount() - lastEventTick_ > hangMs) break;
  }
  return ended_;
}

void HeadlessPlayer::Stop() {
  // playing_ is cleared first so that the sync thread stops sending times. stopped_ is set last,
  // so messages handled while the engine stops are not counted as late.
  playing_ = false;
  engine_.Stop();
  renderer_.load()->Stop();
  paused_ = false;
  stopped_ = true;
}

}  // namespace plyra

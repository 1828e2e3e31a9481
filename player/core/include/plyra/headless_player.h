// HeadlessPlayer: the player without its window, for tools and tests.  It
// does what the view does around the engine (load checks, the engine's
// message traffic on a message window pumped by the calling thread, the
// caption renderer calls and its 20 ms sync thread, the end of the movie)
// and reports every event: a picture drawn, a sound block played, a caption
// text or link shown, the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <platform/message.h>
#include <platform/picture_sink.h>
#include <platform/thread.h>

#include "plyra/caption_renderer.h"
#include "plyra/play_engine.h"

namespace tonmere {
class WaveSystem;
}

namespace plyra {

struct PlayEvent {
  enum Kind { Picture, Sound, Caption, Link, End };
  Kind kind = End;
  std::uint32_t ms = 0;        // since playback started
  int number = 0;              // picture number (from 1)
  std::uint32_t checksum = 0;  // of the picture's pixels (FNV-1a over RGB32)
  int width = 0, height = 0;
  int bytes = 0;     // sound block
  std::string text;  // caption text or link (UTF-8)
};

// Records every picture presented (checksum and count).
class CountingPictureSink : public vy::PictureSink {
public:
  bool present(const std::uint8_t* pixels, int width, int height, int stride, bool bottomUp, const RECT& dst) override;
  int width() const override { return 640; }
  int height() const override { return 480; }
  struct Shot {
    int number;
    std::uint32_t checksum;
    int width, height;
  };
  std::vector<Shot> take();
  int count() const;

private:
  mutable std::mutex m_;
  std::vector<Shot> shots_;
  int count_ = 0;
};

class HeadlessPlayer {
public:
  // Plays through the given wave devices (null: SDL's).
  explicit HeadlessPlayer(std::shared_ptr<tonmere::WaveSystem> wave = nullptr);
  ~HeadlessPlayer();
  HeadlessPlayer(const HeadlessPlayer&) = delete;
  HeadlessPlayer& operator=(const HeadlessPlayer&) = delete;

  // Set before playing; the renderer outlives the player.
  void SetRenderer(CaptionRenderer* renderer) { renderer_ = renderer ? renderer : &null_; }
  void SetEventSink(std::function<void(const PlayEvent&)> sink) { events_ = std::move(sink); }
  // Hands every played sound block's PCM over as well.
  void SetPcmSink(std::function<void(const char*, int)> sink) { pcm_ = std::move(sink); }
  // Runs between two pumps of the player's messages (a renderer whose
  // window lives in another event loop lets that loop run here).
  void SetIdle(std::function<void()> idle) { idle_ = std::move(idle); }

  // The view's load step: structure check, reader probe, file information
  // and captions.  False with the reason's text (UTF-8).
  bool Load(const std::string& path, std::string* error);
  // Starts playback (false when the engine refuses the movie).
  bool Play(std::string* error);
  // Pumps the player's messages until the movie ended, `untilMs` of playing
  // passed (0: no limit) or `hangMs` passed without any event.  True when
  // the movie ended.
  bool Run(std::uint32_t untilMs, std::uint32_t hangMs = 20000);
  void Pause();  // toggles, as the view's pause
  void Stop();

  CPlayEngine& engine() { return engine_; }
  vy::MessageWindow& owner() { return owner_; }
  CountingPictureSink& sink() { return sink_; }
  bool ended() const { return ended_; }
  int handledAfterStop() const { return afterStop_; }

private:
  LRESULT handle(UINT msg, WPARAM w, LPARAM l);
  void report(PlayEvent e);
  std::uint32_t elapsed() const;
  void drainPictures();
  void syncLoop();

  vy::MessageWindow owner_;
  vy::MessageWindow display_;
  CountingPictureSink sink_;
  CPlayEngine engine_;
  NullCaptionRenderer null_;
  std::atomic<CaptionRenderer*> renderer_{&null_};  // read by the caption-sync thread
  std::function<void(const PlayEvent&)> events_;
  std::function<void(const char*, int)> pcm_;
  std::function<void()> idle_;

  std::atomic<bool> playing_{false}, paused_{false}, stopSync_{false};
  std::atomic<std::uint32_t> playStart_{0}, pausedTotal_{0};
  std::uint32_t pauseStart_ = 0;
  std::unique_ptr<vy::Thread> sync_;
  bool ended_ = false;
  bool stopped_ = true;
  int afterStop_ = 0;
  std::uint32_t lastEventTick_ = 0;
  std::string shownCaption_;
};

}  // namespace plyra

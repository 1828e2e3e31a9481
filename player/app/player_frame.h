// The player's frame: a fixed-size main window over the playback engine.
// The phone panel beside it shows the pictures the decoder draws, the first
// picture as a still, the captions and the link picture; the frame answers
// the commands of the service "qvzPreview" and writes its state changes on
// stdout, one line each ("state: playing", "state: caption 210 Hello", ...).
#pragma once

#include <QMainWindow>

#include <QTimer>

#include <atomic>
#include <memory>
#include <string>

#include <platform/command_service.h>
#include <platform/thread.h>
#include <platform_qt/qt_platform.h>
#include <plyra/placement.h>
#include <plyra/play_engine.h>
#include <plyra/player_service.h>
#include <plyra/player_settings.h>

class QLabel;

namespace plyra {

class BrimletRenderer;
class CMobilePanel;

class PlayerFrame : public QMainWindow, public PlayerCommandTarget {
public:
  // The panel starts with the remembered profile, else the program folder's.
  PlayerFrame(const std::string& title, PlayerSettings settings, const std::string& programFolder);
  ~PlayerFrame() override;

  // Serves "qvzPreview"; false when another player owns it (this one then
  // runs without the service).
  bool StartService();
  // Places the two windows (the newest other player's, stored, centred).
  void PlaceAtStart(InstanceFiles* instances);

  // The view's commands.
  bool IsPlaying() const override { return playing_; }
  void SetMovieFile(const std::string& path) override;
  bool LoadMovie() override;
  void StopMovie(bool beep) override;
  void BringToTop() override;
  void PostPlay() override;
  void Pause(DWORD ms) override;
  void PlayMovie();
  void PauseMovie();
  void OpenDialog();
  const std::string& movieFile() const { return movie_; }
  const PlayerSettings& settings() const { return settings_; }
  CMobilePanel& panel() { return *mobile_; }

protected:
  void closeEvent(QCloseEvent* e) override;
  void moveEvent(QMoveEvent* e) override;

private:
  LRESULT handle(UINT msg, WPARAM w, LPARAM l);
  void state(const std::string& what, const std::string& detail = {});
  void refuse(int stringId);
  void recordWindows();
  void loadProfile(const std::string& path);
  void onPlayTimer();
  void onLink(const char* text);
  void onPanelClick();
  void syncLoop();
  std::uint32_t elapsed() const;

  PlayerSettings settings_;
  QLabel* status_;
  vy::QtMessageTarget owner_;
  std::unique_ptr<CMobilePanel> mobile_;
  std::unique_ptr<BrimletRenderer> captions_;  // its window lives on the panel
  vy::QtMessageTarget display_;
  QTimer playTimer_;
  CPlayEngine engine_;
  vy::CommandServer service_;
  InstanceFiles* instances_ = nullptr;
  std::string movie_;
  std::string link_;     // the current caption's link, empty for none
  std::string shown_;    // the caption text last written out
  bool hasCaptions_ = false;
  int endCount_ = 0;
  // Read by the caption-sync thread.
  std::atomic<bool> playing_{false}, paused_{false}, stopSync_{false};
  std::atomic<std::uint32_t> playStart_{0}, pausedTotal_{0};
  std::uint32_t pauseStart_ = 0;
  bool stopping_ = false, closing_ = false;
  std::unique_ptr<vy::Thread> sync_;
};

}  // namespace plyra

// The player's frame: a fixed-size main window over the playback engine.
// Its view area shows the pictures the decoder draws; the frame answers the
// commands of the service "qvzPreview" and writes its state changes on
// stdout, one line each ("state: playing", ...).
#pragma once

#include <QMainWindow>

#include <memory>
#include <string>

#include <platform/command_service.h>
#include <platform_qt/qt_platform.h>
#include <plyra/placement.h>
#include <plyra/play_engine.h>
#include <plyra/player_service.h>
#include <plyra/player_settings.h>

class QLabel;

namespace plyra {

class PlayerFrame : public QMainWindow, public PlayerCommandTarget {
public:
  PlayerFrame(const std::string& title, PlayerSettings settings);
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

protected:
  void closeEvent(QCloseEvent* e) override;
  void moveEvent(QMoveEvent* e) override;

private:
  LRESULT handle(UINT msg, WPARAM w, LPARAM l);
  void state(const std::string& what, const std::string& detail = {});
  void refuse(int stringId);
  void recordWindows();

  PlayerSettings settings_;
  vy::QtPictureSink* picture_;
  QLabel* status_;
  vy::QtMessageTarget owner_;
  vy::QtMessageTarget display_;
  CPlayEngine engine_;
  vy::CommandServer service_;
  InstanceFiles* instances_ = nullptr;
  RECT panel_{};
  std::string movie_;
  int endCount_ = 0;
  bool playing_ = false, paused_ = false, stopping_ = false, closing_ = false;
};

}  // namespace plyra

// The player's frame: a fixed-size main window with the player's menus over
// the player view (its control strip, meter and information panel).  The
// phone panel beside it shows the pictures the decoder draws, the first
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
#include <plyra/engine_view.h>
#include <plyra/placement.h>
#include <plyra/play_engine.h>
#include <plyra/player_service.h>
#include <plyra/player_settings.h>

#include "player_view.h"

class QAction;

namespace plyra {

class BrimletRenderer;
class CMobilePanel;
class OutputVolume;

class PlayerFrame : public QMainWindow, public PlayerCommandTarget {
public:
  // The panel starts with the remembered profile, else the program folder's.
  // `dialogs` (the system's when null) opens the movies and profiles.
  PlayerFrame(const std::string& title, PlayerSettings settings, const std::string& programFolder,
              PlayerDialogs* dialogs = nullptr);
  ~PlayerFrame() override;

  // Serves "qvzPreview"; false when another player owns it (this one then
  // runs without the service).
  bool StartService();
  // Places the two windows (the newest other player's, stored, centred).
  void PlaceAtStart(InstanceFiles* instances);

  // The view's commands.
  bool IsPlaying() const override { return view_->core().playing(); }
  void SetMovieFile(const std::string& path) override { view_->core().SetMovieFile(path); }
  bool LoadMovie() override;
  void StopMovie(bool beep) override { view_->core().StopMovie(beep); }
  void BringToTop() override;
  void PostPlay() override;
  void Pause(DWORD ms) override;
  void PlayMovie() { view_->core().PlayMovie(); }
  void PauseMovie() { view_->core().PauseMovie(); }
  const std::string& movieFile() const { return view_->core().movieFile(); }
  const PlayerSettings& settings() const { return settings_; }
  CMobilePanel& panel() { return *mobile_; }
  CPlayerView& view() { return *view_; }

protected:
  void closeEvent(QCloseEvent* e) override;
  void moveEvent(QMoveEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

private:
  LRESULT handle(UINT msg, WPARAM w, LPARAM l);
  void state(const std::string& what, const std::string& detail = {});
  void buildMenus(const std::string& title);
  void recordWindows();
  void savePositions();
  void loadProfile(const std::string& path);
  void openProfile();
  void showProperty();
  void syncLoop();

  PlayerSettings settings_;
  std::string programFolder_;
  vy::QtMessageTarget owner_;
  std::unique_ptr<CMobilePanel> mobile_;
  std::unique_ptr<BrimletRenderer> captions_;  // its window lives on the panel
  vy::QtMessageTarget display_;
  std::shared_ptr<OutputVolume> volume_;
  CPlayEngine engine_;
  EngineView engineView_;
  std::unique_ptr<PlayerDialogs> ownDialogs_;
  PlayerDialogs* dialogs_;
  CPlayerView* view_;  // the central widget
  vy::CommandServer service_;
  InstanceFiles* instances_ = nullptr;
  QTimer positionTimer_;  // stores the windows' places a moment after they move
  QAction* pauseAction_ = nullptr;
  std::atomic<bool> stopSync_{false};
  bool closing_ = false;
  std::unique_ptr<vy::Thread> sync_;
};

}  // namespace plyra

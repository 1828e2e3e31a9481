// The player view: the control strip (Stop, Play and Pause buttons, the
// mute button, the volume slider and the level meter), the display strip
// with the status text and the elapsed time, and the information panel,
// painted over the view's behaviour (PlayerViewCore).  The hit tests, the
// bitmaps, the tooltips, the meter's lines, the information lines and the
// layout are the core's rules; this widget draws them and passes the mouse,
// the timer and the slider on.
#pragma once

#include <QAbstractButton>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include <platform/message.h>

#include "plyra/caption_renderer.h"
#include "plyra/view_state.h"

class QSlider;

namespace plyra {

class CMixerVolume;
class CMobilePanel;
class MixerDevice;

// The file dialogs the view opens (scripted in tests).
class PlayerDialogs {
public:
  virtual ~PlayerDialogs() = default;
  // The movie to open ("" when cancelled), starting in `folder`.
  virtual std::string OpenMovie(QWidget* parent, const std::string& folder, const std::string& current) = 0;
  // The phone profile to open ("" when cancelled), starting in `folder`.
  virtual std::string OpenProfile(QWidget* parent, const std::string& folder) = 0;
};

// The system's file-open dialogs.
class QtPlayerDialogs : public PlayerDialogs {
public:
  std::string OpenMovie(QWidget* parent, const std::string& folder, const std::string& current) override;
  std::string OpenProfile(QWidget* parent, const std::string& folder) override;
};

// An owner-drawn bitmap button: base state 0..2, plus 3 while hovered,
// plus 3 more while pressed.
class CImageButton : public QAbstractButton {
public:
  explicit CImageButton(QWidget* parent);
  void SetState(int base);
  void EnableHover(bool on) { hover_ = on; }
  int stateIndex() const;

protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

private:
  int base_ = 1;
  bool hover_ = true, inside_ = false;
};

class CPlayerView : public QWidget, public ViewHost {
public:
  // `owner` is the window the view's message boxes belong to.
  CPlayerView(ViewEngine& engine, CMobilePanel& panel, CaptionRenderer& captions, PlayerDialogs& dialogs, HWND owner,
              QWidget* parent = nullptr);
  ~CPlayerView() override;

  PlayerViewCore& core() { return core_; }
  const PlayerViewCore& core() const { return core_; }

  // The mixer: opens it on `device` (none: "Mixer Open Error") and applies
  // the saved volume (AOutVolume; 0x80000000 keeps the current one).
  void OpenMixer(std::unique_ptr<MixerDevice> device, DWORD savedVolume);
  // The volume to store at exit; false when there is none to store.
  bool VolumeAtExit(DWORD* volume);
  void ToggleMute();
  int muteState() const { return muteState_; }
  // The level hold mark (scale 200) the meter shows.
  void SetLevelHold(std::function<int()> hold) { hold_ = std::move(hold); }

  // The Open command: the dialog, then the chosen movie is loaded.
  void OnOpen();
  // The folder the open dialog starts in; the chosen movie's folder is
  // handed to onReadFolder to be remembered.
  std::string readFolder;
  std::function<void(const std::string& folder)> onReadFolder;
  // State changes, as the core reports them, plus "caption MS TEXT" when
  // the caption shown changes and "link-shown" when a link picture shows.
  std::function<void(const std::string& what, const std::string& detail)> onState;
  // The Pause menu item's text (CP932).
  const std::string& pauseMenuText() const { return pauseText_; }

  QSlider* volumeSlider() const { return slider_; }
  QWidget* levelMeter() const { return meter_; }
  CImageButton* muteButton() const { return mute_; }
  int hoveredButton() const { return hovered_; }
  int pressedButton() const { return pressed_; }
  // Where an information line lies (its position in half rows; the line
  // pitch is 130 percent of the text height).
  QRect InfoRow(int halfRow) const;
  // The tooltip shown at a point of the view ("" where none).
  std::string TooltipAt(QPoint p) const;

  // ViewHost.
  void SetCaptionMarkup(const char* cuml) override;
  void CaptionsPlay() override;
  void CaptionsPause() override;
  void CaptionsStop() override;
  void CaptionsSync(int ms, bool reset) override;
  void CaptionsPaint() override;
  void PanelHidePicture() override;
  void PanelSetPictureSize(int width, int height) override;
  void PanelShow() override;
  void PanelLayout(int flags) override;
  void PanelSetStill(const StillPicture* picture) override;
  void PanelShowLinkImage() override;
  void PanelHideLinkImage() override;
  void ShowMessage(const std::string& text, bool exclamation) override;
  void Beep() override;
  std::string SelectMovieFile() override;
  void StartTimer() override;
  void StopTimer() override;
  void SetPauseMenuText(const std::string& text) override;
  void RefreshTooltips() override;
  void Redraw(int parts) override;
  DWORD Now() override;
  void Report(const std::string& what, const std::string& detail) override;

protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void leaveEvent(QEvent*) override;
  bool event(QEvent*) override;

private:
  void paintMeter(QWidget* meter);
  void setMute(int state);
  void state(const std::string& what, const std::string& detail);

  PlayerViewCore core_;
  CMobilePanel& panel_;
  CaptionRenderer& captions_;
  PlayerDialogs& dialogs_;
  HWND owner_;
  QTimer playTimer_;
  QSlider* slider_;
  QWidget* meter_;
  CImageButton* mute_;
  std::unique_ptr<CMixerVolume> mixer_;
  std::function<int()> hold_;
  std::string pauseText_;
  std::string shown_;  // the caption text last reported
  int hovered_ = 0, pressed_ = 0;
  int muteState_ = 1;
};

}  // namespace plyra

// The phone panel: a top-level window that looks like the chosen phone —
// its skin cut to the phone's outline, with the screen's picture, still,
// caption and link windows on it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QImage>
#include <QRegion>
#include <QWidget>

#include <platform_qt/qt_platform.h>

#include "plyra/movie_info.h"
#include "plyra/panel_layout.h"
#include "plyra/phone_profile.h"

class QLabel;

namespace plyra {

class CMobilePanel : public QWidget {
public:
  explicit CMobilePanel(QWidget* owner = nullptr);
  ~CMobilePanel() override;

  // Reads a profile and rebuilds the skin, the areas and the layout.
  void LoadProfile(const std::string& path);
  void LoadProfile(const PhoneProfile& profile);
  const PhoneProfile& profile() const { return profile_; }
  bool hasSkin() const { return skinLoaded_; }

  void Layout(int flags);
  int layoutFlags() const { return flags_; }
  const PanelLayout& layout() const { return layout_; }
  const PanelAreas& areas() const { return areas_; }

  void SetPictureSize(int width, int height);
  // Shows the picture window with this still (nullptr: the no-picture
  // bitmap at 128 x 96) and the caption window when the layout has captions.
  void SetStill(const StillPicture* picture);
  void HidePicture();
  void ShowLinkImage();
  void HideLinkImage();

  // Where the decoder draws.
  vy::QtPictureSink* GetDisplayWindow() const { return still_; }
  QWidget* pictureWindow() const { return picture_; }
  QWidget* linkWindow() const;
  // The caption renderer's window, moved onto the caption strip.
  void SetCaptionWindow(QWidget* window);
  QWidget* captionWindow() const { return caption_; }

  // Clicks on the panel and link messages go to the view.
  std::function<void()> onClick;
  std::function<void(const char* link)> onLink;

protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

private:
  void buildSkin();
  void buildLinkImage();

  PhoneProfile profile_;
  PanelAreas areas_;
  PanelLayout layout_;
  int flags_ = 0;
  bool skinLoaded_ = false;
  QImage skin_, turned_;
  QRegion region_, turnedRegion_;
  QWidget* picture_ = nullptr;
  vy::QtPictureSink* still_ = nullptr;
  QWidget* caption_ = nullptr;
  QLabel* link_ = nullptr;
  int stillWidth_ = 128, stillHeight_ = 96;
};

}  // namespace plyra

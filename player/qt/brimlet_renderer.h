// The player's caption renderer: CBrimlet behind the renderer interface the
// player's core calls.  Its caption window is a child of the given parent
// widget (hidden until the caller places and shows it); the link notices the
// caption window posts reach `linkTarget`, the window that shows links.
#pragma once

#include <string>

#include <brimlet/brimlet.h>
#include <platform_qt/qt_platform.h>

#include "plyra/caption_renderer.h"

class QWidget;

namespace plyra {

class BrimletRenderer : public CaptionRenderer {
public:
  BrimletRenderer(QWidget* parent, HWND linkTarget);
  ~BrimletRenderer() override;
  BrimletRenderer(const BrimletRenderer&) = delete;
  BrimletRenderer& operator=(const BrimletRenderer&) = delete;

  // The caption window, or null when it could not be made.
  QWidget* window() const { return brimlet_.Window(); }

  void SetTextForm(const TEXTFORM* form, const char* fontName) override { brimlet_.SetTextForm(form, fontName); }
  void LoadImageFont(const char* path, bool animate) override { brimlet_.LoadImageFont(path, animate); }
  void SetCUML(const char* markup) override { brimlet_.SetCUML(markup); }
  void Play() override { brimlet_.Play(); }
  void SetSyncPoint(std::uint32_t ms, bool restart) override { brimlet_.SetSyncPoint(ms, restart); }
  void OnPaint() override { brimlet_.OnPaint(); }
  void Pause() override { brimlet_.Pause(); }
  void Stop() override { brimlet_.Stop(); }
  std::string ShownText() const override { return brimlet_.ShownText(); }

private:
  vy::QtMessageTarget parent_;  // forwards the caption window's link notices
  CBrimlet brimlet_;
};

}  // namespace plyra

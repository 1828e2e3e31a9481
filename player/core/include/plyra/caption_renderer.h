// What the player asks of its caption renderer.  The player hands it the
// movie's caption markup unchanged and a clock; the renderer owns its caption
// window and everything drawn in it, and posts WM_PANEL_LINK to its parent
// when a link becomes current (lParam the link text) or ends (lParam null or
// an empty text).
//
// SetSyncPoint comes from the caption-sync thread every 20 ms; every other
// call comes from the interface thread.
#pragma once

#include <cstdint>
#include <string>

#include <brimlet/text_form.h>
#include <platform/types.h>

namespace plyra {

constexpr UINT WM_PANEL_LINK = 1825;
constexpr UINT WM_PANEL_CLICK = 1826;

// The caption grid of a phone model.
using ::TEXTFORM;

class CaptionRenderer {
public:
  virtual ~CaptionRenderer() = default;
  virtual void SetTextForm(const TEXTFORM* form, const char* fontName) = 0;
  virtual void LoadImageFont(const char* path, bool animate) = 0;
  // The caption box payload (NUL-terminated) or null; copied by the renderer.
  virtual void SetCUML(const char* markup) = 0;
  virtual void Play() = 0;
  // Playing time in ms; `restart` marks the start of playback.
  virtual void SetSyncPoint(std::uint32_t ms, bool restart) = 0;
  // The view's play timer, every 100 ms.
  virtual void OnPaint() = 0;
  // Pauses, and resumes on the next call.
  virtual void Pause() = 0;
  virtual void Stop() = 0;
  // The caption text shown now (UTF-8; empty when none), for tools and tests.
  virtual std::string ShownText() const = 0;
};

// The renderer of a player built without captions: it takes every call and
// shows nothing.
class NullCaptionRenderer : public CaptionRenderer {
public:
  void SetTextForm(const TEXTFORM*, const char*) override {}
  void LoadImageFont(const char*, bool) override {}
  void SetCUML(const char*) override {}
  void Play() override {}
  void SetSyncPoint(std::uint32_t, bool) override {}
  void OnPaint() override {}
  void Pause() override {}
  void Stop() override {}
  std::string ShownText() const override { return {}; }
};

}  // namespace plyra

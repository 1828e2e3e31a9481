// The caption renderer of the player: it reads a movie's caption markup,
// follows the playing time and draws the caption of the moment in its own
// caption window, on the phone's text grid.
//
// Threads: SetSyncPoint may be called from any thread (the player's
// caption-sync thread calls it every 20 ms); it only stores the time and asks
// the caption window for an update.  Every other call, and all drawing, runs
// on the GUI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "brimlet/text_form.h"
#include "platform/message.h"
#include "platform/types.h"

class QWidget;

using HINSTANCE = void*;

class CBrimlet {
public:
  // Posted to the parent window when a link becomes current (lParam its
  // text, NUL-terminated, valid for the life of the process) or ends
  // (lParam an empty text); wParam is the caption window.
  static constexpr UINT kLinkMessage = 1825;

  explicit CBrimlet(HINSTANCE instance = nullptr);
  ~CBrimlet();
  CBrimlet(const CBrimlet&) = delete;
  CBrimlet& operator=(const CBrimlet&) = delete;

  // Makes the caption window, a hidden child of the parent's widget that the
  // caller places and shows.  The parent must be a Qt window handle with a
  // widget (vy::QtMessageTarget); null otherwise.  The handle returned is a
  // vy::QtMessageTarget whose widget() is the caption window.
  HWND Create(HWND parent);
  // The caption window (null before Create or after its parent went).
  QWidget* Window() const;

  // The grid and the font face (CP932) of the system font.  Sizes are kept
  // within what a phone screen can hold.
  void SetTextForm(const TEXTFORM* form, const char* fontName);
  // The image font of the phone model; a missing or invalid file leaves the
  // system font in use.  With `animate`, fonts of several frames play them.
  // True when the image font was loaded.
  bool LoadImageFont(const char* path, bool animate);
  // The caption markup of the movie (NUL-terminated, copied), or null.
  void SetCUML(const char* markup);

  void Play();
  // The playing time in ms; `restart` says the clock starts again here.
  void SetSyncPoint(std::uint32_t ms, bool restart);
  // The player's play timer: catches up with the last time given.
  void OnPaint();
  // Pauses, and resumes on the next call.
  void Pause();
  void Stop();

  // The caption text shown now (UTF-8, line breaks as '\n'; empty when none)
  // and the current link (CP932; empty when none), for tools and tests.
  std::string ShownText() const;
  std::string CurrentLink() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What the player does with the commands of its service "qvzPreview".
#pragma once

#include <string>

#include <platform/types.h>

namespace plyra {

// The view's side of the commands (the frame's, in the program; a fake in
// tests).
class PlayerCommandTarget {
public:
  virtual ~PlayerCommandTarget() = default;
  virtual bool IsPlaying() const = 0;
  // Stores the path as the movie file (made a full path).
  virtual void SetMovieFile(const std::string& path) = 0;
  // Loads the movie file; false when it was refused (the file is cleared).
  virtual bool LoadMovie() = 0;
  virtual void StopMovie(bool beep) = 0;
  virtual void BringToTop() = 0;
  // Posts the Play command to the view.
  virtual void PostPlay() = 0;
  // The pause between letting go of a movie and opening the next one.
  virtual void Pause(DWORD ms) = 0;
};

// Runs one command text.  OpenFile and PlayFile without a quoted argument
// do nothing, nor do unknown names.  OpenFile stops a movie that plays
// before it loads the new one (the two would share one engine), and PlayFile
// posts Play only when the file loaded.
void RunServiceCommand(const std::string& text, PlayerCommandTarget& target);

}  // namespace plyra

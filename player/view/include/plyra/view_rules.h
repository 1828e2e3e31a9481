// The player view's control strip and information panel, as rules the
// widgets draw from: button hit tests and bitmaps, tooltips, the level
// meter's lines, the elapsed time and the information lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <platform/types.h>

#include "plyra/movie_info.h"

namespace plyra {

// Buttons by id (pressed and hovered button values of the view).
constexpr int kButtonNone = 0;
constexpr int kButtonStop = 1;
constexpr int kButtonPlay = 2;
constexpr int kButtonPause = 3;
constexpr int kButtonMute = 7;

// The strip's rectangles in view coordinates.
struct ControlStrip {
  RECT stop, play, pause, mute;  // the circles' bounding rectangles
  RECT slider, meter, display, info, buttons;
  POINT banner;
  int width = 0, height = 0;  // the whole view
};
// The strip as the player lays it out.
const ControlStrip& PlayerControlStrip();

// The button whose circle holds the point: its centre is nearer than half
// the circle's height (the distance truncated); the first circle wins.
int HitButton(const ControlStrip& strip, POINT p);

// What the buttons show.
struct ButtonState {
  bool hasFile = false, playing = false, paused = false;
  int hovered = kButtonNone, pressed = kButtonNone;
};
// The bitmap id of one circular button (Stop, Play or Pause).
int ButtonBitmap(int button, const ButtonState& s);

// Tooltip texts (CP932) in the current language; nothing where the tip is
// switched off.  `fileName` is the movie's path.
std::string SliderTooltip(bool playing);
std::optional<std::string> ButtonTooltip(int button, const ButtonState& s, const std::string& moviePath);

// One 2-pixel line of the level meter every 4 pixels.
enum class MeterColour { Black, Green, Red };
struct MeterLine {
  int x;
  MeterColour colour;
};
// `level` and `hold` on the scale of 200; dark when not playing or paused.
std::vector<MeterLine> MeterPattern(int meterWidth, int level, int hold, bool playing, bool paused);

// "HH:MM:SS.T" of the time played, never beyond the movie's duration.
std::string ElapsedText(std::int64_t elapsedMs, std::int64_t durationMs);

// The information panel's input.
struct InfoState {
  std::string description;  // the profile's model name
  int lcdWidth = 0, lcdHeight = 0;
  bool hasFile = false;
  std::string fileName;  // name and extension
  std::uint64_t fileSize = 0;
  long maxContentSize = 0;
  std::int32_t durationMs = 0;
  std::uint32_t videoAvgBitrate = 0;
  int width = 0, height = 0;
  AudioProbe audio;  // type 1 QCELP (rate = its mode), 2 MP3
  bool audioModeOk = true;
  bool captions = false;
  bool playing = false;
  int frameRate = 0;  // frames per second x 100
  int viewMode = 0;
  std::string linkText;
};
enum class InfoColour { Black, Red, Blue };
struct InfoLine {
  std::string text;  // CP932
  InfoColour colour;
  int halfRow;  // position in half lines from the top
};
std::vector<InfoLine> InformationLines(const InfoState& s);
// The audio line alone ("Audio mode: ...").
std::string AudioLine(const AudioProbe& audio);

}  // namespace plyra

/*
 * Turns the view's state into what the widgets draw, without drawing or keeping anything itself.
 * The strip's fixed rectangles feed the hit test, whose button id then goes into the hovered and
 * pressed fields that choose bitmaps. Texts come from the numbered string table or are formatted
 * here. The functions work from their arguments alone, so the same state gives the same picture,
 * and the caller decides when to ask again.
 */
#include "plyra/view_rules.h"

#include <cmath>
#include <cstdio>

#include "plyra/texts.h"

namespace plyra {

const ControlStrip& PlayerControlStrip() {
  static const ControlStrip s = [] {
    ControlStrip c;
    // The information panel holds its fullest form: eleven and a half rows
    // at 130 percent of 12 pixels.
    c.width = 320;
    // The rows below stack with 4 pixels between them: the panel ends at 192, the display runs
    // from 196 to 216 and the buttons start at 220.
    c.height = 288;
    c.info = RECT{4, 4, 316, 192};
    c.display = RECT{4, 196, 316, 216};
    c.buttons = RECT{4, 220, 316, 260};
    c.stop = RECT{12, 224, 44, 256};
    c.play = RECT{52, 224, 84, 256};
    c.pause = RECT{92, 224, 124, 256};
    c.mute = RECT{134, 228, 158, 252};
    c.slider = RECT{166, 224, 312, 240};
    c.meter = RECT{166, 243, 312, 256};
    c.banner = POINT{4, 264};
    return c;
  }();
  return s;
}

int HitButton(const ControlStrip& strip, POINT p) {
  const std::pair<const RECT*, int> circles[] = {
      {&strip.stop, kButtonStop}, {&strip.play, kButtonPlay}, {&strip.pause, kButtonPause}, {&strip.mute, kButtonMute}};
  for (const auto& [r, id] : circles) {
    const double cx = (r->left + r->right) / 2.0, cy = (r->top + r->bottom) / 2.0;
    const long distance = static_cast<long>(std::hypot(p.x - cx, p.y - cy));
    // For Stop the centre is (28,240) and the limit 16. A point at (43,240) is 15 away and hits,
    // one at (44,240) is 16 away and misses; 15.9 is cut to 15 and still hits.
    if (distance < (r->bottom - r->top) / 2) return id;
  }
  return kButtonNone;
}

int ButtonBitmap(int button, const ButtonState& s) {
  const bool hover = s.hovered == button;
  // A button looks held only while the pointer is on it, so dragging off a pressed button shows it
  // released.
  const bool held = hover && s.pressed == button;
  switch (button) {
    case kButtonStop:
      if (!s.playing) return 186;
      return held ? 205 : hover ? 151 : 146;
    case kButtonPlay:
      if (!s.hasFile) return 184;
      if (!s.playing) return held ? 204 : hover ? 149 : 144;
      // During play the Play button reacts to the pointer only when paused, where it serves to
      // resume.
      if (!s.paused || !hover) return 175;
      return held ? 212 : 180;
    case kButtonPause:
      if (!s.playing) return 183;
      if (!s.paused) return held ? 206 : hover ? 150 : 145;
      return held ? 207 : hover ? 179 : 178;
  }
  return 0;
}

std::string SliderTooltip(bool playing) { return LoadString(playing ? 64 : 71); }

std::optional<std::string> ButtonTooltip(int button, const ButtonState& s, const std::string& moviePath) {
  switch (button) {
    case kButtonStop: return LoadString(s.playing ? 66 : 73);
    case kButtonPlay:
      if (s.playing) return LoadString(s.paused ? 67 : 68);
      if (!s.hasFile) return LoadString(75);
      {
        const size_t slash = moviePath.find_last_of('/');
        const std::string name = slash == std::string::npos ? moviePath : moviePath.substr(slash + 1);
        // Text 76 has to contain %s, where the name goes in. Splicing it sets no limit on the
        // name's length.
        const std::string& format = LoadString(76);
        const size_t at = format.find("%s");
        return format.substr(0, at) + name + format.substr(at + 2);
      }
    case kButtonPause:
      if (s.playing) return LoadString(s.paused ? 67 : 69);
      return LoadString(72);
  }
  return std::nullopt;
}

// For a meter 146 wide w is 136, giving 34 lines. Level 100 makes bar 68, which lights x = 0 to
// 64; lines from x = 92 on are red when lit, as 136 * 2 / 3 is 90. A negative level lights no bar.
std::vector<MeterLine> MeterPattern(int meterWidth, int level, int hold, bool playing, bool paused) {
  const int w = meterWidth - 10;
  int bar = -1, mark = -1;
  if (playing && !paused) {
    bar = level * w / 200;
    // Clearing the low two bits puts the mark on one of the lines drawn: hold 199 at w = 136 gives
    // 135, then 132. A hold below 1 marks the first line.
    mark = hold >= 1 ? ((hold * w / 200) & ~3) : 0;
  }
  std::vector<MeterLine> lines;
  for (int x = 0; x < w; x += 4) {
    MeterColour c = MeterColour::Black;
    if (x < bar || x == mark) c = x > w * 2 / 3 ? MeterColour::Red : MeterColour::Green;
    lines.push_back(MeterLine{x, c});
  }
  return lines;
}

std::string ElapsedText(std::int64_t elapsedMs, std::int64_t durationMs) {
  std::int64_t t = elapsedMs;
  if (t > durationMs) t = durationMs;
  // This comes after the duration limit, so a negative duration also ends as zero. For example
  // 3725450 ms gives 01:02:05.4, and the hours start again at 24.
  if (t < 0) t = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%01d", static_cast<int>(t / 3600000 % 24),
                static_cast<int>(t / 60000 % 60), static_cast<int>(t / 1000 % 60), static_cast<int>(t / 100 % 10));
  return buf;
}

namespace {
std::string format(const char* f, auto... args) {
  // Longer results are cut to 511 characters; file names and link texts are added without passing
  // through here.
  char buf[512];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}
}  // namespace

std::string AudioLine(const AudioProbe& a) {
  const int type = a.type, rate = a.bitRate, sampleRate = a.rate, channels = a.channels;
  if (type == 1) {
    const int mode = a.rate;
    static const char* const modes[] = {"6.8kbps(Mono)", "14kbps(Mono)", "variable Half Rate", "variable Full Rate"};
    if (mode >= 0 && mode <= 3) return std::string("Audio mode: QCELP ") + modes[mode];
  } else if (type == 2) {
    static const char* const layouts[] = {"Unknown", "Mono", "Stereo"};
    const char* layout = channels >= 0 && channels <= 2 ? layouts[channels] : layouts[0];
    const int khz = sampleRate / 1000, rest = sampleRate % 1000;
    // Whole hundreds get one decimal, so 44100 gives 44.1 and 48000 gives 48.0. Other rates get
    // two, so 22050 has a rest of 50 and gives 22.05.
    if (sampleRate % 100 == 0) return format("Audio mode: MP3 %dkbps/%d.%dkHz(%s)", rate, khz, rest / 100, layout);
    return format("Audio mode: MP3 %dkbps/%d.%02dkHz(%s)", rate, khz, rest / 10, layout);
  }
  return "Audio mode: (None)";
}

std::vector<InfoLine> InformationLines(const InfoState& s) {
  std::vector<InfoLine> lines;
  // Rows count in half lines and a line takes two. With everything shown, the model is at 0, the
  // file name at 5, the frame rate at 17 and the link at 21, which ends at 23, the eleven and a
  // half rows the panel is sized for.
  int row = 0;
  auto add = [&](std::string text, InfoColour c = InfoColour::Black) {
    lines.push_back(InfoLine{std::move(text), c, row});
    row += 2;
  };
  add("Model: " + s.description);
  add(format("LCD size: (%d,%d)", s.lcdWidth, s.lcdHeight));
  row += 1;  // half a line of space
  if (s.hasFile) {
    add("File name: " + s.fileName);
    add(format("File size: %llu bytes", static_cast<unsigned long long>(s.fileSize)),
        s.fileSize > static_cast<std::uint64_t>(s.maxContentSize) ? InfoColour::Red : InfoColour::Black);
    add(format("Time: %d.%d sec", s.durationMs / 1000, s.durationMs % 1000 / 100));
    if (s.videoAvgBitrate == 0)
      add("Video mode: (None)");
    else
      add(format("Video mode: %dkbps, size: (%d,%d)", static_cast<int>(s.videoAvgBitrate / 1000), s.width, s.height));
    add(AudioLine(s.audio), s.audioModeOk ? InfoColour::Black : InfoColour::Red);
    add(std::string("Telop: ") + (s.captions ? "Yes" : "No"));
  }
  if (s.playing) {
    // Zero means that no rate has been measured since play began.
    if (s.frameRate != 0) add(format("Frame rate: %d.%02d fps", s.frameRate / 100, s.frameRate % 100));
    if (s.viewMode == 0 && !s.linkText.empty()) {
      row += 2;  // two lines lower
      add(s.linkText, InfoColour::Blue);
    }
  }
  return lines;
}

}  // namespace plyra

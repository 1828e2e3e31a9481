/*
 * Feeds small tables of states to the functions that decide what the player view shows: which
 * button a point hits, which bitmap or tooltip a button gets, how the level meter lights, and how
 * times, audio modes and file information read as text. Plain values go in and ids, bitmap
 * numbers, strings or lists of lines come back, so no window or engine is needed. The expected
 * values are literal, which makes the tables the description of the rules. The language chosen
 * with SetEnglish outlives the call, so the tooltip test puts English back when it is done.
 */
#include <plyra/texts.h>
#include <plyra/view_rules.h>

#include <platform/codepage.h>

#include <gtest/gtest.h>

namespace {

using namespace plyra;

// A button is hit when the distance from its centre, cut to a whole number, is less than the
// radius. On the 32-pixel Play circle an offset of 15 hits and an offset of 16 misses. The point
// one pixel inside the corner lies about 21 pixels from the centre and misses, although it is
// inside the rectangle.
TEST(ViewRules, HitTest) {
  const ControlStrip& s = PlayerControlStrip();
  auto centre = [](const RECT& r) { return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; };
  const LONG half = (s.play.bottom - s.play.top) / 2;  // 16
  struct {
    const char* what;
    POINT p;
    int id;
  } cases[] = {
      {"Stop centre", centre(s.stop), kButtonStop},
      {"Play centre", centre(s.play), kButtonPlay},
      {"Pause centre", centre(s.pause), kButtonPause},
      {"mute centre", centre(s.mute), kButtonMute},
      {"just inside the radius", POINT{centre(s.play).x + half - 1, centre(s.play).y}, kButtonPlay},
      {"on the radius", POINT{centre(s.play).x + half, centre(s.play).y}, kButtonNone},
      {"a corner of the square is outside the circle", POINT{s.play.left + 1, s.play.top + 1}, kButtonNone},
      // 11.3 truncates to 11 < 12: inside the 24-pixel mute circle.
      {"diagonal, truncated", POINT{centre(s.mute).x + 8, centre(s.mute).y + 8}, kButtonMute},
      {"between the circles", POINT{(s.stop.right + s.play.left) / 2, centre(s.play).y}, kButtonNone},
      {"the information panel", centre(s.info), kButtonNone},
  };
  for (const auto& c : cases) EXPECT_EQ(HitButton(s, c.p), c.id) << c.what;
}

// The hovered and pressed columns hold button ids, where 1 changes Stop, 2 Play and 3 Pause, and 0
// means none. The pressed picture needs both columns to name the same button: with a movie ready,
// Play gives 204 for 2 and 2, but falls back to 144 when the pointer has left. A button that
// cannot act ignores both, as Play does with 175 while the movie runs. Pausing makes Play usable
// again and gives Pause a different set of pictures.
TEST(ViewRules, ButtonBitmaps) {
  struct {
    bool file, playing, paused;
    int hovered, pressed;
    int stop, play, pause;
  } cases[] = {
      // no movie
      {false, false, false, 0, 0, 186, 184, 183},
      {false, false, false, 2, 2, 186, 184, 183},
      // a movie, not playing
      {true, false, false, 0, 0, 186, 144, 183},
      {true, false, false, 1, 0, 186, 144, 183},
      {true, false, false, 2, 0, 186, 149, 183},
      {true, false, false, 2, 2, 186, 204, 183},
      {true, false, false, 0, 2, 186, 144, 183},  // held but moved away
      // playing
      {true, true, false, 0, 0, 146, 175, 145},
      {true, true, false, 1, 0, 151, 175, 145},
      {true, true, false, 1, 1, 205, 175, 145},
      {true, true, false, 2, 2, 146, 175, 145},
      {true, true, false, 3, 0, 146, 175, 150},
      {true, true, false, 3, 3, 146, 175, 206},
      // paused
      {true, true, true, 0, 0, 146, 175, 178},
      {true, true, true, 2, 0, 146, 180, 178},
      {true, true, true, 2, 2, 146, 212, 178},
      {true, true, true, 3, 0, 146, 175, 179},
      {true, true, true, 3, 3, 146, 175, 207},
  };
  for (const auto& c : cases) {
    ButtonState s{c.file, c.playing, c.paused, c.hovered, c.pressed};
    // Names the row in a failure of any of the three checks below, which would otherwise report
    // bare bitmap numbers.
    SCOPED_TRACE(testing::Message() << c.file << c.playing << c.paused << " hover " << c.hovered << " pressed "
                                    << c.pressed);
    EXPECT_EQ(ButtonBitmap(kButtonStop, s), c.stop);
    EXPECT_EQ(ButtonBitmap(kButtonPlay, s), c.play);
    EXPECT_EQ(ButtonBitmap(kButtonPause, s), c.pause);
  }
}

TEST(ViewRules, Tooltips) {
  SetEnglish(true);
  const std::string path = "/home/u/movies/clip01.qvz";
  struct {
    bool file, playing, paused;
    int button;
    // No value means that no tooltip text exists for the button, which is a different result from
    // an empty string.
    std::optional<std::string> tip;
  } cases[] = {
      {false, false, false, kButtonStop, "Stop button. Press to stop playing."},
      {false, false, false, kButtonPlay, "Play button. Can't start playing until the open file name is specified."},
      {true, false, false, kButtonPlay, "Ready for playing: clip01.qvz"},
      {true, false, false, kButtonPause, "Pause button. Press to pause or resume."},
      {true, true, false, kButtonStop, "Press to stop playing."},
      {true, true, false, kButtonPlay, "Now playing. Press \"Stop\" button to stop."},
      {true, true, true, kButtonPlay, "Playing is paused. Press to resume."},
      {true, true, false, kButtonPause, "Now playing. Press to pause."},
      {true, true, true, kButtonPause, "Playing is paused. Press to resume."},
      {true, true, false, kButtonMute, std::nullopt},
      {true, true, false, kButtonNone, std::nullopt},
  };
  for (const auto& c : cases) {
    ButtonState s{c.file, c.playing, c.paused, c.button, 0};
    // The path is passed only in rows that have a file. The ready text shows just its last
    // component, so "/home/u/movies/clip01.qvz" gives "clip01.qvz".
    EXPECT_EQ(ButtonTooltip(c.button, s, c.file ? path : ""), c.tip) << c.button << c.playing << c.paused;
  }
  EXPECT_EQ(SliderTooltip(false), "Audio level adjustment.");
  EXPECT_EQ(SliderTooltip(true), "Audio playing level.");
  SetEnglish(false);
  // The Japanese texts come back in code page 932, so the UTF-8 literal has to be converted before
  // the bytes can match.
  EXPECT_EQ(*ButtonTooltip(kButtonPlay, ButtonState{true, false, false, 2, 0}, path),
            vy::utf8ToCp932("ファイル再生できます: clip01.qvz"));
  EXPECT_EQ(SliderTooltip(true), vy::utf8ToCp932("再生レベルを調整します．"));
  // Later tests in the same process would otherwise get Japanese texts.
  SetEnglish(true);
}

// Turns the meter lines into one character each, left to right, so that a whole meter can be
// compared and read as a string. A colour that is neither black nor green counts as red.
std::string pattern(const std::vector<MeterLine>& lines) {
  std::string s;
  for (const auto& l : lines) s += l.colour == MeterColour::Black ? '.' : l.colour == MeterColour::Green ? 'g' : 'r';
  return s;
}

TEST(ViewRules, MeterPattern) {
  // A 70-pixel meter draws 60 pixels: 15 lines, red beyond x = 40.
  struct {
    const char* what;
    int level, hold;
    bool playing, paused;
    const char* lines;
  } cases[] = {
      {"stopped is dark", 200, 200, false, false, "..............."},
      {"paused is dark", 200, 200, true, true, "..............."},
      {"silence lights the first line", 0, 0, true, false, "g.............."},
      {"no peak yet", 0, -100, true, false, "g.............."},
      {"half", 100, 0, true, false, "gggggggg......."},
      {"full", 200, 0, true, false, "gggggggggggrrrr"},
      {"a hold mark alone", 0, 150, true, false, "...........r..."},
      {"hold mark on its line", 50, 90, true, false, "gggg..g........"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pattern(MeterPattern(70, c.level, c.hold, c.playing, c.paused)), c.lines) << c.what;
  // A stopped meter still returns its full set of lines, coloured black, and the last one stands
  // at 14 * 4 = 56.
  auto lines = MeterPattern(70, 0, 0, false, false);
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[1].x, 4);
  EXPECT_EQ(lines.back().x, 56);
}

// Times are in milliseconds and are cut to tenths, not rounded: 29999 gives 29.9. The elapsed time
// is limited to the range from zero to the duration before it is split, so 45000 in a movie of
// 12345 reads 12.3. 90000000 is 25 hours and shows as 01.
TEST(ViewRules, ElapsedText) {
  struct {
    std::int64_t elapsed, duration;
    const char* text;
  } cases[] = {
      {0, 30000, "00:00:00.0"},           {1234, 30000, "00:00:01.2"},
      {29999, 30000, "00:00:29.9"},       {31000, 30000, "00:00:30.0"},  // never beyond the duration
      {45000, 12345, "00:00:12.3"},       {3723400, 4000000, "01:02:03.4"},
      {90000000, 90000000, "01:00:00.0"},  // hours modulo 24
      {-50, 30000, "00:00:00.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(ElapsedText(c.elapsed, c.duration), c.text) << c.elapsed;
}

// The meaning of the rate depends on the type. For type 1 it is a mode number from 0 to 3 that
// selects the QCELP text, while for type 2 it is a sampling rate in Hz. The kHz figure is cut to
// two decimals and loses one trailing zero: 11025 gives 11.02 and 16000 gives 16.0.
TEST(ViewRules, AudioLines) {
  struct {
    int type, kbps, rate, channels;
    const char* line;
  } cases[] = {
      {1, 0, 0, 0, "Audio mode: QCELP 6.8kbps(Mono)"},
      {1, 0, 1, 0, "Audio mode: QCELP 14kbps(Mono)"},
      {1, 0, 2, 0, "Audio mode: QCELP variable Half Rate"},
      {1, 0, 3, 0, "Audio mode: QCELP variable Full Rate"},
      {2, 64, 22050, 2, "Audio mode: MP3 64kbps/22.05kHz(Stereo)"},
      {2, 32, 16000, 1, "Audio mode: MP3 32kbps/16.0kHz(Mono)"},
      {2, 128, 44100, 2, "Audio mode: MP3 128kbps/44.1kHz(Stereo)"},
      {2, 24, 11025, 1, "Audio mode: MP3 24kbps/11.02kHz(Mono)"},
      {2, 48, 24000, 0, "Audio mode: MP3 48kbps/24.0kHz(Unknown)"},
      {0, 0, 0, 0, "Audio mode: (None)"},
      {-1, 0, 0, 0, "Audio mode: (None)"},
  };
  for (const auto& c : cases) EXPECT_EQ(AudioLine(AudioProbe{c.type, c.kbps, c.rate, c.channels}), c.line);
}

TEST(ViewRules, InformationLines) {
  InfoState s;
  s.description = "Zelk ZK201";
  s.lcdWidth = 144;
  s.lcdHeight = 176;
  auto texts = [](const std::vector<InfoLine>& lines) {
    std::vector<std::string> t;
    for (const auto& l : lines) t.push_back(l.text);
    return t;
  };
  // Without a file the list stops after the two lines about the phone model.
  EXPECT_EQ(texts(InformationLines(s)), (std::vector<std::string>{"Model: Zelk ZK201", "LCD size: (144,176)"}));

  s.hasFile = true;
  s.fileName = "clip01.qvz";
  s.fileSize = 245760;
  s.maxContentSize = 245760;
  s.durationMs = 12345;
  // Bits per second are cut to whole kbps, so this still reads 64kbps.
  s.videoAvgBitrate = 64999;
  s.width = 176;
  s.height = 144;
  s.audio = AudioProbe{2, 40, 22050, 1};
  s.audioModeOk = false;
  s.captions = true;
  auto lines = InformationLines(s);
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"Model: Zelk ZK201", "LCD size: (144,176)", "File name: clip01.qvz",
                                                    "File size: 245760 bytes", "Time: 12.3 sec",
                                                    "Video mode: 64kbps, size: (176,144)",
                                                    "Audio mode: MP3 40kbps/22.05kHz(Mono)", "Telop: Yes"}));
  EXPECT_EQ(lines[2].halfRow, 5);                 // half a line below the LCD line
  EXPECT_EQ(lines[3].colour, InfoColour::Black);  // at the limit
  EXPECT_EQ(lines[6].colour, InfoColour::Red);    // a mode the model does not list

  // The same state is changed step by step from here on, so fields not set again keep their
  // earlier values. One byte more than the limit is enough to turn the size line red.
  s.fileSize = 245761;
  s.videoAvgBitrate = 0;
  s.audioModeOk = true;
  s.captions = false;
  s.playing = true;
  // The rate is in hundredths of a picture per second, and its line appears now that the movie is
  // playing.
  s.frameRate = 1505;
  s.linkText = "http://example.org/";
  lines = InformationLines(s);
  EXPECT_EQ(lines[3].colour, InfoColour::Red);  // beyond MaxContentSize
  EXPECT_EQ(lines[5].text, "Video mode: (None)");
  EXPECT_EQ(lines[6].colour, InfoColour::Black);
  EXPECT_EQ(lines[7].text, "Telop: No");
  // Stops the test before the lines at 8 and 9 are read from a list that is too short.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[8].text, "Frame rate: 15.05 fps");
  EXPECT_EQ(lines[9].text, "http://example.org/");
  EXPECT_EQ(lines[9].colour, InfoColour::Blue);
  EXPECT_EQ(lines[9].halfRow, lines[8].halfRow + 4);  // two lines lower
  s.viewMode = 2;                                     // the link shows in the default view only
  EXPECT_EQ(InformationLines(s).size(), 9u);
  // Files beyond 4 GB keep their size.
  s.fileSize = 5000000000ull;
  // Held in 32 bits, this size would wrap to 705032704.
  EXPECT_EQ(InformationLines(s)[3].text, "File size: 5000000000 bytes");
}

}  // namespace

// The painted player view over its core: the Play button without a movie
// opens the (scripted) file dialog and plays what was chosen; the mute
// button and the slider drive the mixer; the strip is painted from the
// core's rules; every bitmap the view names is drawn.
#include <QApplication>
#include <QMouseEvent>
#include <QSlider>

#include <gtest/gtest.h>

#include <set>

#include <platform/msgbox.h>

#include "mobile_panel.h"
#include "player_bitmaps.h"
#include "player_view.h"
#include "plyra/mixer_volume.h"
#include "plyra/texts.h"

namespace {

using namespace plyra;

// Makes the one QApplication of the process on first use. Later fixtures find it through
// instance(), and it is not deleted between tests. English is set each time, so the texts compared
// below do not depend on an earlier test.
struct App {
  App() {
    // Static, because QApplication goes on using argc and argv after this constructor returns.
    static int argc = 1;
    static char arg0[] = "plyra_view_qt_test";
    static char* argv[] = {arg0, nullptr};
    if (!QApplication::instance()) new QApplication(argc, argv);
    SetEnglish(true);
  }
};

// An engine that accepts any file and decodes nothing. It records the path and counts the opens,
// and its movie never finishes by itself, so playback lasts until the test stops it.
class FakeEngine : public ViewEngine {
public:
  void SetMoviePath(const std::string& p) override { path = p; }
  int CheckFile() override { return 0; }
  bool ReadFileInfo(const std::string& p, MovieFileInfo* info) override {
    info->durationMs = 4000;
    info->width = 128;
    info->height = 96;
    // "/movies/new/sea.qvz" gives "sea.qvz". Without a slash, rfind returns npos, and npos + 1
    // wraps to 0, which keeps the whole name.
    info->fileName = p.substr(p.rfind('/') + 1);
    info->fileSize = 1000;
    return true;
  }
  AudioProbe ProbeAudioMode(const std::string&) override { return AudioProbe{1, 0, 1, 1}; }
  std::optional<std::string> ReadCaptionBox(const std::string&) override { return std::nullopt; }
  StillPicture DecodeFirstFrame(const std::string&) override { return {}; }
  // The comma counts the call and then returns 1, whatever the count is.
  int Open() override { return ++opens, 1; }
  void TogglePause() override {}
  void Stop() override {}
  bool IsFinished() override { return false; }
  // Each finished block reports level 150, so a level of 0 in the core can only come from the
  // core's own rules.
  bool OnBlockDone(WAVEHDR*, int* level, int*) override { return *level = 150, true; }
  void GetDisplayIncrement(unsigned long* t, unsigned long* r) override { *t = 0, *r = 1000; }
  std::string path;
  int opens = 0;
};

// Returns `answer` without showing a window; its initial empty value stands for a cancelled
// dialog.
class ScriptedDialogs : public PlayerDialogs {
public:
  std::string OpenMovie(QWidget*, const std::string& folder, const std::string&) override {
    ++asked;
    startFolder = folder;
    return answer;
  }
  std::string OpenProfile(QWidget*, const std::string&) override { return {}; }
  std::string answer, startFolder;
  int asked = 0;
};

// The view takes ownership of the device, so the volume and mute flag live in the test and are
// reached by pointer. The test can then read them at any time, even after another device has been
// opened.
class FakeMixer : public MixerDevice {
public:
  explicit FakeMixer(std::uint32_t* v, bool* m) : volume(v), muted(m) {}
  bool hasVolume() const override { return true; }
  bool hasMute() const override { return true; }
  bool readVolume(std::uint32_t* v) override { return *v = *volume, true; }
  bool writeVolume(std::uint32_t v) override { return *volume = v, true; }
  bool readMute(bool* on) override { return *on = *muted, true; }
  bool writeMute(bool on) override { return *muted = on, true; }
  std::uint32_t* volume;
  bool* muted;
};

// Member order matters: the application must exist before any widget, and the view holds
// references to the engine, panel, captions and dialogs, so it is built after them and destroyed
// before them.
struct ViewTest : testing::Test {
  App app;
  FakeEngine engine;
  ScriptedDialogs dialogs;
  CMobilePanel panel;
  NullCaptionRenderer captions;
  CPlayerView view{engine, panel, captions, dialogs, nullptr};
  std::vector<std::string> states;
  ViewTest() {
    view.onState = [this](const std::string& what, const std::string&) { states.push_back(what); };
  }

  // Sends a move, a press and a release to the centre of `r`. The move carries no button, and the
  // release names the left button but no longer lists it as held. sendEvent delivers directly, so
  // the effects are complete on return.
  void click(const RECT& r) {
    const QPointF at((r.left + r.right) / 2.0, (r.top + r.bottom) / 2.0);
    QMouseEvent move(QEvent::MouseMove, at, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QMouseEvent press(QEvent::MouseButtonPress, at, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, at, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &move);
    QApplication::sendEvent(&view, &press);
    QApplication::sendEvent(&view, &release);
  }
};

TEST_F(ViewTest, PlayWithoutAMovieAsksForOneAndPlaysIt) {
  const ControlStrip& strip = PlayerControlStrip();
  view.readFolder = "/movies";
  std::string remembered;
  view.onReadFolder = [&](const std::string& f) { remembered = f; };

  // Cancelled: nothing is loaded or played.
  click(strip.play);
  EXPECT_EQ(dialogs.asked, 1);
  EXPECT_EQ(dialogs.startFolder, "/movies");
  EXPECT_FALSE(view.core().playing());
  EXPECT_EQ(engine.opens, 0);
  EXPECT_TRUE(remembered.empty());

  // Chosen: the file is set, loaded with its own information, and plays.
  dialogs.answer = "/movies/new/sea.qvz";
  click(strip.play);
  EXPECT_EQ(dialogs.asked, 2);
  EXPECT_EQ(view.core().movieFile(), "/movies/new/sea.qvz");
  EXPECT_EQ(engine.path, "/movies/new/sea.qvz");
  EXPECT_EQ(view.core().fileInfo().fileName, "sea.qvz");
  EXPECT_TRUE(view.core().playing());
  EXPECT_EQ(engine.opens, 1);
  EXPECT_EQ(remembered, "/movies/new");
  EXPECT_EQ(view.readFolder, "/movies/new");
  // The list is compared whole, so it also proves that the cancelled click before reported no
  // state.
  EXPECT_EQ(states, (std::vector<std::string>{"loaded", "playing"}));

  // The Stop circle stops; Play then plays the same file without asking.
  click(strip.stop);
  EXPECT_FALSE(view.core().playing());
  click(strip.play);
  // The count stays at 2 while the opens rise to 2: the file survives a stop, and the engine is
  // opened afresh for each playback.
  EXPECT_EQ(dialogs.asked, 2);
  EXPECT_EQ(engine.opens, 2);
}

TEST_F(ViewTest, TheMuteButtonAndTheSliderDriveTheMixer) {
  std::uint32_t volume = 40000;
  bool muted = true;
  // No stored volume: the mixer's own is kept and shown; sound is on.
  view.OpenMixer(std::make_unique<FakeMixer>(&volume, &muted), kKeepVolume);
  // The slider holds only the upper byte, 40000 >> 8 = 156. Writing that back would give 156 * 256
  // = 39936, so an exact 40000 shows that placing the slider at start did not write to the mixer.
  EXPECT_EQ(volume, 40000u);
  EXPECT_FALSE(muted);
  EXPECT_EQ(view.volumeSlider()->value(), 40000 >> 8);
  EXPECT_EQ(view.muteState(), 1);
  EXPECT_EQ(view.muteButton()->toolTip().toStdString(), "Click to mute audio output.");

  view.volumeSlider()->setValue(255);
  // 255 * 256 = 65280, so the top of the slider stops short of 65535.
  EXPECT_EQ(volume, 65280u);
  DWORD stored = 0;
  ASSERT_TRUE(view.VolumeAtExit(&stored));
  EXPECT_EQ(stored, 65280u);

  view.muteButton()->click();
  EXPECT_TRUE(muted);
  EXPECT_EQ(view.muteState(), 2);
  EXPECT_EQ(view.muteButton()->toolTip().toStdString(), "Click to cancel audio muting.");
  // While muted the meter shows nothing.
  view.core().SetMovieFile("/m/a.qvz");
  view.core().LoadMovie();
  view.core().PlayMovie();
  // Stands for a finished sound block. The fake engine ignores the header, so null will do, and it
  // offers 150, which the mute must turn into 0.
  view.core().OnWaveOutDonePosted(nullptr);
  EXPECT_EQ(view.core().level(), 0);
  view.muteButton()->click();
  EXPECT_FALSE(muted);
  // A further block is delivered after unmuting, before the level is read again.
  view.core().OnWaveOutDonePosted(nullptr);
  EXPECT_EQ(view.core().level(), 150);

  // A stored volume is applied at start.
  view.OpenMixer(std::make_unique<FakeMixer>(&volume, &muted), 30000);
  // The stored value reaches the mixer unrounded, although the slider shows 30000 >> 8 = 117,
  // which alone would mean 29952.
  EXPECT_EQ(volume, 30000u);
  EXPECT_EQ(view.volumeSlider()->value(), 30000 >> 8);
}

TEST_F(ViewTest, NoMixerSaysSoAndStoresNoVolume) {
  std::vector<std::string> boxes;
  // Collects the message texts instead of showing a box that would wait for a user.
  vy::setMessageBoxPresenter([&](HWND, const std::string& text, const std::string&, unsigned) {
    boxes.push_back(text);
    return 1;
  });
  view.OpenMixer(nullptr, 30000);
  // The presenter refers to the local `boxes`, so it is taken out before that vector goes away.
  vy::setMessageBoxPresenter(nullptr);
  EXPECT_EQ(boxes, (std::vector<std::string>{"Mixer Open Error"}));
  DWORD stored = 7;
  EXPECT_FALSE(view.VolumeAtExit(&stored));
  view.muteButton()->click();  // no effect on any system, but the button still turns
  EXPECT_EQ(view.muteState(), 2);
}

TEST_F(ViewTest, TheStripIsPaintedFromTheRules) {
  const ControlStrip& s = PlayerControlStrip();
  view.core().SetMovieFile("/m/a.qvz");
  view.core().LoadMovie();
  // grab() paints the widget into a pixmap without showing it. The fixed format matters because
  // QImage comparison treats images of different formats as different.
  const QImage idle = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(idle.size(), QSize(s.width, s.height));
  EXPECT_EQ(QColor(idle.pixel(s.info.right - 3, s.info.bottom - 3)), QColor(0xE0, 0xE0, 0xE0));
  EXPECT_EQ(QColor(idle.pixel(s.display.left + 2, s.display.top + 2)), QColor(Qt::black));
  EXPECT_EQ(QColor(idle.pixel(s.buttons.right - 3, s.buttons.bottom - 3)), QColor(0x5E, 0x5E, 0x5E));
  // The status text in green at the left of the display strip.
  int green = 0;
  // Only the left half is scanned. Each pixel whose green is above 150 adds 1, and the black
  // background adds nothing, so the total measures the text drawn.
  for (int x = s.display.left; x < (s.display.left + s.display.right) / 2; ++x)
    for (int y = s.display.top; y < s.display.bottom; ++y) green += QColor(idle.pixel(x, y)).green() > 150;
  EXPECT_GT(green, 20);
  // Each circle shows its bitmap for the state.
  auto circle = [&](const QImage& img, const RECT& r) {
    // Cuts a 32x32 square at the circle's corner; it can equal a bitmap only if that bitmap has
    // the same size and the same pixels.
    return img.copy(static_cast<int>(r.left), static_cast<int>(r.top), 32, 32);
  };
  EXPECT_EQ(circle(idle, s.stop), PlayerBitmap(186));
  EXPECT_EQ(circle(idle, s.play), PlayerBitmap(144));
  EXPECT_EQ(circle(idle, s.pause), PlayerBitmap(183));
  view.core().PlayMovie();
  const QImage playing = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
  // No mouse event was sent, so the three changes come from the playing state alone.
  EXPECT_EQ(circle(playing, s.stop), PlayerBitmap(146));
  EXPECT_EQ(circle(playing, s.play), PlayerBitmap(175));
  EXPECT_EQ(circle(playing, s.pause), PlayerBitmap(145));
  // The tooltip over a circle is the core's.
  const QPoint overPlay((s.play.left + s.play.right) / 2, (s.play.top + s.play.bottom) / 2);
  EXPECT_EQ(view.TooltipAt(overPlay), LoadString(68));
  EXPECT_EQ(view.TooltipAt(QPoint(2, 2)), "");
}

// The information panel holds its fullest form: a movie playing with its
// frame rate and a link.
TEST_F(ViewTest, TheFullestInformationFitsThePanel) {
  InfoState full;
  full.hasFile = true;
  full.playing = true;
  full.frameRate = 1500;
  full.linkText = "http://zelk.example/";
  const std::vector<InfoLine> lines = InformationLines(full);
  // Stops here on a wrong count, as an empty list would let the loop below pass without checking a
  // row.
  ASSERT_EQ(lines.size(), 10u);
  const RECT& info = PlayerControlStrip().info;
  // A RECT's right and bottom lie just outside it, so the differences are the exact width and
  // height. contains() then needs the whole row inside, not just its top.
  const QRect infoRect(info.left, info.top, info.right - info.left, info.bottom - info.top);
  for (const InfoLine& line : lines)
    EXPECT_TRUE(infoRect.contains(view.InfoRow(line.halfRow)))
        << line.text << " ends at " << view.InfoRow(line.halfRow).bottom();
}

// Every bitmap the view picks exists, and the states of one button look
// different from each other.
TEST(PlayerBitmaps, EveryIdTheViewNamesIsDrawn) {
  App app;
  std::set<int> ids;
  // Three buttons with five two-way choices give 96 combinations. The set drops repeats, since
  // many combinations share a picture, and 18 ids remain.
  for (int button : {kButtonStop, kButtonPlay, kButtonPause})
    for (bool file : {false, true})
      for (bool playing : {false, true})
        for (bool paused : {false, true})
          for (int hovered : {kButtonNone, button})
            for (int pressed : {kButtonNone, button})
              ids.insert(ButtonBitmap(button, ButtonState{file, playing, paused, hovered, pressed}));
  EXPECT_EQ(ids.size(), 18u);
  // The mute button's index is a base of 0 to 2, plus 3 when hovered and 3 more when pressed, so
  // it runs from 0 to 8. Index 9 is the first outside and gives id 0 below.
  for (int i = 0; i < 9; ++i) ids.insert(MuteBitmapId(i));
  std::vector<QImage> seen;
  for (int id : ids) {
    const QImage img = PlayerBitmap(id);
    ASSERT_FALSE(img.isNull()) << id;
    EXPECT_EQ(img.width(), img.height()) << id;
    // Each picture is compared with all those before it, so two ids drawn alike fail wherever they
    // fall in the set.
    for (const QImage& other : seen) EXPECT_NE(img, other) << id;
    seen.push_back(img);
  }
  for (int id : {247, 236, 231}) EXPECT_FALSE(PlayerBitmap(id).isNull()) << id;
  EXPECT_TRUE(PlayerBitmap(999).isNull());
  EXPECT_EQ(MuteBitmapId(9), 0);
}

}  // namespace

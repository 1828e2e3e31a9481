/*
 * Drives the player view's core through loading, playing, pausing, stopping and the end of a
 * movie, with a fake engine and a fake host in place of the decoder and the window. Both fakes
 * write to one shared log, so a test can check what was called and also the order across the two.
 * Tests set the fakes' public fields to choose results, move the clock by hand, call the view as a
 * menu, button or notice would, and then read its state. The usual path is SetMovieFile,
 * LoadMovie, PlayMovie; clearing the log in between limits the later checks to the calls that
 * follow.
 */
#include <plyra/texts.h>
#include <plyra/view_state.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace plyra;

// Records the calls in order as short words.
struct Log {
  std::vector<std::string> calls;
  void add(std::string s) { calls.push_back(std::move(s)); }
  bool has(const std::string& s) const { return std::find(calls.begin(), calls.end(), s) != calls.end(); }
  int count(const std::string& s) const { return static_cast<int>(std::count(calls.begin(), calls.end(), s)); }
  // Returns the number of calls when the word was never logged, so a missing word ranks behind
  // every logged one. An order check therefore fails when its first word is missing.
  size_t index(const std::string& s) const { return std::find(calls.begin(), calls.end(), s) - calls.begin(); }
};

class FakeEngine : public ViewEngine {
public:
  explicit FakeEngine(Log& log) : log_(log) {}
  void SetMoviePath(const std::string& p) override { path = p, log_.add("path " + p); }
  // The comma logs the call first and then yields the result. The other one-line fakes that return
  // a value work the same way.
  int CheckFile() override { return log_.add("check"), checkResult; }
  // The fields are filled even when infoOk is false, so a refusal depends on the returned value
  // alone.
  bool ReadFileInfo(const std::string& p, MovieFileInfo* info) override {
    log_.add("info " + p);
    info->durationMs = 10000;
    info->width = 176;
    info->height = 144;
    // Without a slash rfind gives npos, and adding 1 wraps to 0, which keeps the whole name.
    info->fileName = p.substr(p.rfind('/') + 1);
    return infoOk;
  }
  AudioProbe ProbeAudioMode(const std::string&) override { return audio; }
  std::optional<std::string> ReadCaptionBox(const std::string&) override { return captions; }
  StillPicture DecodeFirstFrame(const std::string&) override { return still; }
  int Open() override { return log_.add("open"), openResult; }
  void TogglePause() override { log_.add("toggle"); }
  void Stop() override {
    log_.add("stop");
    decoderText.reset();  // the stop frees the decoder and its error text
  }
  bool IsFinished() override { return log_.add("finished?"), finished; }
  // Reports the same level for each finished sound block and ignores the header, which lets the
  // tests pass a null one.
  bool OnBlockDone(WAVEHDR*, int* level, int*) override { return *level = 120, true; }
  // Reports the tick count set by the test at 1000 ticks per second, so a tick here is a
  // millisecond.
  void GetDisplayIncrement(unsigned long* t, unsigned long* r) override { *t = ticks, *r = 1000; }

  std::string path;
  // A check result of 0 accepts the file. The tests use -9 and -10 as refusals.
  int checkResult = 0, openResult = 1;
  bool infoOk = true, finished = false;
  AudioProbe audio{1, 0, 3, 0};
  std::optional<std::string> captions;
  StillPicture still;
  // Owned here so that Stop() really frees it. A view that read the text after stopping would
  // touch freed memory.
  std::unique_ptr<std::string> decoderText;
  unsigned long ticks = 0;

private:
  Log& log_;
};

class FakeHost : public ViewHost {
public:
  explicit FakeHost(Log& log) : log_(log) {}
  // A null pointer means no captions and gets its own word, so that clearing the markup can be
  // checked as well.
  void SetCaptionMarkup(const char* c) override { log_.add(c ? std::string("cuml ") + c : "cuml none"); }
  void CaptionsPlay() override { log_.add("captions play"); }
  void CaptionsPause() override { log_.add("captions pause"); }
  void CaptionsStop() override { log_.add("captions stop"); }
  // Calls with an empty body leave no trace in the log, so no test depends on them.
  void CaptionsSync(int, bool) override {}
  void CaptionsPaint() override {}
  void PanelHidePicture() override {}
  void PanelSetPictureSize(int w, int h) override { log_.add("size " + std::to_string(w) + "x" + std::to_string(h)); }
  void PanelShow() override {}
  void PanelLayout(int flags) override { log_.add("layout " + std::to_string(flags)); }
  void PanelSetStill(const StillPicture* p) override { log_.add(p ? "still" : "no still"); }
  void PanelShowLinkImage() override { log_.add("link image"); }
  void PanelHideLinkImage() override {}
  void ShowMessage(const std::string& text, bool) override { log_.add("message " + text); }
  void Beep() override { log_.add("beep"); }
  std::string SelectMovieFile() override { return log_.add("dialog"), chosen; }
  void StartTimer() override {}
  void StopTimer() override {}
  void SetPauseMenuText(const std::string&) override {}
  void RefreshTooltips() override {}
  void Redraw(int) override {}
  DWORD Now() override { return now; }

  // Left empty, it stands for a cancelled file dialog.
  std::string chosen;
  DWORD now = 1000;

private:
  Log& log_;
};

// The order of the members matters: the fakes keep a reference to the log and the view is given
// both fakes, so the log has to be built first and destroyed last.
struct ViewTest : testing::Test {
  void SetUp() override { SetEnglish(true); }
  Log log;
  FakeEngine engine{log};
  FakeHost host{log};
  PlayerViewCore view{engine, host};
};

TEST_F(ViewTest, EndThenPlayStopsWithABeepThenPlaysFromTheStart) {
  view.SetMovieFile("/m/a.qvz");
  view.LoadMovie();
  view.PlayMovie();
  ASSERT_TRUE(view.playing());
  engine.finished = true;
  // The clock now stands 12 seconds after the start, 2 more than the 10-second movie, so the
  // elapsed text has to be limited.
  host.now += 12000;
  EXPECT_EQ(view.OnReaderEnd(), 0);
  EXPECT_EQ(view.endCount(), 1);
  // Standing at the end means playing and paused together with an end count of 1. That count is
  // what tells it apart from an ordinary pause.
  EXPECT_TRUE(view.paused());
  EXPECT_EQ(view.statusText(), LoadString(25));
  EXPECT_EQ(view.elapsedText(), "00:00:10.0");  // the duration, not the clock

  log.calls.clear();
  view.PlayMovie();  // the menu's Play is off while the movie stands at its end
  EXPECT_TRUE(log.calls.empty());
  view.OnButtonUp(kButtonPlay);  // the Play button at the end: stop with a beep
  EXPECT_FALSE(view.playing());
  // The count has to return to 0 here, or the next press would stop again instead of opening the
  // movie.
  EXPECT_EQ(view.endCount(), 0);
  EXPECT_TRUE(log.has("stop"));
  EXPECT_TRUE(log.has("beep"));
  EXPECT_FALSE(log.has("open"));

  log.calls.clear();
  view.OnButtonUp(kButtonPlay);  // and again: plays from the start
  EXPECT_TRUE(view.playing());
  EXPECT_FALSE(view.paused());
  EXPECT_TRUE(log.has("open"));
  // The host clock was not set back, so zero shows that the new run takes a new starting time.
  EXPECT_EQ(view.elapsedText(), "00:00:00.0");
}

// The Pause button would normally resume a paused movie. At the end there is nothing left to
// resume, so it stops with a beep and the engine is never told to toggle.
TEST_F(ViewTest, ResumeAtTheEndStopsToo) {
  view.SetMovieFile("/m/a.qvz");
  view.LoadMovie();
  view.PlayMovie();
  engine.finished = true;
  view.OnReaderEnd();
  log.calls.clear();
  view.OnButtonUp(kButtonPause);
  EXPECT_FALSE(view.playing());
  EXPECT_TRUE(log.has("beep"));
  EXPECT_FALSE(log.has("toggle"));
}

TEST_F(ViewTest, EndCheckRunsWhilePausedButOnlyCountsWhenNot) {
  view.SetMovieFile("/m/a.qvz");
  view.LoadMovie();
  view.PlayMovie();
  view.PauseMovie();
  ASSERT_TRUE(view.paused());
  engine.finished = true;
  log.calls.clear();
  // The view asks the engine even while paused, but does not count the end, although the answer is
  // yes.
  view.OnReaderEnd();
  EXPECT_TRUE(log.has("finished?"));  // the engine's end phase goes on
  EXPECT_EQ(view.endCount(), 0);
  view.PauseMovie();  // resume; the next notice ends the movie
  view.OnReaderEnd();
  EXPECT_EQ(view.endCount(), 1);
  EXPECT_TRUE(view.paused());
  // Not finished: nothing happens.
  engine.finished = false;
  // Stopping clears the end count of 1 left by the steps above, so the zero checked below belongs
  // to the new run.
  view.StopMovie(false);
  view.PlayMovie();
  view.OnReaderEnd();
  EXPECT_EQ(view.endCount(), 0);
  EXPECT_FALSE(view.paused());
}

// An end notice still queued when the movie was stopped counts no end: the
// next Play plays instead of stopping with a beep.
TEST_F(ViewTest, AnEndNoticeAfterTheStopCountsNoEnd) {
  view.SetMovieFile("/m/a.qvz");
  view.LoadMovie();
  view.PlayMovie();
  view.StopMovie(false);
  // Set after the stop, so the engine would confirm the end and the view must reject the notice
  // from its own state.
  engine.finished = true;
  view.OnReaderEnd();
  EXPECT_EQ(view.endCount(), 0);
  log.calls.clear();
  view.PlayMovie();
  EXPECT_TRUE(view.playing());
  EXPECT_FALSE(log.has("beep"));
}

TEST_F(ViewTest, DecoderErrorTextOutlivesTheStop) {
  view.SetMovieFile("/m/a.qvz");
  view.LoadMovie();
  view.PlayMovie();
  engine.decoderText = std::make_unique<std::string>("Decode error: bad VOP");
  // The view gets a bare pointer into text that the engine frees in Stop(). It has to copy the
  // text before it stops the movie, and show the copy afterwards.
  view.OnDecoderError(engine.decoderText->c_str());
  EXPECT_FALSE(view.playing());
  EXPECT_FALSE(log.has("beep"));
  ASSERT_FALSE(log.calls.empty());
  // The message has to be the last call of all, after everything the stop does.
  EXPECT_EQ(log.calls.back(), "message Decode error: bad VOP");
  EXPECT_LT(log.index("stop"), log.index("message Decode error: bad VOP"));
}

TEST_F(ViewTest, PlayWithoutAFileLoadsTheChosenOne) {
  host.chosen = "/m/chosen.qvz";
  engine.captions = "<cuml>hi</cuml>";
  view.PlayMovie();
  EXPECT_TRUE(log.has("dialog"));
  EXPECT_EQ(view.movieFile(), "/m/chosen.qvz");
  EXPECT_TRUE(log.has("check"));
  EXPECT_TRUE(log.has("info /m/chosen.qvz"));
  EXPECT_TRUE(log.has("cuml <cuml>hi</cuml>"));
  EXPECT_TRUE(view.captions());
  EXPECT_EQ(view.fileInfo().fileName, "chosen.qvz");
  // A chosen file goes through the same check as a loaded one before the engine opens it.
  EXPECT_LT(log.index("check"), log.index("open"));
  EXPECT_TRUE(view.playing());

  // A chosen file the reader refuses does not play.
  Log log2;
  // A second set of fakes with its own log keeps the calls of the first view out of these checks.
  FakeEngine e2{log2};
  FakeHost h2{log2};
  PlayerViewCore v2{e2, h2};
  h2.chosen = "/m/broken.qvz";
  e2.checkResult = -9;
  v2.PlayMovie();
  EXPECT_FALSE(v2.playing());
  EXPECT_FALSE(log2.has("open"));
  EXPECT_TRUE(log2.has("message " + LoadString(28)));
  // A refused file is forgotten, so the view is back in the state without a movie.
  EXPECT_EQ(v2.movieFile(), "");
  EXPECT_EQ(v2.statusText(), LoadString(10));

  // Cancel: nothing.
  Log log3;
  FakeEngine e3{log3};
  FakeHost h3{log3};
  PlayerViewCore v3{e3, h3};
  v3.PlayMovie();
  EXPECT_TRUE(log3.has("dialog"));
  EXPECT_FALSE(log3.has("open"));
}

TEST_F(ViewTest, PauseDoesNothingUnlessPlaying) {
  view.PauseMovie();
  EXPECT_FALSE(view.paused());
  EXPECT_FALSE(log.has("toggle"));
  view.SetMovieFile("/m/a.qvz");
  view.LoadMovie();
  view.PauseMovie();
  EXPECT_FALSE(view.paused());
  EXPECT_FALSE(log.has("toggle"));
  view.PlayMovie();
  // Play started at 1000, so 4 seconds have run when the pause begins.
  host.now = 5000;
  view.PauseMovie();
  EXPECT_TRUE(view.paused());
  EXPECT_EQ(log.count("toggle"), 1);
  EXPECT_EQ(view.statusText(), LoadString(23));
  host.now = 9000;  // four seconds paused do not count
  view.PauseMovie();
  // The timer brings the elapsed text up to date. 9000 - 1000 less the 4000 spent paused leaves
  // 4000, shown as 4.0.
  view.OnTimer();
  EXPECT_EQ(view.elapsedText(), "00:00:04.0");
}

// Goes through the ways a load can fail, then the comparison of the movie's sound with the modes
// the phone lists. A failure in reading the information gives the same message as a file that is
// not a movie.
TEST_F(ViewTest, LoadRefusalsAndAudioCheck) {
  struct {
    const char* what;
    int check;
    bool info;
    std::string message;
  } refusals[] = {
      {"the reader cannot open it", -9, true, LoadString(28)},
      {"not a movie", -10, true, LoadString(78)},
      {"information unreadable", 0, false, LoadString(78)},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    // Without this the message of an earlier row could satisfy the check of a later one.
    log.calls.clear();
    engine.checkResult = r.check;
    engine.infoOk = r.info;
    view.SetMovieFile("/m/bad.qvz");
    view.LoadMovie();
    EXPECT_TRUE(log.has("message " + r.message));
    EXPECT_EQ(view.movieFile(), "");
    EXPECT_EQ(view.statusText(), LoadString(10));
  }
  engine.checkResult = 0;
  engine.infoOk = true;
  PhoneProfile p;
  // The profile lists a single mode: 32 kbps, 22050 Hz, one channel. Only type 2 sound is compared
  // with the list, so the stereo row fails, while QCELP and missing sound pass without being
  // listed.
  p.audioModes = {{32, 22050, 1}};
  view.SetProfile(p);
  struct {
    AudioProbe audio;
    bool ok;
  } modes[] = {{{2, 32, 22050, 1}, true},
               {{2, 32, 22050, 2}, false},
               {{1, 0, 2, 0}, true},
               {{0, 0, 0, 0}, true},
               {{-1, 0, 0, 0}, true}};
  for (const auto& m : modes) {
    engine.audio = m.audio;
    view.SetMovieFile("/m/a.qvz");
    view.LoadMovie();
    EXPECT_EQ(view.infoState().audioModeOk, m.ok) << m.audio.type << " " << m.audio.channels;
  }
  // No first picture: the panel shows its no-picture bitmap; no captions.
  log.calls.clear();
  // The path from the last row is still set, so this loads the same movie again. The fake has no
  // picture and no captions unless a test supplies them.
  view.LoadMovie();
  EXPECT_TRUE(log.has("no still"));
  EXPECT_TRUE(log.has("cuml none"));
  EXPECT_TRUE(log.has("size 176x144"));
  EXPECT_EQ(view.statusText(), LoadString(26));
}

TEST_F(ViewTest, ProfileWithoutRotationLeavesTheLandscapeView) {
  PhoneProfile turning;
  view.SetProfile(turning);
  view.SetViewMode(kViewFullLandscape);
  EXPECT_EQ(view.viewMode(), kViewFullLandscape);
  // Only the first eight characters are compared, so whatever follows the 6 does not matter.
  EXPECT_EQ(log.calls.back().substr(0, 8), "layout 6");
  PhoneProfile fixed;
  fixed.rotation = 0;
  log.calls.clear();
  // The current view is no longer allowed under this profile, so setting the profile must also
  // change the view and lay out the panel again.
  view.SetProfile(fixed);
  EXPECT_EQ(view.viewMode(), kViewDefault);
  EXPECT_TRUE(log.has("layout 0"));
  EXPECT_FALSE(view.CanLandscape());
  // A view the phone cannot show is refused and the current one stays.
  view.SetViewMode(kViewFullLandscape);
  EXPECT_EQ(view.viewMode(), kViewDefault);
  view.SetViewMode(kViewFullPortrait);
  EXPECT_EQ(view.viewMode(), kViewFullPortrait);
  view.SetProfile(turning);  // other views stay
  EXPECT_EQ(view.viewMode(), kViewFullPortrait);
}

TEST_F(ViewTest, LinkClickPausesOnlyInTheDefaultViewWhilePlaying) {
  view.SetMovieFile("/m/a.qvz");
  view.LoadMovie();
  // A link can arrive before playing starts. It makes a click do nothing yet, and PlayMovie drops
  // it.
  view.OnLink("http://x/");
  view.OnPanelClick();  // not playing
  EXPECT_FALSE(log.has("link image"));
  view.PlayMovie();  // play clears the link
  EXPECT_EQ(view.linkText(), "");
  view.OnLink("mailto:a@b");
  // The link and the playing state stay as they are here, so the view mode alone decides that the
  // click is ignored.
  view.SetViewMode(kViewFullPortrait);
  view.OnPanelClick();
  EXPECT_FALSE(view.paused());
  view.SetViewMode(kViewDefault);
  view.OnPanelClick();
  EXPECT_TRUE(view.paused());
  EXPECT_TRUE(log.has("link image"));
  // A null link clears the text, just as starting to play does.
  view.OnLink(nullptr);
  EXPECT_EQ(view.linkText(), "");
}

// The ".." is resolved from the text of the path, and a relative name is joined to the current
// directory. The empty string has to stay empty because it means that no file is set; joined to
// the directory it would look like a file.
TEST_F(ViewTest, MovieFileIsKeptAsAFullPath) {
  view.SetMovieFile("/m/sub/../a.qvz");
  EXPECT_EQ(view.movieFile(), "/m/a.qvz");
  view.SetMovieFile("b.qvz");
  EXPECT_EQ(view.movieFile(), (std::filesystem::current_path() / "b.qvz").string());
  view.SetMovieFile("");
  EXPECT_EQ(view.movieFile(), "");
}

TEST_F(ViewTest, MenuEnablingLevelAndFrameRate) {
  EXPECT_FALSE(view.CanPlay());
  EXPECT_FALSE(view.CanProperty());
  view.SetMovieFile("/m/a.qvz");
  view.LoadMovie();
  EXPECT_TRUE(view.CanPlay());
  EXPECT_TRUE(view.CanOpen());
  EXPECT_FALSE(view.CanStop());
  view.PlayMovie();
  EXPECT_FALSE(view.CanPlay());
  EXPECT_FALSE(view.CanOpen());
  EXPECT_TRUE(view.CanStop());
  EXPECT_TRUE(view.CanPause());

  view.OnWaveOutDonePosted(nullptr);
  EXPECT_EQ(view.level(), 120);
  // The fake still reports 120, so the zero below comes from the view's mute state.
  view.SetMuteState(2);
  view.OnWaveOutDonePosted(nullptr);
  EXPECT_EQ(view.level(), 0);

  // 15 pictures drawn within 1000 ticks of 1000 per second: 15.00 fps.
  for (unsigned long t = 0; t <= 1000; t += 66) {
    engine.ticks = t;
    view.OnDecoderDisplayInfo();
  }
  // This report comes more than 1000 ticks after the first one, which completes the one-second
  // span that the rate is taken from.
  engine.ticks = 1001;
  view.OnDecoderDisplayInfo();
  // The rate is in hundredths, so the tolerance accepts 13.50 to 16.50 pictures per second and
  // does not depend on whether the pictures at the two ends of the span are counted.
  EXPECT_NEAR(view.infoState().frameRate, 1500, 150);
}

}  // namespace

// The player's start-up rules: command line, service commands, settings,
// language and window placement.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <platform/registry.h>
#include <platform/tempfile.h>

#include "plyra/command_line.h"
#include "plyra/placement.h"
#include "plyra/player_service.h"
#include "plyra/player_settings.h"

namespace plyra {
namespace {

TEST(CommandLine, ArgumentsAreJoinedWithSingleBlanks) {
  const char* argv[] = {"/opt/plyra", "/play", "/home/u/My Movies/a.qvz"};
  EXPECT_EQ(JoinArguments(3, argv), "/play /home/u/My Movies/a.qvz");
  EXPECT_EQ(JoinArguments(1, argv), "");
}

TEST(CommandLine, Table) {
  struct Case {
    const char* line;
    const char* file;
    bool play;
  } cases[] = {
      {"", "", false},
      {"   ", "", false},
      {"\"/home/u/a b.qvz\"", "/home/u/a b.qvz", false},                   // the converter
      {"/play /home/u/My Movies/a.qvz", "/home/u/My Movies/a.qvz", true},  // the editor, blanks kept
      {"/PLAY a.qvz", "a.qvz", true},
      {"/home/u/a.qvz", "/home/u/a.qvz", false},  // a path, not a switch
      {"a.qvz /play", "a.qvz /play", false},      // other text runs to the end
      {"/play", "", false},                       // no blank after the switch: nothing
      {"a.qvz \"/play", "a.qvz ", false},         // no closing quote: parsing ends
      {"\"unclosed", "", false},
      {"/quiet \"x.qvz\"", "x.qvz", false},     // other switches are ignored
      {"\"a.qvz\" \"b.qvz\"", "b.qvz", false},  // the last file named wins
      {"/play \"x.qvz\" /pl", "x.qvz", true},
      {"/play\"x.qvz\"", "", false},
      {"c.qvz\"d.qvz\"", "d.qvz", false},
  };
  for (const auto& c : cases) {
    const CommandLine r = ParseCommandLine(c.line);
    EXPECT_EQ(r.file, c.file) << c.line;
    EXPECT_EQ(r.play, c.play) << c.line;
  }
}

TEST(ServiceCommands, Table) {
  using K = ServiceCommand::Kind;
  struct Case {
    const char* text;
    K kind;
    bool hasArgument;
    const char* argument;
  } cases[] = {
      {"OpenFile(\"/home/u/a b.qvz\")", K::OpenFile, true, "/home/u/a b.qvz"},
      {"  playfile(\"x.qvz\")", K::PlayFile, true, "x.qvz"},
      {"STOP()", K::Stop, false, ""},
      {"stop", K::Stop, false, ""},
      {"OpenFile()", K::OpenFile, false, ""},
      {"OpenFile(\"open", K::OpenFile, true, "open"},  // to the end without a closing quote
      {"PlayFile\"x.qvz\")", K::PlayFile, true, ")"},  // the quote after the name is lost
      {"PlayFile\"x.qvz\"", K::PlayFile, true, ""},
      {"Play(\"x.qvz\")", K::Unknown, true, "x.qvz"},
      {"", K::Unknown, false, ""},
      {"Open File(\"x\")", K::Unknown, true, "x"},
  };
  for (const auto& c : cases) {
    const ServiceCommand r = ParseServiceCommand(c.text);
    EXPECT_EQ(r.kind, c.kind) << c.text;
    EXPECT_EQ(r.hasArgument, c.hasArgument) << c.text;
    EXPECT_EQ(r.argument, c.argument) << c.text;
  }
}

class FakeView : public PlayerCommandTarget {
public:
  bool IsPlaying() const override { return playing; }
  void SetMovieFile(const std::string& p) override { log += "set " + p + ";"; }
  bool LoadMovie() override {
    log += "load;";
    if (playing) log += "LOADED WHILE PLAYING;";
    return loads;
  }
  void StopMovie(bool beep) override {
    log += beep ? "stop beep;" : "stop;";
    playing = false;
  }
  void BringToTop() override { log += "top;"; }
  void PostPlay() override { log += "play;"; }
  void Pause(DWORD ms) override { log += "wait " + std::to_string(ms) + ";"; }
  bool playing = false, loads = true;
  std::string log;
};

TEST(ServiceCommands, WhatThePlayerDoes) {
  struct Case {
    const char* text;
    bool playing, loads;
    const char* log;
  } cases[] = {
      {"OpenFile(\"a.qvz\")", false, true, "set a.qvz;load;top;"},
      {"OpenFile(\"a.qvz\")", true, true, "stop;set a.qvz;load;top;"},  // stops the movie that plays
      {"PlayFile(\"b.qvz\")", true, true, "stop;wait 500;set b.qvz;load;top;play;"},
      {"PlayFile(\"bad.qvz\")", false, false, "stop;wait 500;set bad.qvz;load;top;"},  // no Play after a refusal
      {"Stop()", true, true, "stop;"},
      {"sToP()", true, true, "stop;"},
      {"OpenFile()", true, true, ""},
      {"PlayFile", true, true, ""},
      {"Eject(\"x\")", true, true, ""},
  };
  for (const auto& c : cases) {
    FakeView v;
    v.playing = c.playing;
    v.loads = c.loads;
    RunServiceCommand(c.text, v);
    EXPECT_EQ(v.log, c.log) << c.text;
  }
}

TEST(Settings, DefaultsAndRoundTrip) {
  const std::string dir = vy::makeTempFolder("settings-");
  vy::Registry store(dir + "/Vy Pellwick.ini");
  PlayerSettings s = ReadPlayerSettings(store, "/opt/vy");
  EXPECT_EQ(s.prevReadDir, "");
  EXPECT_EQ(s.outVolume, kKeepVolume);
  EXPECT_EQ(s.profileName, "/opt/vy/zelk.mpf");
  EXPECT_EQ(s.posMain.right, 0);
  EXPECT_EQ(s.posPanel.left, 0);

  s.outVolume = 0x1234;
  s.posMain = RECT{-100, 20, 300, 420};
  s.posPanel = RECT{300, 20, 480, 400};
  ASSERT_TRUE(WriteExitSettings(store, s));
  ASSERT_TRUE(WriteReadFolder(store, "/home/u/Movies"));
  ASSERT_TRUE(store.setString(kSettingsSection, "ProfileName", "/home/u/phone.mpf"));
  const PlayerSettings t = ReadPlayerSettings(store, "/opt/vy/");
  EXPECT_EQ(t.outVolume, 0x1234u);
  EXPECT_EQ(t.prevReadDir, "/home/u/Movies");
  EXPECT_EQ(t.profileName, "/home/u/phone.mpf");
  EXPECT_EQ(t.posMain.left, -100);
  EXPECT_EQ(t.posMain.bottom, 420);
  EXPECT_EQ(t.posPanel.right, 480);
  EXPECT_EQ(store.getBinary(kSettingsSection, "PosMain")->size(), 16u);

  // A rectangle of the wrong size is no rectangle.
  ASSERT_TRUE(store.setBinary(kSettingsSection, "PosMain", {1, 2, 3}));
  EXPECT_EQ(ReadPlayerSettings(store, "/opt/vy").posMain.right, 0);
  vy::removeTree(dir);

  EXPECT_EQ(FolderOf("/home/u/a.qvz"), "/home/u");
  EXPECT_EQ(FolderOf("/a.qvz"), "/");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(FolderOf("a.qvz"), cwd);
}

TEST(Settings, Language) {
  struct Case {
    std::optional<DWORD> flag;
    const char* locale;
    bool english;
  } cases[] = {
      {std::nullopt, "ja_JP.UTF-8", false},
      {0u, "ja_JP.eucJP", false},
      {0u, "ja", false},
      {1u, "ja_JP.UTF-8", true},
      {7u, "ja_JP", true},
      {0u, "en_US.UTF-8", true},
      {std::nullopt, "C", true},
      {0u, "", true},
      {0u, "jam", true},
  };
  for (const auto& c : cases) EXPECT_EQ(UseEnglish(c.flag, c.locale), c.english) << c.locale;
  EXPECT_EQ(ApplicationTitle(true), "Quvio Player Lite");
  EXPECT_EQ(ApplicationTitle(false), "Quvio\x83v\x83\x8c\x81[\x83\x84 Lite");
  EXPECT_EQ(AboutCaption(true, "Quvio Player Lite"), "About... Quvio Player Lite");
  EXPECT_EQ(AboutCaption(false, "T"), "T \x82\xc9\x82\xc2\x82\xa2\x82\xc4");
  EXPECT_EQ(VersionText(), "ver. 1.4.0.3");
}

TEST(Placement, Rules) {
  const std::vector<RECT> screens = {{0, 0, 1024, 768}, {1024, 0, 2048, 768}};
  const RECT none{};
  // First player, nothing stored: centred, the panel on its right.
  WindowPair p = PlaceWindows(400, 300, 200, 400, std::nullopt, none, none, screens);
  EXPECT_EQ(p.main.left, 312);
  EXPECT_EQ(p.main.top, 234);
  EXPECT_EQ(p.panel.left, 712);
  EXPECT_EQ(p.panel.bottom, 634);
  // Stored positions, one on the second screen, one off every screen.
  p = PlaceWindows(400, 300, 200, 400, std::nullopt, RECT{1100, 50, 1, 1}, RECT{3000, -900, 0, 0}, screens);
  EXPECT_EQ(p.main.left, 1100);
  EXPECT_EQ(p.main.right, 1500);
  EXPECT_EQ(p.panel.left, 1848);  // pulled back onto the nearest screen
  EXPECT_EQ(p.panel.top, 0);
  // Only one stored rectangle: centred.
  p = PlaceWindows(400, 300, 200, 400, std::nullopt, RECT{10, 10, 410, 310}, none, screens);
  EXPECT_EQ(p.main.left, 312);
  // Another player runs: cascade from it; near the corner the modulo wraps.
  WindowPair other{{100, 100, 500, 400}, {500, 100, 700, 500}};
  p = PlaceWindows(400, 300, 200, 400, other, RECT{10, 10, 410, 310}, RECT{5, 5, 6, 6}, screens);
  EXPECT_EQ(p.main.left, 116);
  EXPECT_EQ(p.main.top, 116);
  EXPECT_EQ(p.panel.left, 516);
  other = {{700, 500, 1020, 760}, {800, 400, 1000, 740}};
  p = PlaceWindows(320, 260, 200, 340, other, none, none, screens);
  EXPECT_EQ(p.main.left, (1020 + 16) % 1024);
  EXPECT_EQ(p.main.top, (760 + 16) % 744);
  EXPECT_EQ(p.panel.left, 816);
  EXPECT_EQ(p.panel.top, (740 + 16) % 744);
  // A rectangle larger than the screen it is moved onto is cut to it.
  const RECT big = ClampOntoScreens(RECT{-5000, 0, -3000, 2000}, screens);
  EXPECT_EQ(big.left, 0);
  EXPECT_EQ(big.bottom, 768);
}

TEST(Placement, InstanceFilesFindTheNewestOtherPlayer) {
  const std::string dir = vy::makeTempFolder("inst-");
  InstanceFiles first(dir), second(dir);
  ASSERT_TRUE(first.Register());
  EXPECT_FALSE(first.NewestOther());
  ASSERT_TRUE(second.Register());
  EXPECT_FALSE(second.NewestOther());  // the first has not placed its windows yet
  first.Update({{1, 2, 3, 4}, {5, 6, 7, 8}});
  ASSERT_TRUE(second.NewestOther());
  EXPECT_EQ(second.NewestOther()->panel.bottom, 8);
  second.Update({{10, 20, 30, 40}, {50, 60, 70, 80}});
  ASSERT_TRUE(first.NewestOther());
  EXPECT_EQ(first.NewestOther()->main.left, 10);

  // A player that died leaves its file: it is not counted and is removed.
  const pid_t child = fork();
  if (child == 0) {
    InstanceFiles dead(dir);
    dead.Register();
    dead.Update({{900, 900, 901, 901}, {902, 902, 903, 903}});
    _exit(0);  // no destructors: the file stays, its lock goes
  }
  int st = 0;
  waitpid(child, &st, 0);
  auto files = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      n += e.path().filename().string().rfind("plyra-", 0) == 0;
    return n;
  };
  ASSERT_EQ(files(), 3);
  ASSERT_TRUE(first.NewestOther());
  EXPECT_EQ(first.NewestOther()->main.left, 10);
  EXPECT_EQ(files(), 2);
  vy::removeTree(dir);
}

}  // namespace
}  // namespace plyra

// The player as a program: started with "/play PATH" it plays the movie to
// its end; a peer on its service stops it and plays a file again; a second
// player runs without the service and cascades from the first.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "movie_fixture.h"
#include <platform/registry.h>
#include <plyra/player_settings.h>
#include <vytest/child_process.h>
#ifdef PLYRA_TEST_CONVERTER
#include <kobalt/shell.h>
#endif

namespace {

using Program = vytest::ChildProcess;

std::string peer(const std::string& socket, const std::vector<std::string>& requests) {
  std::string cmd = "python3 '" VY_SOURCE_DIR "/platform/tests/command_peer.py' '" + socket + "'";
  for (const auto& r : requests) cmd += " '" + r + "'";
  return bwtest::run(cmd).out;
}

TEST(PlyraProgram, PlaysIsDrivenAndCascades) {
  bwtest::TempDir dir;
  plyratest::MovieRecipe recipe;
  recipe.seconds = 1.0;
  recipe.qcelpMode = 1;
  recipe.caption = "<cuml><body><p>Hello</p></body></cuml>";
  const auto movie = plyratest::makeMovie(dir.path(), "a movie.qvz", recipe);
  ASSERT_EQ(mkdir((dir.path() + "/run").c_str(), 0700), 0);
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path() + "/run",
                                        "XDG_CONFIG_HOME=" + dir.path() + "/config", "QT_QPA_PLATFORM=offscreen",
                                        "SDL_AUDIODRIVER=dummy", "LANG=C"};
  const std::string plyra = VY_BIN_DIR "/plyra";
  Program first({plyra, "/play", movie.path}, env);
  ASSERT_TRUE(first.waitFor("state: service qvzPreview")) << first.log();
  ASSERT_TRUE(first.waitFor("state: playing " + movie.path)) << first.log();
  ASSERT_TRUE(first.waitFor("state: ended")) << first.log();

  const std::string socket = dir.path() + "/run/zelk-vy/qvzPreview";
  EXPECT_EQ(peer(socket, {"System=Stop()", "System=PlayFile(\"" + movie.path + "\")", "Other=Stop()"}),
            "32768\n32768\n0\n");
  ASSERT_TRUE(first.waitFor("state: stopped")) << first.log();
  ASSERT_TRUE(first.waitFor("state: loaded " + movie.path)) << first.log();
  ASSERT_TRUE(first.waitFor("state: playing")) << first.log();
  ASSERT_TRUE(first.waitFor("state: ended")) << first.log();

  // The converter's form: the quoted path alone opens without playing.
  Program second({plyra, "\"" + movie.path + "\""}, env);
  std::string placed2;
  ASSERT_TRUE(second.waitFor("state: no-service qvzPreview")) << second.log();
  ASSERT_TRUE(second.waitFor("state: placed", &placed2)) << second.log();
  ASSERT_TRUE(second.waitFor("state: loaded " + movie.path)) << second.log();
  // The second took the first's windows moved 16 pixels on, as the first
  // recorded them in its instance file.
  long stamp = 0, l1 = 0, t1 = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/run/zelk-vy")) {
    std::ifstream f(e.path());
    long s, l, t;
    if (e.path().filename().string().rfind("plyra-", 0) == 0 && (f >> s >> l >> t) && (!stamp || s < stamp))
      stamp = s, l1 = l, t1 = t;
  }
  ASSERT_NE(stamp, 0);
  int x2 = 0, y2 = 0;
  ASSERT_EQ(std::sscanf(placed2.c_str(), "state: placed %d %d", &x2, &y2), 2);
  EXPECT_EQ(x2, l1 + 16);
  EXPECT_EQ(y2, t1 + 16);
}

// On a real X server (a private Xvfb) the second player, without the
// service, places its windows 16 pixels right of and below the first's.
TEST(PlyraProgram, UnderXvfbTheSecondCascadesFromTheFirst) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
  Program x({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, {});
  std::string display;
  ASSERT_TRUE(x.waitFor("", &display)) << "Xvfb gave no display";
  bwtest::TempDir dir;
  ASSERT_EQ(mkdir((dir.path() + "/run").c_str(), 0700), 0);
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path() + "/run",
                                        "XDG_CONFIG_HOME=" + dir.path() + "/config",
                                        "QT_QPA_PLATFORM=xcb",
                                        "DISPLAY=:" + display,
                                        "SDL_AUDIODRIVER=dummy",
                                        "LANG=C"};
  // The X keyboard library hands strndup a counted string that is not
  // NUL-terminated, which AddressSanitizer's strict string checks report.
  std::vector<std::string> xEnv = env;
  if (const char* asan = getenv("ASAN_OPTIONS"))
    xEnv.push_back(std::string("ASAN_OPTIONS=") + asan + ":strict_string_checks=0");
  Program first({VY_BIN_DIR "/plyra"}, xEnv);
  std::string positions;
  ASSERT_TRUE(first.waitFor("state: service qvzPreview")) << first.log();
  ASSERT_TRUE(first.waitFor("state: positions", &positions)) << first.log();
  Program second({VY_BIN_DIR "/plyra"}, xEnv);
  std::string placed;
  ASSERT_TRUE(second.waitFor("state: no-service qvzPreview")) << second.log();
  ASSERT_TRUE(second.waitFor("state: placed", &placed)) << second.log();
  int ml = 0, mt = 0, pl = 0, pt = 0, x2 = 0, y2 = 0;
  ASSERT_EQ(std::sscanf(positions.c_str(), "state: positions %d %d %d %d", &ml, &mt, &pl, &pt), 4);
  ASSERT_EQ(std::sscanf(placed.c_str(), "state: placed %d %d", &x2, &y2), 2);
  EXPECT_EQ(x2, ml + 16);
  EXPECT_EQ(y2, mt + 16);
}

// The windows' places are stored while the player runs, not only when it
// closes: a player that is killed keeps them for the next start.
TEST(PlyraProgram, AKilledPlayerKeepsItsWindowPlaces) {
  bwtest::TempDir dir;
  ASSERT_EQ(mkdir((dir.path() + "/run").c_str(), 0700), 0);
  const std::string config = dir.path() + "/config";
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path() + "/run", "XDG_CONFIG_HOME=" + config,
                                        "QT_QPA_PLATFORM=offscreen", "SDL_AUDIODRIVER=dummy", "LANG=C"};
  Program player({VY_BIN_DIR "/plyra"}, env);
  std::string placed, positions;
  ASSERT_TRUE(player.waitFor("state: placed", &placed)) << player.log();
  ASSERT_TRUE(player.waitFor("state: positions", &positions)) << player.log();
  player.killHard();

  int x = 0, y = 0, ml = 0, mt = 0, pl = 0, pt = 0;
  ASSERT_EQ(std::sscanf(placed.c_str(), "state: placed %d %d", &x, &y), 2);
  ASSERT_EQ(std::sscanf(positions.c_str(), "state: positions %d %d %d %d", &ml, &mt, &pl, &pt), 4);
  EXPECT_EQ(ml, x);
  EXPECT_EQ(mt, y);
  const std::string oldConfig = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  vy::Registry store;
  const plyra::PlayerSettings s = plyra::ReadPlayerSettings(store, "");
  if (oldConfig.empty())
    unsetenv("XDG_CONFIG_HOME");
  else
    setenv("XDG_CONFIG_HOME", oldConfig.c_str(), 1);
  EXPECT_EQ(s.posMain.left, x);
  EXPECT_EQ(s.posMain.top, y);
  EXPECT_GT(s.posMain.right, s.posMain.left);
  EXPECT_EQ(s.posPanel.left, pl);
  EXPECT_EQ(s.posPanel.top, pt);
  EXPECT_GT(s.posPanel.bottom, s.posPanel.top);
}

// The movie's captions show in the renderer on the phone panel at their
// time, and a caption's link reaches the view, while the movie plays to its end.
TEST(PlyraProgram, ShowsTheCaptionsAndLinksOnThePanel) {
  bwtest::TempDir dir;
  plyratest::MovieRecipe recipe;
  recipe.seconds = 1.5;
  recipe.qcelpMode = 1;
  recipe.caption =
      "<cuml><body><telop begin=\"300\" end=\"1000\">Hello <a href=\"http://example.com/\">phone</a></telop>"
      "</body></cuml>";
  const auto movie = plyratest::makeMovie(dir.path(), "captions.qvz", recipe);
  ASSERT_EQ(mkdir((dir.path() + "/run").c_str(), 0700), 0);
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path() + "/run",
                                        "XDG_CONFIG_HOME=" + dir.path() + "/config", "QT_QPA_PLATFORM=offscreen",
                                        "SDL_AUDIODRIVER=dummy", "LANG=C"};
  Program p({VY_BIN_DIR "/plyra", "/play", movie.path}, env);
  std::string profile, caption, link;
  ASSERT_TRUE(p.waitFor("state: profile ", &profile)) << p.log();
  EXPECT_EQ(profile, "state: profile " VY_BIN_DIR "/zelk.mpf");
  ASSERT_TRUE(p.waitFor("state: playing")) << p.log();
  ASSERT_TRUE(p.waitFor("state: caption ", &caption)) << p.log();
  unsigned ms = 0;
  char text[64] = {};
  ASSERT_EQ(std::sscanf(caption.c_str(), "state: caption %u %63[^\n]", &ms, text), 2) << caption;
  EXPECT_STREQ(text, "Hello phone");
  EXPECT_GE(ms, 300u);
  ASSERT_TRUE(p.waitFor("state: ended")) << p.log();
  // Captions come from the paint timer and links from notices: each is
  // looked for on its own in the whole log.
  const std::string log = p.log();
  EXPECT_NE(log.find("state: link http://example.com/\n"), std::string::npos) << log;
  EXPECT_NE(log.find("state: caption "), log.rfind("state: caption ")) << "the caption never went: " << log;
}

TEST(PlyraProgram, OpensOnlyRegularFiles) {
  bwtest::TempDir dir;
  ASSERT_EQ(mkdir((dir.path() + "/run").c_str(), 0700), 0);
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path() + "/run",
                                        "XDG_CONFIG_HOME=" + dir.path() + "/config", "QT_QPA_PLATFORM=offscreen",
                                        "SDL_AUDIODRIVER=dummy", "LANG=C"};
  for (const std::string& what : {dir.path(), std::string("/dev/zero")}) {
    Program p({VY_BIN_DIR "/plyra", "/play", what}, env);
    ASSERT_TRUE(p.waitFor("state: refused " + what)) << p.log();
  }
}

#ifdef PLYRA_TEST_CONVERTER
// The converter's player command starts this player on the new movie.
class RecordingLauncher : public kobalt::PosixLauncher {
public:
  bool spawn(const std::vector<std::string>& argv, bool search, int* pid) override {
    const bool ok = PosixLauncher::spawn(argv, search, pid);
    if (ok && pid) started = *pid;
    return ok;
  }
  int started = -1;
};

TEST(PlyraProgram, TheConverterStartsItOnTheNewMovie) {
  bwtest::TempDir dir;
  plyratest::MovieRecipe recipe;
  recipe.seconds = 0.5;
  const auto movie = plyratest::makeMovie(dir.path(), "My Movies - take 1.qvz", recipe);
  ASSERT_EQ(mkdir((dir.path() + "/run").c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", (dir.path() + "/run").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  const int saved = dup(1);
  fflush(stdout);
  dup2(p[1], 1);
  RecordingLauncher launcher;
  const auto result = kobalt::launchPlayer(launcher, VY_BIN_DIR, movie.path);
  dup2(saved, 1);
  close(saved);
  close(p[1]);
  ASSERT_EQ(result, kobalt::LaunchResult::Player);
  Program player(launcher.started, p[0]);
  ASSERT_TRUE(player.waitFor("state: loaded " + movie.path)) << player.log();
}
#endif

}  // namespace

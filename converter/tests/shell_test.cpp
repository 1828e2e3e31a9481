// Instances, placement, the About version and the player launch.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "kobalt/shell.h"
#include "platform/tempfile.h"

using namespace kobalt;

namespace {

RECT rc(LONG l, LONG t, LONG r, LONG b) {
  RECT x;
  x.left = l, x.top = t, x.right = r, x.bottom = b;
  return x;
}

}  // namespace

TEST(Shell, CascadeFromAnotherInstance) {
  const RECT desk = rc(0, 0, 1024, 768);
  POINT p = cascadeFrom(rc(100, 100, 500, 400), desk);
  EXPECT_EQ(p.x, 116);
  EXPECT_EQ(p.y, 116);
  // Near the bottom-right corner: wraps by the modulo rule.
  p = cascadeFrom(rc(700, 500, 1015, 740), desk);
  EXPECT_EQ(p.x, (1015 + 16) % 1024);
  EXPECT_EQ(p.y, (740 + 16) % (768 - 24));
  // Placement: another instance first, then the stored rectangle.
  EXPECT_FALSE(placeDialog(std::nullopt, desk, std::nullopt));
  EXPECT_FALSE(placeDialog(std::nullopt, desk, rc(5, 5, 5, 100)));  // empty
  EXPECT_EQ(placeDialog(std::nullopt, desk, rc(30, 40, 300, 300))->x, 30);
  EXPECT_EQ(placeDialog(rc(100, 100, 500, 400), desk, rc(30, 40, 300, 300))->x, 116);
}

TEST(Shell, StoredPositionOffEveryScreenIsClamped) {
  const std::vector<RECT> screens = {rc(0, 0, 1920, 1080), rc(1920, 0, 3200, 1024)};
  const RECT on = rc(2000, 100, 2400, 400);
  RECT r = clampOntoScreens(on, screens);
  EXPECT_EQ(r.left, 2000);
  // Gone with a screen that was unplugged.
  r = clampOntoScreens(rc(5000, 300, 5400, 600), screens);
  EXPECT_EQ(r.left, 3200 - 400);
  EXPECT_EQ(r.top, 300);
  EXPECT_EQ(r.right - r.left, 400);
  // Above the top: the title bar comes back.
  r = clampOntoScreens(rc(100, -500, 500, -200), screens);
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(r.left, 100);
}

TEST(Shell, InstancesNumberThemselvesAndSeeTheLastOnesRectangle) {
  const std::string dir = vy::makeTempFolder("kobalt-inst-");
  const std::string f = dir + "/locks";
  {
    InstanceRegistry a(f), b(f), c(f);
    std::optional<RECT> other;
    EXPECT_EQ(a.acquire(&other), 1);
    EXPECT_FALSE(other);
    a.publish(rc(100, 100, 500, 400));
    EXPECT_EQ(b.acquire(&other), 2);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->left, 100);
    b.publish(rc(116, 116, 516, 416));
    b.release();
    // The first still runs, the second has gone: the next is number 2.
    EXPECT_EQ(c.acquire(&other), 2);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->left, 100);
  }
  InstanceRegistry d(f);
  EXPECT_EQ(d.acquire(), 1);  // all gone
  d.release();
  vy::removeTree(dir);
}

TEST(Shell, VersionText) {
  const std::string v = versionText();
  EXPECT_EQ(v.rfind("ver. ", 0), 0u);
  int a, b, c, d;
  EXPECT_EQ(std::sscanf(v.c_str(), "ver. %d.%d.%d.%d", &a, &b, &c, &d), 4);
}

namespace {

class FakeLauncher : public ProcessLauncher {
public:
  bool playerThere = true;
  bool openerThere = true;
  int openerExit = 0;
  std::vector<std::vector<std::string>> started;
  bool spawn(const std::vector<std::string>& argv, bool search, int* pid) override {
    if (argv[0] == "xdg-open" ? !openerThere || !search : !playerThere) return false;
    started.push_back(argv);
    *pid = 42;
    return true;
  }
  std::optional<int> waitExit(int, DWORD) override { return openerExit; }
  bool isExecutable(const std::string&) override { return playerThere; }
};

}  // namespace

TEST(Shell, PlayerLaunchIsAnArgumentList) {
  FakeLauncher l;
  const std::string movie = "/m/a \"b\" $(rm -rf x).qvz";
  EXPECT_EQ(launchPlayer(l, "/opt/kobalt/", movie), LaunchResult::Player);
  ASSERT_EQ(l.started.size(), 1u);
  EXPECT_EQ(l.started[0], (std::vector<std::string>{"/opt/kobalt/plyra", "\"" + movie + "\""}));
  l.playerThere = false;
  EXPECT_EQ(launchPlayer(l, "/opt/kobalt", movie), LaunchResult::Opener);
  EXPECT_EQ(l.started[1], (std::vector<std::string>{"xdg-open", movie}));
  l.openerExit = 3;
  EXPECT_EQ(launchPlayer(l, "/opt/kobalt", movie), LaunchResult::NotFound);
  l.openerThere = false;
  EXPECT_EQ(launchPlayer(l, "/opt/kobalt", movie), LaunchResult::NotFound);
  EXPECT_EQ(launchPlayer(l, "/opt/kobalt", ""), LaunchResult::NothingToDo);
}

TEST(Shell, PosixLauncherRunsWithoutAShell) {
  PosixLauncher l;
  int pid = 0;
  const std::string dir = vy::makeTempFolder("kobalt-spawn-");
  const std::string odd = dir + "/x; touch " + dir + "/pwned";
  ASSERT_TRUE(l.spawn({"/bin/echo", odd}, false, &pid));
  EXPECT_EQ(l.waitExit(pid, 5000), 0);
  ASSERT_TRUE(l.spawn({"false"}, true, &pid));
  EXPECT_EQ(l.waitExit(pid, 5000), 1);
  EXPECT_FALSE(l.spawn({"/nonexistent/program"}, false, &pid) && l.waitExit(pid, 5000) == 0);
  EXPECT_TRUE(l.isExecutable("/bin/echo"));
  EXPECT_FALSE(l.isExecutable(dir));
  EXPECT_FALSE(std::filesystem::exists(dir + "/pwned"));
  vy::removeTree(dir);
}

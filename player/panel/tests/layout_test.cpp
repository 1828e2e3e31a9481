#include <plyra/panel_layout.h>

#include <gtest/gtest.h>

namespace {

using plyra::PanelAreas;

bool same(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
std::string str(const RECT& r) {
  return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom) + ")";
}

// A 200x300 skin with a 144x176 screen at (28, 40): strips 20 / 35 / 21.
PanelAreas phone() {
  plyra::PhoneProfile p;
  p.lcdPosX = 28;
  p.lcdPosY = 40;
  return plyra::ComputePanelAreas(p, std::make_pair(200, 300));
}

TEST(PanelLayout, Areas) {
  PanelAreas a = phone();
  EXPECT_EQ(a.skinWidth, 200);
  EXPECT_EQ(a.skinHeight, 300);
  EXPECT_TRUE(same(a.lcd, RECT{28, 40, 172, 216})) << str(a.lcd);
  EXPECT_TRUE(same(a.top, RECT{28, 40, 172, 60})) << str(a.top);
  EXPECT_TRUE(same(a.console, RECT{28, 195, 172, 216})) << str(a.console);
  EXPECT_TRUE(same(a.caption, RECT{28, 160, 172, 195})) << str(a.caption);
  EXPECT_TRUE(same(a.picture, RECT{28, 60, 172, 160})) << str(a.picture);

  // Without a skin: LCD + 32 and the screen centred; an Image size wins.
  plyra::PhoneProfile p;
  a = plyra::ComputePanelAreas(p, std::nullopt);
  EXPECT_EQ(a.skinWidth, 176);
  EXPECT_EQ(a.skinHeight, 208);
  EXPECT_TRUE(same(a.lcd, RECT{16, 16, 160, 192})) << str(a.lcd);
  p.imageWidth = 150;
  a = plyra::ComputePanelAreas(p, std::make_pair(400, 500));
  EXPECT_EQ(a.skinWidth, 150);
  EXPECT_EQ(a.skinHeight, 500);
  EXPECT_EQ(a.lcd.left, 3);

  // Strips taller than the screen are cut at its edges, never turned over.
  p = plyra::PhoneProfile{};
  p.lcdHeight = 50;
  a = plyra::ComputePanelAreas(p, std::nullopt);
  for (const RECT* r : {&a.top, &a.picture, &a.caption, &a.console}) {
    EXPECT_LE(r->top, r->bottom) << str(*r);
    EXPECT_GE(r->top, a.lcd.top);
    EXPECT_LE(r->bottom, a.lcd.bottom);
  }
}

TEST(PanelLayout, EveryFlagAndRotation) {
  const PanelAreas a = phone();
  const RECT noCaption{28, 160, 28, 195};
  struct {
    int flags, rotation;
    int width, height;
    RECT picture;
    bool captionWidth;
  } cases[] = {
      {0, 1, 200, 300, {28, 60, 172, 195}, true},   // down to the console strip
      {1, 1, 200, 300, {28, 60, 172, 160}, true},   // down to the caption strip
      {2, 1, 200, 300, {28, 40, 172, 216}, false},  // the whole screen
      {3, 1, 200, 300, {28, 40, 172, 216}, false},
      {4, 1, 300, 200, {84, 28, 260, 172}, false},  // turned clockwise
      {5, 1, 300, 200, {84, 28, 260, 172}, false},
      {6, 1, 300, 200, {84, 28, 260, 172}, false},
      {7, 1, 300, 200, {84, 28, 260, 172}, false},
      {4, 2, 300, 200, {40, 28, 216, 172}, false},  // turned counter-clockwise
      {7, -1, 300, 200, {40, 28, 216, 172}, false},
      {0, 2, 200, 300, {28, 60, 172, 195}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags) + " rotation " + std::to_string(c.rotation));
    plyra::PanelLayout l = plyra::LayoutPanel(a, c.rotation, c.flags);
    EXPECT_EQ(l.width, c.width);
    EXPECT_EQ(l.height, c.height);
    EXPECT_EQ(l.landscape, (c.flags & 4) != 0);
    EXPECT_TRUE(same(l.picture, c.picture)) << str(l.picture);
    EXPECT_EQ(l.caption.right > l.caption.left, c.captionWidth) << str(l.caption);
    if (c.captionWidth) {
      EXPECT_TRUE(same(l.caption, a.caption));
    }
    if (!c.captionWidth && !(c.flags & 4)) {
      EXPECT_TRUE(same(l.caption, noCaption)) << str(l.caption);
    }
  }
}

TEST(PanelLayout, TurnedScreenLiesOnTheTurnedSkin) {
  // The clockwise turn takes skin pixel (x, y) to (h - 1 - y, x): the screen's
  // corners must land on the turned picture area.
  const PanelAreas a = phone();
  plyra::PanelLayout cw = plyra::LayoutPanel(a, 1, 4), ccw = plyra::LayoutPanel(a, 2, 4);
  const int h = a.skinHeight, w = a.skinWidth;
  const LONG x = a.lcd.left, y = a.lcd.top;  // top-left pixel of the screen
  EXPECT_EQ(cw.picture.right - 1, h - 1 - y);
  EXPECT_EQ(cw.picture.top, x);
  EXPECT_EQ(ccw.picture.left, y);
  EXPECT_EQ(ccw.picture.bottom - 1, w - 1 - x);
  EXPECT_TRUE(same(plyra::CentredIn(RECT{10, 20, 110, 70}, 40, 20), RECT{40, 35, 80, 55}));
}

}  // namespace

/*
 * Loads phone profiles into the panel and checks the window that results: frame, size, mask, and
 * the place of the picture window. A skin with clipping cuts the window to the phone's outline,
 * while a profile without a usable skin leaves a plain rectangle. The later checks pass a still, a
 * mouse press and the link picture through the child windows. In each test a profile is loaded
 * before any layout or picture is set, since the expected geometry comes from it.
 */
#include <QApplication>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <platform/msgbox.h>
#include <platform_qt/test_app.h>

#include "mobile_panel.h"

namespace {

using plyra::CMobilePanel;

// The suite set-up runs once before the first test, because widgets need an application object;
// bin() gives the path of a file under VY_BIN_DIR.
struct PanelTest : testing::Test {
  static void SetUpTestSuite() { vy::qttest::App("plyra_panel_qt_test"); }
  std::string bin(const char* name) { return std::string(VY_BIN_DIR) + "/" + name; }
};

TEST_F(PanelTest, SkinShapesTheWindowInBothTurns) {
  CMobilePanel panel;
  panel.LoadProfile(bin("zelk.mpf"));
  ASSERT_TRUE(panel.hasSkin());
  EXPECT_TRUE(panel.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(panel.size(), QSize(168, 320));
  QRegion mask = panel.mask();
  ASSERT_FALSE(mask.isEmpty());
  EXPECT_FALSE(mask.contains(QPoint(0, 0)));  // magenta corner cut away
  EXPECT_FALSE(mask.contains(QPoint(0, 319)));
  EXPECT_TRUE(mask.contains(QPoint(84, 160)));  // the phone
  EXPECT_TRUE(mask.contains(QPoint(3, 160)));   // its rim
  EXPECT_EQ(panel.pictureWindow()->geometry(), QRect(12, 64, 144, 135));

  panel.Layout(plyra::kLayoutLandscape);
  // The landscape turn swaps the sides of the window, 168x320 to 320x168.
  EXPECT_EQ(panel.size(), QSize(320, 168));
  // mask() returns a copy, so it has to be fetched again after the layout changes.
  mask = panel.mask();
  EXPECT_FALSE(mask.contains(QPoint(0, 0)));
  EXPECT_TRUE(mask.contains(QPoint(160, 84)));
  EXPECT_EQ(panel.pictureWindow()->geometry(), QRect(100, 12, 176, 144));

  panel.Layout(plyra::kLayoutFull);
  EXPECT_EQ(panel.pictureWindow()->geometry(), QRect(12, 44, 144, 176));
}

TEST_F(PanelTest, PlainLookAndMissingSkin) {
  CMobilePanel panel;
  panel.LoadProfile(bin("plain.mpf"));
  EXPECT_FALSE(panel.hasSkin());
  EXPECT_FALSE(panel.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(panel.size(), QSize(176, 208));
  EXPECT_TRUE(panel.mask().isEmpty());

  // mkdtemp writes the final name over the X's, so this must be a writable array and not a string
  // literal.
  char dir[] = "/tmp/plyra-panel-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string profile = std::string(dir) + "/gone.mpf";
  { std::ofstream(profile) << "[Image]\nFile=nothing.bmp\nClipRegion=1\n"; }
  // The stream above is a temporary that is closed at the end of its statement, so the profile is
  // complete on disk before it is read.
  panel.LoadProfile(profile);
  EXPECT_FALSE(panel.hasSkin());
  EXPECT_NE(vy::lastPrintedMessageBox().find("Can't open image file."), std::string::npos);

  // A skin without ClipRegion keeps its whole rectangle.
  { std::ofstream(profile) << "[Image]\nFile=" << bin("skins/zk201.bmp") << "\nClipRegion=0\n"; }
  panel.LoadProfile(profile);
  EXPECT_TRUE(panel.hasSkin());
  EXPECT_EQ(panel.size(), QSize(168, 320));
  EXPECT_TRUE(panel.mask().isEmpty());
  std::remove(profile.c_str());
  // rmdir removes only an empty folder, so the profile is deleted first.
  rmdir(dir);
}

TEST_F(PanelTest, StillPicturesAndClicks) {
  CMobilePanel panel;
  panel.LoadProfile(bin("zelk.mpf"));
  panel.SetStill(nullptr);
  // The panel is never shown here, so isVisible() would be false; isVisibleTo() asks whether the
  // child would show along with its parent.
  EXPECT_TRUE(panel.pictureWindow()->isVisibleTo(&panel));
  EXPECT_EQ(panel.GetDisplayWindow()->lastImage().size(), QSize(128, 96));
  // Left is (144 - 128) / 2 = 8 and top is (135 - 96) / 2 = 19.5, cut to 19.
  EXPECT_EQ(panel.GetDisplayWindow()->geometry(), QRect(8, 19, 128, 96));  // centred in 144x135

  plyra::StillPicture still;
  still.width = 4;
  still.height = 2;
  still.stride = 12;
  still.pixels = {0,   0, 255, 0,   0, 255, 0,   0, 255, 0,   0, 255,  // bottom row red
                  255, 0, 0,   255, 0, 0,   255, 0, 0,   255, 0, 0};   // top row blue
  panel.SetPictureSize(4, 2);
  panel.SetStill(&still);
  QImage shown = panel.GetDisplayWindow()->lastImage();
  ASSERT_EQ(shown.size(), QSize(4, 2));
  // Rows are stored bottom-up as B, G, R, so the top row shown is the second one stored, and its
  // 255, 0, 0 is blue.
  EXPECT_EQ(QColor(shown.pixel(0, 0)), QColor(0, 0, 255));
  EXPECT_EQ(QColor(shown.pixel(0, 1)), QColor(255, 0, 0));

  int clicks = 0;
  panel.onClick = [&] { ++clicks; };
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(panel.GetDisplayWindow(), &press);
  EXPECT_EQ(clicks, 1);
  panel.ShowLinkImage();
  EXPECT_TRUE(panel.linkWindow()->isVisibleTo(&panel));
  panel.HideLinkImage();
  EXPECT_FALSE(panel.linkWindow()->isVisibleTo(&panel));
}

}  // namespace

#include "scriblet/draw_caption.h"

#include <gtest/gtest.h>

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

namespace scriblet {
namespace {

QGuiApplication& App() {
  static int argc = 1;
  static char name[] = "scriblet_draw_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication app(argc, argv);
  return app;
}

// "aRwXYZ" and "\x82\xa0" on a second line: R reversed in red, w after a wait,
// XYZ under a green wipe, the double-byte character underlined link text.
CCaptionText Sample() {
  CCaptionText c;
  c.begin = 0;
  c.end = 30;
  auto add = [&](unsigned char b, std::uint32_t flags, Colour colour = 0x000000) {
    c.Append(new CCaptionElement(b, 0, 1, flags, colour));
  };
  add('a', 0);
  add('R', CA_REVERSE, 0x0000FF);
  c.Append(new CWaitElement(500));
  add('w', CA_WAIT);
  c.Append(new CWipeElement(0x00FF00));
  add('X', CA_WIPE);
  add('Y', CA_WIPE);
  add('Z', CA_WIPE);
  c.Append(new CCaptionElement(10, 0, 0));
  c.Append(new CCaptionElement(0x82, 0xa0, 2, CA_LINK | CA_UNDERLINE, 0x000000));
  c.SetMetrics(8, 16, 20, 2);
  return c;
}

QImage Render(const CCaptionText& c, bool enabled) {
  App();
  QImage img(200, 60, QImage::Format_RGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  QFont f("Noto Sans Mono CJK JP");
  f.setPixelSize(16);
  p.setFont(f);
  p.setPen(Qt::black);
  DrawCaption(p, c, 0x00FFFF, enabled);  // yellow
  p.end();
  return img;
}

QRgb At(const QImage& img, int x, int y) { return img.pixel(x, y) & 0xFFFFFF; }

TEST(DrawCaption, BoxReverseWaitMarkAndWipeRamp) {
  CCaptionText c = Sample();
  QImage on = Render(c, true);
  if (const char* dir = std::getenv("SCRIBLET_DRAW_PNG")) on.save(QString(dir) + "/draw_caption.png");
  const QRgb yellow = 0xFFFF00, black = 0x000000, red = 0xFF0000, green = 0x00FF00, darkRed = 0xC00000;
  // The box from (3, 2) to (9 x 20 + 6, 22 x 2 + 4), outlined in the pen.
  EXPECT_EQ(At(on, 3, 2), black);
  EXPECT_EQ(At(on, 100, 2), black);
  EXPECT_EQ(At(on, 185, 47), black);
  EXPECT_EQ(At(on, 186, 30), 0xFFFFFFu) << "nothing outside the box";
  EXPECT_EQ(At(on, 5, 3), yellow);
  // R (column 1): its cells filled with its own colour.
  EXPECT_EQ(At(on, 13, 25), red);
  EXPECT_EQ(At(on, 21, 5), red);
  // w (column 2): the dark red wait mark in its top-left corner.
  EXPECT_EQ(At(on, 23, 5), darkRed);
  // XYZ (columns 3-5): the ramp rises from 1 pixel to charHeight - 1.
  EXPECT_EQ(At(on, 31, 25), green);
  EXPECT_EQ(At(on, 31, 23), yellow);
  EXPECT_EQ(At(on, 58, 13), green);
  EXPECT_EQ(At(on, 58, 9), yellow);
  // The link text on the second row is underlined in blue at y + charHeight - 1.
  EXPECT_EQ(At(on, 5, 26 + 15), 0x0000FFu);

  QImage off = Render(c, false);
  EXPECT_EQ(At(off, 13, 25), yellow) << "disabled: no reversal";
  EXPECT_EQ(At(off, 23, 5), yellow) << "disabled: no wait mark";
  EXPECT_EQ(At(off, 31, 25), yellow) << "disabled: no wipe";
}

}  // namespace
}  // namespace scriblet

/*
 * Paints the player's small pictures with QPainter, chosen by a numeric id. PlayerBitmap searches
 * the round buttons first, then the mute ids, then the single pictures, and a match is painted
 * anew on each call, with nothing cached. MuteBitmapId turns a mute state index into an id that
 * PlayerBitmap knows.
 */
#include "player_bitmaps.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace plyra {
namespace {

enum class Glyph { Stop, Play, Pause };
// The Lit looks repeat the normal, hover and pressed ones for a lit button; roundButton splits a
// look back into these separate flags.
enum class Look { Off, Normal, Hover, Pressed, Lit, LitHover, LitPressed };

// An id may stand only once across this table, kMuteIds and the ids tested in PlayerBitmap,
// because the first match wins.
struct Face {
  int id;
  Glyph glyph;
  Look look;
};

// The round buttons by bitmap id.
constexpr Face kFaces[] = {
    {186, Glyph::Stop, Look::Off},      {146, Glyph::Stop, Look::Normal},     {151, Glyph::Stop, Look::Hover},
    {205, Glyph::Stop, Look::Pressed},  {184, Glyph::Play, Look::Off},        {144, Glyph::Play, Look::Normal},
    {149, Glyph::Play, Look::Hover},    {204, Glyph::Play, Look::Pressed},    {175, Glyph::Play, Look::Lit},
    {180, Glyph::Play, Look::LitHover}, {212, Glyph::Play, Look::LitPressed}, {183, Glyph::Pause, Look::Off},
    {145, Glyph::Pause, Look::Normal},  {150, Glyph::Pause, Look::Hover},     {206, Glyph::Pause, Look::Pressed},
    {178, Glyph::Pause, Look::Lit},     {179, Glyph::Pause, Look::LitHover},  {207, Glyph::Pause, Look::LitPressed},
};

// The order carries meaning, since the position is the state index: three plain ids, then three
// hovered, then three pressed. State 4, hovered with base 1, is id 189.
constexpr int kMuteIds[9] = {162, 163, 164, 165, 189, 190, 196, 197, 198};

// Fills the corners outside the round face, as the images have no transparency. It has the same
// value as the view's kButtonBack, so the corners blend into the strip.
const QColor kStripBack(0x5E, 0x5E, 0x5E);

// All measures are fractions of s, half the box width. On a 32-pixel button the box is 14.08 wide,
// s is 7.04 and the Stop square is 10.56 on a side.
void drawGlyph(QPainter& p, Glyph g, const QRectF& box, const QColor& ink) {
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  const qreal cx = box.center().x(), cy = box.center().y(), s = box.width() / 2;
  switch (g) {
    case Glyph::Stop: p.drawRect(QRectF(cx - s * 0.75, cy - s * 0.75, s * 1.5, s * 1.5)); break;
    case Glyph::Play: {
      QPolygonF tri;
      // The tip reaches further from the centre than the left edge does, which puts the triangle's
      // centre of mass close to the middle of the box.
      tri << QPointF(cx - s * 0.6, cy - s) << QPointF(cx + s, cy) << QPointF(cx - s * 0.6, cy + s);
      p.drawPolygon(tri);
      break;
    }
    case Glyph::Pause:
      p.drawRect(QRectF(cx - s * 0.8, cy - s * 0.85, s * 0.55, s * 1.7));
      p.drawRect(QRectF(cx + s * 0.25, cy - s * 0.85, s * 0.55, s * 1.7));
      break;
  }
}

// A round button: a ring, a face shaded by its look and the glyph.
QImage roundButton(const Face& f, int size) {
  QImage img(size, size, QImage::Format_RGB32);
  img.fill(kStripBack);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // The one-pixel inset keeps the 1.5-pixel pen, which reaches 0.75 beyond the outline, inside the
  // image.
  const QRectF ring(1, 1, size - 2, size - 2);
  const bool pressed = f.look == Look::Pressed || f.look == Look::LitPressed;
  const bool hover = f.look == Look::Hover || f.look == Look::LitHover;
  const bool lit = f.look == Look::Lit || f.look == Look::LitHover || f.look == Look::LitPressed;
  QLinearGradient face(0, 0, 0, size);
  // The order of the tests decides the face: LitHover and LitPressed get the ordinary hover and
  // pressed faces, and only plain Lit gets the dark one.
  if (f.look == Look::Off) {
    face.setColorAt(0, QColor(0x8C, 0x8C, 0x8C));
    face.setColorAt(1, QColor(0x70, 0x70, 0x70));
  } else if (pressed) {
    face.setColorAt(0, QColor(0x80, 0x80, 0x80));
    face.setColorAt(1, QColor(0xC8, 0xC8, 0xC8));
  } else if (hover) {
    face.setColorAt(0, QColor(0xFA, 0xFA, 0xFA));
    face.setColorAt(1, QColor(0xB8, 0xC8, 0xE0));
  } else if (lit) {
    face.setColorAt(0, QColor(0x50, 0x50, 0x50));
    face.setColorAt(1, QColor(0x28, 0x28, 0x28));
  } else {
    face.setColorAt(0, QColor(0xE4, 0xE4, 0xE4));
    face.setColorAt(1, QColor(0xA0, 0xA0, 0xA0));
  }
  p.setPen(QPen(QColor(0x30, 0x30, 0x30), 1.5));
  p.setBrush(face);
  p.drawEllipse(ring);
  QColor ink(0x30, 0x30, 0x30);
  if (f.look == Look::Off)
    ink = QColor(0xA8, 0xA8, 0xA8);
  else if (hover)
    ink = QColor(0x10, 0x50, 0xC0);
  // Comes after the hover colour so that a lit glyph stays green or amber under the mouse.
  if (lit) ink = f.glyph == Glyph::Play ? QColor(0x30, 0xE0, 0x50) : QColor(0xFF, 0xB0, 0x20);
  // A pressed glyph moves one pixel right and down, so the button seems to sink.
  const qreal g = size * 0.22, shift = pressed ? 1 : 0;
  drawGlyph(p, f.glyph, QRectF(size / 2.0 - g + shift, size / 2.0 - g + shift, 2 * g, 2 * g), ink);
  return img;
}

// The mute button: a speaker with sound waves (audible) or a red cross
// (muted); greyed in the base state 0.
QImage muteButton(int index, int size) {
  // Index 7 gives base 1 and over 2: audible and pressed.
  const int base = index % 3, over = index / 3;  // 0 plain, 1 hover, 2 pressed
  QImage img(size, size, QImage::Format_RGB32);
  img.fill(kStripBack);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient face(0, 0, 0, size);
  face.setColorAt(0, over == 2   ? QColor(0x80, 0x80, 0x80)
                     : over == 1 ? QColor(0xFA, 0xFA, 0xFA)
                                 : QColor(0xE4, 0xE4, 0xE4));
  face.setColorAt(1, over == 2   ? QColor(0xC8, 0xC8, 0xC8)
                     : over == 1 ? QColor(0xB8, 0xC8, 0xE0)
                                 : QColor(0xA0, 0xA0, 0xA0));
  p.setPen(QPen(QColor(0x30, 0x30, 0x30), 1.2));
  p.setBrush(face);
  p.drawEllipse(QRectF(1, 1, size - 2, size - 2));
  const QColor ink = base == 0 ? QColor(0x90, 0x90, 0x90) : QColor(0x20, 0x20, 0x20);
  // The drawing is laid out on a 24-unit grid; at size 24, u is 1 and the coordinates are pixels.
  const qreal u = size / 24.0, d = over == 2 ? 1 : 0;
  QPolygonF speaker;
  speaker << QPointF(5 * u + d, 10 * u + d) << QPointF(8 * u + d, 10 * u + d) << QPointF(12 * u + d, 6 * u + d)
          << QPointF(12 * u + d, 18 * u + d) << QPointF(8 * u + d, 14 * u + d) << QPointF(5 * u + d, 14 * u + d);
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  p.drawPolygon(speaker);
  p.setBrush(Qt::NoBrush);
  if (base == 2) {
    p.setPen(QPen(QColor(0xE0, 0x20, 0x20), 2 * u, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(14 * u + d, 9 * u + d), QPointF(19 * u + d, 15 * u + d));
    p.drawLine(QPointF(19 * u + d, 9 * u + d), QPointF(14 * u + d, 15 * u + d));
  } else {
    p.setPen(QPen(ink, 1.4 * u, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree. From -60 degrees over 120 degrees gives a
    // wave that bulges to the right.
    p.drawArc(QRectF(9 * u + d, 8 * u + d, 6 * u, 8 * u), -60 * 16, 120 * 16);
    p.drawArc(QRectF(8 * u + d, 5 * u + d, 11 * u, 14 * u), -60 * 16, 120 * 16);
  }
  return img;
}

QImage banner() {
  QImage img(312, 20, QImage::Format_RGB32);
  QPainter p(&img);
  QLinearGradient g(0, 0, 312, 0);
  g.setColorAt(0, QColor(0x10, 0x28, 0x60));
  g.setColorAt(1, QColor(0x50, 0x90, 0xD0));
  // A new QImage has undefined pixels; the gradient covers them all before the text is drawn.
  p.fillRect(img.rect(), g);
  p.setRenderHint(QPainter::TextAntialiasing);
  QFont f("Sans", 9, QFont::Bold);
  f.setItalic(true);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRect(8, 0, 300, 20), Qt::AlignVCenter | Qt::AlignLeft, "Quvio Player Lite");
  return img;
}

}  // namespace

// An index outside the table gives 0, for which PlayerBitmap returns a null image.
int MuteBitmapId(int stateIndex) { return stateIndex >= 0 && stateIndex < 9 ? kMuteIds[stateIndex] : 0; }

// The size goes with the kind of button: 32 pixels for the round ones, 24 for mute.
QImage PlayerBitmap(int id) {
  for (const Face& f : kFaces)
    if (f.id == id) return roundButton(f, 32);
  for (int i = 0; i < 9; ++i)
    if (kMuteIds[i] == id) return muteButton(i, 24);
  if (id == 247) return banner();
  if (id == 236) {  // no first picture
    QImage img(128, 96, QImage::Format_RGB32);
    img.fill(QColor(48, 48, 56));
    QPainter p(&img);
    p.setPen(QPen(QColor(150, 150, 160), 2));
    p.drawRect(40, 26, 48, 34);
    // Draws six pairs of film holes, at x = 44, 52 and so on up to 84, inside the frame that spans
    // 40 to 88.
    for (int x = 44; x < 88; x += 8) {
      p.fillRect(x, 29, 4, 4, QColor(150, 150, 160));
      p.fillRect(x, 53, 4, 4, QColor(150, 150, 160));
    }
    p.drawLine(46, 36, 82, 50);
    p.setFont(QFont("Sans", 8));
    p.drawText(QRect(0, 66, 128, 20), Qt::AlignCenter, "No picture");
    return img;
  }
  if (id == 231) {  // a link was clicked
    QImage img(96, 40, QImage::Format_RGB32);
    img.fill(QColor(255, 255, 255));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0, 64, 192), 2));
    p.drawRoundedRect(QRectF(1, 1, 94, 38), 6, 6);
    p.setFont(QFont("Sans", 10, QFont::Bold));
    p.drawText(QRect(0, 0, 96, 40), Qt::AlignCenter, "LINK");
    return img;
  }
  return {};
}

}  // namespace plyra

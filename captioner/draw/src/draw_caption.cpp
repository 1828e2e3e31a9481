/*
 * Paints a caption by walking its element list once. The short DrawCaption builds the editor's
 * grid from the caption's metrics and hands over to the grid form, which does the drawing. The
 * walk carries the line and column, the text colour and the latest wipe from element to element,
 * so list order matters. Within a character the cell fill, wipe ramp and wait mark go down before
 * the glyph and its lines, which would otherwise be covered.
 */
#include "scriblet/draw_caption.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QPolygon>

#include "platform/codepage.h"

namespace scriblet {

QColor ToQColor(Colour c) {
  // Tested before the cast: -1 would otherwise come out as white.
  if (c == kNoColour) return {};
  auto v = static_cast<std::uint32_t>(c);
  return QColor(static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>((v >> 16) & 0xFF));
}

CaptionGrid EditorGrid(const CCaptionText& c) {
  CaptionGrid g;
  g.left = 4;
  g.top = 4;
  g.colPitch = c.charWidth + 1;
  g.rowPitch = c.charHeight + 6;
  g.cellExtra = 1;
  g.glyphX = 1;
  g.glyphWidth = g.colPitch;
  g.glyphHeight = g.rowPitch;
  g.underline = c.charHeight;
  g.linkLine = c.charHeight - 1;
  g.blinkLine = c.charHeight + 1;
  g.editor = true;
  return g;
}

void DrawCaption(QPainter& p, const CCaptionText& c, Colour background, bool enabled) {
  DrawCaption(p, c, background, enabled, EditorGrid(c));
}

void DrawCaption(QPainter& p, const CCaptionText& c, Colour background, bool enabled, const CaptionGrid& g,
                 const GlyphPainter& glyph) {
  const int cw = c.charWidth, ch = c.charHeight;
  p.save();
  if (g.editor) {
    // Both corners are inclusive: 20 columns and 2 rows of 8 x 16 characters end at (185, 47).
    // drawRect draws one pixel beyond the width and height it is given, so the outline's rectangle
    // is one smaller.
    const QRect box(QPoint(3, 2), QPoint((cw + 1) * c.columns + 6 - 1, (ch + 6) * c.rows + 4 - 1));
    p.fillRect(box, ToQColor(background));
    p.setBrush(Qt::NoBrush);
    p.drawRect(box.adjusted(0, 0, -1, -1));
  }
  p.setPen(Qt::NoPen);

  const QPalette palette = QGuiApplication::palette();
  const QColor linkBlue(0, 0, 255);
  QColor text(0x80, 0x80, 0x80);
  // The wipe whose run is being drawn.
  Colour wipeColour = kNoColour;
  int wipeTotal = 0, wipePassed = 0;
  int line = 0, column = 0;
  for (CCaptionElement* n = c.head; n; n = n->next) {
    // A two-byte character is not split: at column 19 of 20, 19 + 2 > 20 moves it to the next
    // line.
    if (n->IsLineBreak() || (c.wrap && column + n->byteCount > c.columns)) {
      ++line;
      column = 0;
    }
    if (n->IsElement()) {
      if (auto* w = dynamic_cast<const CWipeElement*>(n)) {
        wipeColour = w->colour;
        wipeTotal = w->CoveredBytes();
        wipePassed = 0;
      }
      continue;
    }
    if (!n->IsChar()) continue;
    // The column still advances, so the characters after a cut one stay past the limit too.
    if (g.columns > 0 && column + n->byteCount > g.columns) {
      column += n->byteCount;
      continue;
    }
    const int x = g.left + g.colPitch * column, y = g.top + g.rowPitch * line;
    const QRect cells(x, y, g.colPitch * n->byteCount + g.cellExtra, g.rowPitch);
    QColor ink = text;
    if (enabled) {
      // The colour is kept in text, not just in ink, so a following character without a colour of
      // its own takes it over.
      if ((n->flags & CA_LINK) && !(n->flags & CA_LINKCOLOR)) text = linkBlue;
      else if (n->colour != kNoColour) text = ToQColor(n->colour);
      ink = text;
      if (g.editor && (n->flags & CA_SELECTED)) {
        p.fillRect(cells, palette.color(QPalette::Highlight));
        ink = text = palette.color(QPalette::HighlightedText);
      } else if (n->flags & CA_REVERSE) {
        p.fillRect(cells, text);
        ink = ToQColor(background);
      }
      if (g.editor && (n->flags & CA_WIPE) && wipeTotal > 0 && wipeColour != kNoColour) {
        // A ramp from 1 pixel at the run's start to charHeight - 1 at its end.
        auto height = [&](int passed) { return 1 + (ch - 2) * passed / wipeTotal; };
        // Filled shapes cover the pixels inside their outline: one past the cells.
        const int bottom = cells.bottom() + 1, left = cells.left(), right = cells.right() + 1;
        // One slice per character, its left height being the last one's right height. With
        // charHeight 16 and a run of 3 single bytes the heights are 1, 5, 10 and 15.
        QPolygon ramp;
        ramp << QPoint(left, bottom) << QPoint(left, bottom - height(wipePassed))
             << QPoint(right, bottom - height(wipePassed + n->byteCount)) << QPoint(right, bottom);
        p.setBrush(ToQColor(wipeColour));
        p.drawPolygon(ramp);
        p.setBrush(Qt::NoBrush);
        wipePassed += n->byteCount;
      }
      if (g.editor && (n->flags & CA_WAIT)) {
        QPolygon mark;
        mark << QPoint(x, y) << QPoint(x + cw / 2, y) << QPoint(x, y + cw / 2);
        p.setBrush(QColor(0xC0, 0, 0));
        p.drawPolygon(mark);
        p.setBrush(Qt::NoBrush);
      }
    }
    const QRect box(x + g.glyphX, y, g.glyphWidth + g.colPitch * (n->byteCount - 1), g.glyphHeight);
    p.setPen(ink);
    if (glyph) {
      glyph(p, *n, box, ink);
      // The glyph painter may have changed the pen, and the underline needs the ink.
      p.setPen(ink);
    } else {
      std::string bytes(reinterpret_cast<const char*>(n->character), static_cast<size_t>(n->byteCount));
      p.drawText(box, Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, QString::fromUtf8(vy::cp932ToUtf8(bytes)));
    }
    const int right = cells.right();
    if (n->flags & CA_UNDERLINE) {
      p.drawLine(x, y + g.underline, right, y + g.underline);
    }
    if (g.editor && (n->flags & CA_BLINK)) {
      p.setPen(QPen(ink, 1, Qt::DotLine));
      p.drawLine(x, y + g.blinkLine, right, y + g.blinkLine);
    }
    if (n->flags & CA_LINK) {
      p.setPen(linkBlue);
      p.drawLine(x, y + g.linkLine, right, y + g.linkLine);
    }
    // Without this the next character's ramp and wait mark would get an outline.
    p.setPen(Qt::NoPen);
    column += n->byteCount;
  }
  p.restore();
}

}  // namespace scriblet

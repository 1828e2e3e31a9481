// Paints a caption in its character cells, as the caption editor's text
// control and its caption list show it, or on a phone's text grid.
#pragma once

#include <QColor>
#include <QRect>

#include <functional>

#include "scriblet/caption_model.h"

class QPainter;

namespace scriblet {

// 0x00BBGGRR as a Qt colour (-1 gives an invalid colour).
QColor ToQColor(Colour c);

// Where the characters of a caption go.  A character at text position
// (column, row) (the line rule of Layout) has its cells at
// (left + colPitch x column, top + rowPitch x row), colPitch x bytes +
// cellExtra wide and rowPitch high; its glyph is drawn in the box at
// glyphX from the cells' left, glyphWidth + colPitch x (bytes - 1) wide and
// glyphHeight high.
struct CaptionGrid {
  int left = 4, top = 4;
  int colPitch = 1, rowPitch = 1;
  int cellExtra = 0;
  int glyphX = 0, glyphWidth = 1, glyphHeight = 1;
  // Rows, from the cells' top, of the underline, the link line and the
  // blink line (editor only).
  int underline = 0, linkLine = 0, blinkLine = 0;
  // Characters that end past this column are not drawn; 0: no limit.
  int columns = 0;
  // The editor's form: the caption box, selection, the wipe ramp, the wait
  // mark and the blink line.  Off: the text as a phone shows it.
  bool editor = true;
};

// The editor's cells: (charWidth + 1) x (charHeight + 6) from (4, 4).
CaptionGrid EditorGrid(const CCaptionText& caption);

// Draws one character's bytes in their glyph box in `ink`.
using GlyphPainter =
    std::function<void(QPainter& painter, const CCaptionElement& ch, const QRect& box, const QColor& ink)>;

// Fills the caption box with `background` and outlines it with the painter's
// pen, then draws every character in the painter's font.  Disabled, the text
// is grey and no colour, reversal, wipe or wait mark is shown.
void DrawCaption(QPainter& painter, const CCaptionText& caption, Colour background, bool enabled);

// The same on any grid; without a glyph painter characters are drawn in the
// painter's font.  Outside the editor's form nothing but the characters is
// painted (the caller fills the background).
void DrawCaption(QPainter& painter, const CCaptionText& caption, Colour background, bool enabled,
                 const CaptionGrid& grid, const GlyphPainter& glyph = {});

}  // namespace scriblet

// Paints a caption in its character cells, as the caption editor's text
// control and its caption list show it.
#pragma once

#include <QColor>

#include "scriblet/caption_model.h"

class QPainter;

namespace scriblet {

// 0x00BBGGRR as a Qt colour (-1 gives an invalid colour).
QColor ToQColor(Colour c);

// Fills the caption box with `background` and outlines it with the painter's
// pen, then draws every character in the painter's font.  Disabled, the text
// is grey and no colour, reversal, wipe or wait mark is shown.
void DrawCaption(QPainter& painter, const CCaptionText& caption, Colour background, bool enabled);

}  // namespace scriblet

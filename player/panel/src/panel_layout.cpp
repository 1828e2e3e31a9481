/*
 * Turns a phone profile's sizes into rectangles: first the portrait areas in skin coordinates,
 * then the window size, picture and caption for a set of flags. LayoutPanel works from the areas
 * ComputePanelAreas returns. Its landscape mapping must agree with TurnSkin, or the picture would
 * miss the screen of the turned skin.
 */
#include "plyra/panel_layout.h"

#include <algorithm>

namespace plyra {

PanelAreas ComputePanelAreas(const PhoneProfile& p, std::optional<std::pair<int, int>> skinSize) {
  PanelAreas a;
  const int lw = p.lcdWidth, lh = p.lcdHeight;
  if (skinSize) {
    a.skinWidth = p.imageWidth.value_or(skinSize->first);
    a.skinHeight = p.imageHeight.value_or(skinSize->second);
  } else {
    a.skinWidth = p.imageWidth.value_or(lw + 32);
    a.skinHeight = p.imageHeight.value_or(lh + 32);
  }
  const LONG x = p.lcdPosX.value_or((a.skinWidth - lw) / 2);
  const LONG y = p.lcdPosY.value_or((a.skinHeight - lh) / 2);
  a.lcd = RECT{x, y, x + lw, y + lh};
  // The top strip has first claim on the height, then the console, then the caption; the picture
  // gets the rest. A screen 176 high at y 16 with strips of 20, 21 and 35 gives edges 36, 171 and
  // 136, so the picture is 100 high.
  auto inLcd = [&](LONG v) { return std::clamp<LONG>(v, a.lcd.top, a.lcd.bottom); };
  const LONG topBottom = inLcd(a.lcd.top + p.pictHeight);
  const LONG consoleTop = std::max(topBottom, inLcd(a.lcd.bottom - p.consoleHeight));
  const LONG captionTop = std::max(topBottom, inLcd(consoleTop - p.telopHeight));
  a.top = RECT{a.lcd.left, a.lcd.top, a.lcd.right, topBottom};
  a.console = RECT{a.lcd.left, consoleTop, a.lcd.right, a.lcd.bottom};
  a.caption = RECT{a.lcd.left, captionTop, a.lcd.right, consoleTop};
  a.picture = RECT{a.lcd.left, topBottom, a.lcd.right, captionTop};
  return a;
}

PanelLayout LayoutPanel(const PanelAreas& a, int rotation, int flags) {
  PanelLayout l;
  l.landscape = (flags & kLayoutLandscape) != 0;
  const RECT& lcd = a.lcd;
  if (!l.landscape) {
    l.width = a.skinWidth;
    l.height = a.skinHeight;
    l.caption = a.caption;
    if (flags & kLayoutFull) {
      l.picture = lcd;
      l.caption.right = l.caption.left;
    } else {
      l.picture = a.picture;
      // Without captions the picture also covers their strip, though l.caption keeps its
      // rectangle.
      if (!(flags & kLayoutCaptions)) l.picture.bottom = a.console.top;
    }
    return l;
  }
  l.width = a.skinHeight;
  l.height = a.skinWidth;
  if (rotation == 1)
    l.picture = RECT{a.skinHeight - lcd.bottom, lcd.left, a.skinHeight - lcd.top, lcd.right};
  else
    l.picture = RECT{lcd.top, a.skinWidth - lcd.right, lcd.bottom, a.skinWidth - lcd.left};
  l.caption = RECT{l.picture.left, l.picture.top, l.picture.left, l.picture.top};
  return l;
}

// A size larger than the area sticks out on both sides: 120 in a width of 100 starts 10 before the
// left edge.
RECT CentredIn(const RECT& area, int width, int height) {
  const LONG x = area.left + (area.right - area.left - width) / 2;
  const LONG y = area.top + (area.bottom - area.top - height) / 2;
  return RECT{x, y, x + width, y + height};
}

}  // namespace plyra

// Pictures the player draws itself, by their ids: the round Stop, Play and
// Pause buttons in each of their states, the mute button's nine states, the
// banner under the control strip, the still shown when a movie has no first
// picture and the picture shown when a caption's link is clicked.
#pragma once

#include <QImage>

namespace plyra {

// A null image for an id the player does not draw.
QImage PlayerBitmap(int id);

// The mute button's bitmap for a state index 0..8 (base state 0..2, plus 3
// while hovered, plus 3 more while pressed).
int MuteBitmapId(int stateIndex);

}  // namespace plyra

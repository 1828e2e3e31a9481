// Where the phone panel puts its screen areas.
#pragma once

#include <optional>

#include <platform/types.h>

#include "plyra/phone_profile.h"

namespace plyra {

// Layout flags.
constexpr int kLayoutCaptions = 1;   // the movie has captions
constexpr int kLayoutFull = 2;       // the picture takes the whole screen
constexpr int kLayoutLandscape = 4;  // the skin is turned

// The portrait areas of a profile, in skin coordinates.
struct PanelAreas {
  int skinWidth = 0, skinHeight = 0;
  RECT lcd, top, picture, caption, console;
};

// The areas for a profile whose skin picture has the given size (nothing
// when the plain look stands in for a missing skin).  Strips that do not fit
// the screen are cut at its edges.
PanelAreas ComputePanelAreas(const PhoneProfile& profile, std::optional<std::pair<int, int>> skinSize);

struct PanelLayout {
  int width = 0, height = 0;  // the window's (client) size
  bool landscape = false;
  RECT picture, caption;
};

// The window size, picture area and caption strip for a set of layout flags.
PanelLayout LayoutPanel(const PanelAreas& areas, int rotation, int flags);

// A rectangle of this size centred in `area`.
RECT CentredIn(const RECT& area, int width, int height);

}  // namespace plyra

// Child surfaces as Qt widgets: a picture widget placed inside the widget of
// a QtMessageTarget parent.
#pragma once

#include "platform/child_surface.h"

namespace vy {

// Installs the Qt maker of child surfaces (call on the GUI thread after the
// QApplication exists).  Parents that are not QtMessageTargets with a widget
// keep the in-memory surface.
void installQtChildSurfaces();

}  // namespace vy

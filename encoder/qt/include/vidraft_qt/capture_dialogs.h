// Qt forms of the capture window's GUI: the preview as a child widget of the
// parent's widget and the format dialog that lists the device's formats.
#pragma once

#include <vector>

#include "vidraft/video_capture.h"

class QWidget;

namespace vidraft_qt {

// Installs the Qt child surfaces and the format dialog (GUI thread, after
// the QApplication exists).
void installQtCapture();

// The format dialog itself: the formats as "width x height  name", the
// current one selected; the index chosen, or -1 when cancelled.
int execFormatDialog(QWidget* parent, const std::vector<TVideoCaptureFormat>& formats, int current);

}  // namespace vidraft_qt

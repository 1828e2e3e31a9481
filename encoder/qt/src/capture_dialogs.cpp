/*
 * Turns a list of capture formats into a modal pick list and connects it to TVideoCapture. Rows
 * are added in vector order, so the selected row is also the index handed back to the capture
 * object. The installed callback maps the capture's parent handle to a widget and then blocks in
 * the dialog until the user decides.
 */
#include "vidraft_qt/capture_dialogs.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

#include "platform_qt/qt_child_surface.h"
#include "platform_qt/qt_platform.h"

namespace vidraft_qt {

int execFormatDialog(QWidget* parent, const std::vector<TVideoCaptureFormat>& formats, int current) {
  QDialog dlg(parent);
  dlg.setObjectName("videoFormatDialog");
  dlg.setWindowTitle("Video Format");
  auto* layout = new QVBoxLayout(&dlg);
  layout->addWidget(new QLabel("Formats of the capture device:", &dlg));
  auto* list = new QListWidget(&dlg);
  list->setObjectName("formats");
  for (const TVideoCaptureFormat& f : formats)
    list->addItem(QString("%1 x %2  %3").arg(f.width).arg(f.height).arg(QString::fromStdString(f.name)));
  // An index outside the list, such as -1 for no current format, preselects nothing.
  if (current >= 0 && current < list->count()) list->setCurrentRow(current);
  layout->addWidget(list);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dlg);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
  QObject::connect(list, &QListWidget::itemDoubleClicked, &dlg, &QDialog::accept);
  layout->addWidget(buttons);
  if (dlg.exec() != QDialog::Accepted) return -1;
  // An empty list has current row -1, so accepting it gives the same result as cancelling.
  return list->currentRow();
}

void installQtCapture() {
  vy::installQtChildSurfaces();
  TVideoCapture::SetFormatDialog([](HWND parent, const std::vector<TVideoCaptureFormat>& formats, int current) {
    // A null handle, or one that is not a Qt target, gives a dialog without a parent.
    auto* target = dynamic_cast<vy::QtMessageTarget*>(parent);
    return execFormatDialog(target ? target->widget() : nullptr, formats, current);
  });
}

}  // namespace vidraft_qt

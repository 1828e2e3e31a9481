/*
 * Backs child surfaces with a picture widget placed inside the parent's widget. The installed
 * maker turns a window handle into such a widget, and the surface forwards its calls to it. When
 * the parent has already deleted the widget, the calls do nothing or return 0 or false.
 */
#include "platform_qt/qt_child_surface.h"

#include <QPointer>

#include "platform_qt/qt_platform.h"

namespace vy {
namespace {

// The widget lives as long as the surface, or until its parent widget goes.
class QtChildSurface : public ChildSurface {
public:
  QtChildSurface(QWidget* parent, const std::string& title) : widget_(new QtPictureSink(parent)) {
    widget_->setObjectName(QString::fromStdString(title));
    widget_->setWindowTitle(QString::fromStdString(title));
  }
  ~QtChildSurface() override { delete widget_.data(); }
  bool present(const std::uint8_t* pixels, int width, int height, int stride, bool bottomUp, const RECT& dst) override {
    QtPictureSink* w = widget_.data();
    return w && w->present(pixels, width, height, stride, bottomUp, dst);
  }
  int width() const override { return widget_ ? widget_->width() : 0; }
  int height() const override { return widget_ ? widget_->height() : 0; }
  void setGeometry(int x, int y, int width, int height) override {
    if (widget_) widget_->setGeometry(x, y, width, height);
  }
  void setVisible(bool visible) override {
    if (widget_) widget_->setVisible(visible);
  }
  void repaint() override {
    if (widget_) widget_->update();
  }

private:
  // Becomes null by itself when the widget is destroyed, so the destructor then deletes null
  // instead of deleting the widget twice.
  QPointer<QtPictureSink> widget_;
};

}  // namespace

void installQtChildSurfaces() {
  setChildSurfaceMaker([](HWND parent, const std::string& title) -> std::unique_ptr<ChildSurface> {
    auto* target = dynamic_cast<QtMessageTarget*>(parent);
    // Returning null makes createChildSurface fall back to a surface in memory.
    if (!target || !target->widget()) return nullptr;
    return std::make_unique<QtChildSurface>(target->widget(), title);
  });
}

}  // namespace vy

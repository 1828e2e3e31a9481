// A child window that shows pictures: a picture sink with a place and a size
// inside a parent window (a live camera preview, for one).
//
// The GUI layer installs a maker that puts a widget into the parent's widget;
// without one (headless programs, tests) a child surface keeps its pictures
// in memory.  Make, move and destroy child surfaces on the parent's thread;
// present() may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/message.h"
#include "platform/picture_sink.h"

namespace vy {

class ChildSurface : public PictureSink {
public:
  virtual void setGeometry(int x, int y, int width, int height) = 0;
  virtual void setVisible(bool visible) = 0;
  // Draws the last picture again (the window was moved or uncovered).
  virtual void repaint() = 0;
};

// An in-memory child surface.
class MemoryChildSurface : public ChildSurface {
public:
  bool present(const std::uint8_t* pixels, int width, int height, int stride, bool bottomUp, const RECT& dst) override {
    return sink_.present(pixels, width, height, stride, bottomUp, dst);
  }
  int width() const override { return w_; }
  int height() const override { return h_; }
  void setGeometry(int x, int y, int width, int height) override { x_ = x, y_ = y, w_ = width, h_ = height; }
  void setVisible(bool visible) override { visible_ = visible; }
  void repaint() override {}
  bool visible() const { return visible_; }
  RECT geometry() const { return RECT{x_, y_, x_ + w_, y_ + h_}; }
  const MemoryPictureSink& pictures() const { return sink_; }

private:
  MemoryPictureSink sink_;
  // Read by the presenting thread while the owner moves the surface.
  std::atomic<int> x_{0}, y_{0}, w_{0}, h_{0};
  std::atomic<bool> visible_{false};
};

// Makes a child surface of `parent` titled `title`, or null to let the
// default (in-memory) one serve.
using ChildSurfaceMaker = std::function<std::unique_ptr<ChildSurface>(HWND parent, const std::string& title)>;
// Installs a maker and returns the previous one (empty for the default).
ChildSurfaceMaker setChildSurfaceMaker(ChildSurfaceMaker maker);
std::unique_ptr<ChildSurface> createChildSurface(HWND parent, const std::string& title);

}  // namespace vy

/*
 * Makes child surfaces through a replaceable maker kept behind a lock, falling back to a surface
 * in memory when no maker is set or it returns null.
 */
#include "platform/child_surface.h"

#include <mutex>

namespace vy {
namespace {

std::mutex gMakerLock;
ChildSurfaceMaker& maker() {
  static ChildSurfaceMaker* m = new ChildSurfaceMaker;
  return *m;
}

}  // namespace

ChildSurfaceMaker setChildSurfaceMaker(ChildSurfaceMaker m) {
  std::lock_guard<std::mutex> lk(gMakerLock);
  ChildSurfaceMaker old = std::move(maker());
  maker() = std::move(m);
  return old;
}

std::unique_ptr<ChildSurface> createChildSurface(HWND parent, const std::string& title) {
  ChildSurfaceMaker m;
  {
    std::lock_guard<std::mutex> lk(gMakerLock);
    // Copied so that the maker runs unlocked and may itself replace the maker.
    m = maker();
  }
  if (m)
    if (auto s = m(parent, title)) return s;
  return std::make_unique<MemoryChildSurface>();
}

}  // namespace vy

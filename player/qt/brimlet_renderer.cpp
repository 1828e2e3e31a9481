#include "brimlet_renderer.h"

namespace plyra {

BrimletRenderer::BrimletRenderer(QWidget* parent, HWND linkTarget)
    : parent_(
          [linkTarget](UINT msg, WPARAM w, LPARAM l) -> LRESULT {
            // The link text stays valid for the life of the process, so the
            // notice can go on as it came.
            if (msg == WM_PANEL_LINK && linkTarget) PostMessage(linkTarget, msg, w, l);
            return 0;
          },
          parent) {
  static_assert(CBrimlet::kLinkMessage == WM_PANEL_LINK);
  brimlet_.Create(&parent_);
}

BrimletRenderer::~BrimletRenderer() { brimlet_.Stop(); }

}  // namespace plyra

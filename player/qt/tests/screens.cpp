// Saves pictures of the player's dialogs as drawn on the display (run under
// Xvfb):  xvfb-run -a build/bin/plyra-screens OUTFOLDER
#include <QApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

#include <QLabel>

#include "mobile_panel.h"
#include "movie_info_dialog.h"

namespace {

// A still picture of a sunset, bottom-up B, G, R rows.
plyra::StillPicture sunset(int w, int h) {
  plyra::StillPicture p;
  p.width = w;
  p.height = h;
  p.stride = (w * 3 + 3) & ~3;
  p.pixels.resize(static_cast<size_t>(p.stride) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* d = &p.pixels[static_cast<size_t>(h - 1 - y) * p.stride + 3 * x];
      const int dx = x - w / 2, dy = y - h * 2 / 3;
      const bool sun = dx * dx + dy * dy < (h / 5) * (h / 5);
      const bool sea = y > h * 2 / 3;
      d[2] = static_cast<std::uint8_t>(sun ? 255 : sea ? 20 : 255 - y);
      d[1] = static_cast<std::uint8_t>(sun ? 220 : sea ? 60 + (x * 40) / w : 120 + y / 2);
      d[0] = static_cast<std::uint8_t>(sun ? 60 : sea ? 140 : 60 + y);
    }
  return p;
}

// Saves the panel as the screen shows it (the desktop behind the cut-away
// corners included).
void shoot(QWidget& w, const QString& path) {
  w.move(20, 20);
  w.show();
  for (int i = 0; i < 30; ++i) QCoreApplication::processEvents();
  const QRect g = w.frameGeometry().adjusted(-8, -8, 8, 8);
  QScreen* s = w.screen();
  QPixmap pm = s ? s->grabWindow(0, g.x(), g.y(), g.width(), g.height()) : w.grab();
  if (pm.isNull()) pm = w.grab();
  std::printf("%s %s\n", qPrintable(path), pm.save(path) ? "saved" : "FAILED");
  w.hide();
}

// The phone panel in the shipped profiles: the default view with a caption
// strip (a stand-in label where the caption renderer's window goes) and the
// landscape view.
void panelScreens(const QString& out) {
  const std::string bin = VY_BIN_DIR;
  struct Shot {
    const char* profile;
    int flags;
    int w, h;
    const char* name;
  } shots[] = {
      {"zelk.mpf", plyra::kLayoutCaptions, 128, 96, "/plyra-panel-zk201.png"},
      {"zelk.mpf", plyra::kLayoutLandscape, 176, 144, "/plyra-panel-zk201-landscape.png"},
      {"zb90.mpf", plyra::kLayoutCaptions, 128, 96, "/plyra-panel-zb90.png"},
      {"plain.mpf", 0, 0, 0, "/plyra-panel-plain.png"},
  };
  for (const Shot& s : shots) {
    plyra::CMobilePanel panel;
    auto* caption = new QLabel(QString::fromUtf8("ようこそ Zelk へ"));
    caption->setStyleSheet("background: black; color: white; font-size: 12px; padding-left: 2px;");
    panel.SetCaptionWindow(caption);
    panel.LoadProfile(bin + "/" + s.profile);
    panel.Layout(s.flags);
    if (s.w) {
      const plyra::StillPicture still = sunset(s.w, s.h);
      panel.SetPictureSize(s.w, s.h);
      panel.SetStill(&still);
    } else {
      panel.SetStill(nullptr);
    }
    shoot(panel, out + s.name);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString(".");
  plyra::MovieFileInfo info;
  info.title = "Sea";
  info.copyright = "(C) Zelk";
  info.author = "Vy";
  info.memo = "A short phone movie";
  info.fileName = "sea.qvz";
  info.fileSize = 123456;
  info.created = "2026/12/19 06:00:00";
  info.accessed = "2026/12/19 06:05:00";
  info.modified = "2026/12/19 06:01:00";
  info.videoAvgBitrate = 64000;
  info.audioMode = 1;
  for (bool english : {true, false}) {
    plyra::CMovieInfoDlg dlg(info, english);
    dlg.move(20, 20);
    dlg.show();
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    const QRect g = dlg.frameGeometry();
    QScreen* s = dlg.screen();
    QPixmap pm = s ? s->grabWindow(0, g.x(), g.y(), g.width(), g.height()) : dlg.grab();
    if (pm.isNull()) pm = dlg.grab();
    const QString path = out + (english ? "/plyra-property-en.png" : "/plyra-property-ja.png");
    std::printf("%s %s\n", qPrintable(path), pm.save(path) ? "saved" : "FAILED");
  }
  panelScreens(out);
  return 0;
}

// Saves pictures of the player's dialogs as drawn on the display (run under
// Xvfb):  xvfb-run -a build/bin/plyra-screens OUTFOLDER
#include <QApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

#include "movie_info_dialog.h"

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
  return 0;
}

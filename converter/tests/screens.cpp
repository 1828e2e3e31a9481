// Saves pictures of the main dialog, the About box and the QuickTime
// progress dialog as they are drawn on the display (run under Xvfb):
//   xvfb-run -a build/bin/kobalt-screens OUTFOLDER
#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <string>

#include "fake_view.h"
#include "main_dialog.h"
#include "platform/tempfile.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString(".");
  const std::string dir = vy::makeTempFolder("kobalt-screens-");
  vy::Registry reg(dir + "/reg.ini");
  kobalt::InstanceRegistry inst(dir + "/locks");
  kobalt::test::FakeJobs jobs;
  kobalt::test::FakeImporter importer;
  auto save = [&](QWidget* w, const char* name) {
    w->show();
    w->raise();
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    QScreen* s = w->screen();
    const QRect g = w->frameGeometry();
    QPixmap pm = s ? s->grabWindow(0, g.x(), g.y(), g.width(), g.height()) : w->grab();
    if (pm.isNull()) pm = w->grab();
    const QString path = out + "/" + name;
    std::printf("%s %s\n", qPrintable(path), pm.save(path) ? "saved" : "FAILED");
  };
  {
    kobalt::MainDialog dlg(reg, jobs, &importer, &inst);
    dlg.move(20, 20);
    qobject_cast<QLineEdit*>(dlg.control(kobalt::IDC_INPUT))->setText("/home/user/movies/clip.avi");
    dlg.logic().onEditChanged(kobalt::IDC_INPUT);
    qobject_cast<QLineEdit*>(dlg.control(kobalt::IDC_OUTPUT))
        ->setText("/home/user/movies/clip.qvz");
    dlg.logic().onEditChanged(kobalt::IDC_OUTPUT);
    save(&dlg, "kobalt-main.png");
    kobalt::AboutDialog about(&dlg);
    about.move(60, 60);
    save(&about, "kobalt-about.png");
    about.hide();
    kobalt::ImportProgressDialog* p = dlg.importProgress();
    p->show();
    p->setProgress(100);
    p->move(60, 60);
    save(p, "kobalt-quicktime-progress.png");
    p->hide();
  }
  vy::removeTree(dir);
  return 0;
}

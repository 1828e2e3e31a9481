// A short clip converted through the real dialog, offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>

#include "kobalt/convert_job.h"
#include "main_dialog.h"
#include "movie_check.h"
#include "platform/codepage.h"
#include "platform/msgbox.h"
#include "platform/tempfile.h"

using namespace kobalt;

// Uses the real job factory: ffmpeg makes a clip, a drop fills in the names, a click starts the
// conversion, and the resulting file is examined.
TEST(AppConvert, ShortClipThroughTheDialog) {
  // QApplication keeps references to argc and argv, so they are declared before it and outlive it.
  int argc = 1;
  char name[] = "kobalt_app_convert_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  const std::string dir = vy::makeTempFolder("kobalt-appconv-");
  const std::string in = dir + "/clip.avi";
  ASSERT_EQ(
      test::sh("ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=30:duration=3 -f lavfi "
               "-i sine=frequency=300:duration=3 -c:v mpeg4 -c:a pcm_s16le " +
               test::q(in) + " 2>&1"),
      "");
  std::vector<std::string> boxes;
  auto prev =
      vy::setMessageBoxPresenter([&](HWND, const std::string& t, const std::string&, unsigned f) {
        boxes.push_back(vy::cp932ToUtf8(t));
        // The low four bits select the buttons; a question gets Yes, so no box blocks the test.
        return (f & 0xF) == MB_YESNO ? IDYES : IDOK;
      });
  {
    // This inner scope destroys the dialog before the presenter is restored and the folder
    // deleted.
    vy::Registry reg(dir + "/reg.ini");
    InstanceRegistry inst(dir + "/locks");
    auto jobs = makeConversionJobFactory();
    MainDialog dlg(reg, *jobs, nullptr, &inst);
    dlg.show();
    dlg.logic().onDropFiles({in});
    EXPECT_EQ(qobject_cast<QLineEdit*>(dlg.control(IDC_OUTPUT))->text().toStdString(),
              dir + "/clip.qvz");
    QTest::mouseClick(dlg.control(IDC_START), Qt::LeftButton);
    QElapsedTimer t;
    t.start();
    // The conversion needs the event loop to run. After 60 seconds the loop gives up and the next
    // check fails.
    while (boxes.empty() && t.elapsed() < 60000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "ファイル変換が完了しました。");
    test::expectClean(dir + "/clip.qvz");
    const auto f = test::examine(dir + "/clip.qvz");
    EXPECT_EQ(f.videoCodec, "mpeg4");
    // The default size, 128x96, since nothing selected another.
    EXPECT_EQ(f.width, 128);
    EXPECT_EQ(f.audioCodec, "qcelp");
  }
  vy::setMessageBoxPresenter(prev);
  vy::removeTree(dir);
}

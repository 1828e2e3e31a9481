// The capture window in a Qt parent: the preview is a child widget of the
// parent's widget, and the format dialog changes the picture size.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QListWidget>
#include <QTimer>
#include <QWidget>

#include <cstdlib>

#include "platform_qt/qt_platform.h"
#include "platform_qt/test_app.h"
#include "vidraft_qt/capture_dialogs.h"

namespace {

constexpr int kHangGuardMs = 20000;

bool pumpUntil(const std::function<bool()>& pred) { return vy::qttest::ProcessUntil(pred, kHangGuardMs); }

TEST(VideoCaptureQt, PreviewWidgetAndFormatDialog) {
  // QApplication refers to argc and argv for its whole life, so they are locals declared before
  // app.
  int argc = 1;
  char name[] = "capture_qt_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  // Comes before the capture is built, because the preview widget is looked up in the parent
  // straight after construction.
  vidraft_qt::installQtCapture();
  TVideoCapture::SetConfig({"videotestsrc pattern=smpte75", false});

  QWidget parent;
  parent.resize(360, 300);
  parent.setWindowTitle("Capture");
  vy::QtMessageTarget parentTarget({}, &parent);
  vy::QtMessageTarget msgTarget;
  parent.show();
  {
    // The inner block ends the capture's life while the parent still exists, which lets the last
    // check see that the preview is gone.
    TVideoCapture cap(&msgTarget, &parentTarget, 1);
    auto* preview = parent.findChild<vy::QtPictureSink*>("Capture Window");
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->geometry(), QRect(0, 0, 160, 120));
    ASSERT_EQ(cap.Connect(0), 1);
    ASSERT_EQ(cap.setPictureSize(176, 144), 1);
    EXPECT_EQ(preview->geometry(), QRect(0, 0, 176, 144));
    // Waits for an image of the new size, so one left from before the size change does not satisfy
    // it.
    ASSERT_TRUE(pumpUntil([&] { return preview->lastImage().size() == QSize(176, 144); }));
    // The top-left bar of the test picture is light grey (75% white).
    const QRgb px = preview->lastImage().pixel(4, 4);
    // 75% of 255 is about 191; the margin of 6 absorbs rounding in the colour conversions.
    EXPECT_NEAR(qRed(px), 191, 6);
    EXPECT_NEAR(qGreen(px), 191, 6);
    if (const char* dir = std::getenv("VY_SCREENSHOT_DIR")) {
      QApplication::processEvents();
      parent.grab().save(QString(dir) + "/capture-preview.png");
    }

    // The format dialog lists the device's formats; choosing 128 x 96 takes it.
    const auto formats = cap.GetFormats();
    int want = -1;
    for (std::size_t i = 0; i < formats.size(); ++i)
      if (formats[i].width == 128 && formats[i].height == 96 && want < 0) want = static_cast<int>(i);
    ASSERT_GE(want, 0);
    bool shown = false;
    // Armed before execVideoFormat, since that call blocks in the dialog's own event loop and the
    // timer has to fire inside it.
    QTimer::singleShot(50, [&] {
      auto* dlg = parent.findChild<QDialog*>("videoFormatDialog");
      if (!dlg) return;
      shown = true;
      auto* list = dlg->findChild<QListWidget*>("formats");
      EXPECT_EQ(list->count(), static_cast<int>(formats.size()));
      // The first nine characters hold the size; the format name after them is left out of the
      // comparison.
      EXPECT_EQ(list->currentItem()->text().left(9), "176 x 144");
      if (const char* dir = std::getenv("VY_SCREENSHOT_DIR")) dlg->grab().save(QString(dir) + "/capture-format.png");
      list->setCurrentRow(want);
      dlg->accept();
    });
    cap.execVideoFormat();
    // Shows that the callback reached the dialog; if it had returned early, its own expectations
    // would have been skipped silently.
    EXPECT_TRUE(shown);
    EXPECT_EQ(cap.GetWidth(), 128);
    EXPECT_EQ(cap.GetHeight(), 96);
    EXPECT_EQ(preview->geometry(), QRect(0, 0, 128, 96));

    // Cancelled: nothing changes.
    QTimer::singleShot(50, [&] {
      if (auto* dlg = parent.findChild<QDialog*>("videoFormatDialog")) dlg->reject();
    });
    // The rejected dialog yields -1, so the 128 x 96 chosen before must survive.
    cap.execVideoFormat();
    EXPECT_EQ(cap.GetWidth(), 128);
  }
  EXPECT_EQ(parent.findChild<vy::QtPictureSink*>("Capture Window"), nullptr);  // the window goes with the capture
  // Configuration and dialog callback are static to TVideoCapture, so they are reset for whatever
  // runs next in the process.
  TVideoCapture::SetConfig({});
  TVideoCapture::SetFormatDialog({});
}

}  // namespace

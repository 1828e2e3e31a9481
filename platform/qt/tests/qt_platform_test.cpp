/*
 * Checks the Qt message target, the message boxes and the picture widget against a live
 * application. Worker threads post, send, ask and present, while the test thread acts as the GUI
 * thread and either runs the event loop by hand or waits in a helper that dispatches sent
 * messages.
 */
#include "platform_qt/qt_platform.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "platform_qt/test_app.h"

namespace {

// Called first in each test, because targets and widgets need an application, and the thread that
// makes it becomes the GUI thread.
QApplication& app() { return vy::qttest::App("platform_qt_test"); }
using vy::qttest::ProcessUntil;

TEST(QtMessageTarget, PostsAndSendsFromWorkerRunOnGuiThread) {
  app();
  std::vector<std::pair<UINT, WPARAM>> log;
  bool offThread = false;
  vy::QtMessageTarget target([&](UINT m, WPARAM w, LPARAM l) {
    offThread |= QThread::currentThread() != app().thread();
    log.push_back({m, w});
    return static_cast<LRESULT>(l * 2);
  });
  std::atomic<LRESULT> sent{0};
  std::atomic<bool> done{false};
  vy::Thread worker([&] {
    for (WPARAM i = 0; i < 50; ++i) PostMessage(&target, WM_USER, i, 0);
    sent = SendMessage(&target, WM_USER + 1, 99, 21);  // handled after the posts
    done = true;
  });
  worker.Resume();
  // A pending count of 0 is not enough, since it also holds before the worker has posted anything.
  ASSERT_TRUE(ProcessUntil([&] { return done.load() && target.pending() == 0; }));
  worker.join();
  // The handler returns twice lParam, so 21 comes back to the worker as 42.
  EXPECT_EQ(sent, 42);
  EXPECT_FALSE(offThread);
  // Fifty posts and one sent message; the checks that follow also show that the send did not
  // overtake the posts.
  ASSERT_EQ(log.size(), 51u);
  for (WPARAM i = 0; i < 50; ++i) EXPECT_EQ(log[i].second, i);
  EXPECT_EQ(log[50], (std::pair<UINT, WPARAM>{WM_USER + 1, 99}));
  // On the GUI thread send() calls the handler at once.
  EXPECT_EQ(SendMessage(&target, WM_USER, 0, 5), 10);
}

TEST(QtMessageTarget, RemovedMessagesNeverRun) {
  app();
  std::vector<std::pair<UINT, WPARAM>> log;
  vy::QtMessageTarget target([&](UINT m, WPARAM w, LPARAM) { return log.push_back({m, w}), 0; });
  target.post(WM_USER + 1, 7, 0);
  target.post(WM_USER + 2, 8, 0);
  target.post(WM_USER + 3, 7, 0);
  target.post(WM_USER + 9, 7, 0);
  // Removes the first and third messages. The second has another wParam and the last lies outside
  // the range, so two stay.
  target.removeMessages(WM_USER + 1, WM_USER + 3, 7);
  EXPECT_EQ(target.pending(), 2);
  ASSERT_TRUE(ProcessUntil([&] { return target.pending() == 0; }));
  // Gives leftover events one more round to arrive; the log shows that they called nothing.
  QCoreApplication::processEvents();
  EXPECT_EQ(log, (std::vector<std::pair<UINT, WPARAM>>{{WM_USER + 2, 8}, {WM_USER + 9, 7}}));
}

TEST(QtMessageTarget, SendIsHandledWhileGuiThreadWaits) {
  app();
  vy::QtMessageTarget target([](UINT, WPARAM w, LPARAM) { return static_cast<LRESULT>(w + 1); });
  LRESULT r = 0;
  vy::Thread worker([&] { r = SendMessage(&target, WM_USER, 1, 0); });
  worker.Resume();
  // Not in the Qt loop: the waiting helper handles the sent message.
  ASSERT_TRUE(worker.joinDispatching(10000));
  EXPECT_EQ(r, 2);
  QCoreApplication::processEvents();  // the stale wake-up does nothing
}

TEST(QtMessageBox, QueuedFromWorkerAndModalOnGuiThread) {
  app();
  auto old = vy::installQtMessageBoxPresenter();
  std::atomic<int> answer{0};
  // The text is given as CP932 bytes and compared below as Unicode, so the conversion is covered
  // too.
  std::thread worker([&] { answer = vy::MessageBox(nullptr, "\x93\xfa\x96\x7b", "Kobalt", MB_OK | MB_ICONERROR); });
  worker.join();  // did not wait for the GUI thread
  EXPECT_EQ(answer, IDOK);
  QMessageBox* shown = nullptr;
  ASSERT_TRUE(ProcessUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) shown = b;
    return shown != nullptr;
  }));
  EXPECT_EQ(shown->text(), QString::fromUtf8("日本"));
  EXPECT_EQ(shown->windowTitle(), "Kobalt");
  EXPECT_EQ(shown->icon(), QMessageBox::Critical);
  shown->button(QMessageBox::Ok)->click();

  // The modal box below blocks this thread in its own event loop, so the click is queued
  // beforehand and happens inside that loop.
  QTimer::singleShot(0, [] {
    auto* b = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (b) b->button(QMessageBox::No)->click();
  });
  EXPECT_EQ(vy::MessageBox(nullptr, "Overwrite?", "Kobalt", MB_YESNO | MB_ICONQUESTION), IDNO);
  vy::setMessageBoxPresenter(old);
}

TEST(QtPictureSink, PaintsLastPictureIntoDestination) {
  app();
  vy::QtPictureSink sink;
  sink.resize(64, 48);
  EXPECT_EQ(sink.width(), 64);
  EXPECT_EQ(sink.height(), 48);
  // 2x2 picture, bottom-up: the first row in memory is the bottom one (blue),
  // the top row is red.
  const std::uint8_t pix[] = {255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 0, 0, 0, 255, 0};
  std::thread worker([&] { EXPECT_TRUE(sink.present(pix, 2, 2, 8, true, RECT{16, 8, 48, 40})); });
  worker.join();
  // A stride of 4 is less than the 8 bytes two pixels take, so this picture is refused and the
  // earlier one stays for the checks below.
  EXPECT_FALSE(sink.present(pix, 2, 2, 4, false, RECT{}));
  EXPECT_EQ(sink.lastImage().pixel(0, 0), qRgb(255, 0, 0));
  EXPECT_EQ(sink.lastRect(), QRect(16, 8, 32, 32));
  QImage shot = sink.grab().toImage();
  // Each picture row covers 16 of the 32 destination lines: y 12 lies in the red half (8 to 23)
  // and y 36 in the blue half (24 to 39), both away from the seam where smoothing mixes colours.
  EXPECT_EQ(QColor(shot.pixel(32, 12)), QColor(255, 0, 0));
  EXPECT_EQ(QColor(shot.pixel(32, 36)), QColor(0, 0, 255));
  EXPECT_NE(QColor(shot.pixel(4, 4)), QColor(255, 0, 0)) << "outside the destination";
}

}  // namespace

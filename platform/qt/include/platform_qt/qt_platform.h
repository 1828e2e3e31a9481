// Qt forms of the platform services: a message target whose messages run on
// the GUI thread's event loop, message boxes shown on the GUI thread, and a
// widget that shows presented pictures.  Create and destroy these on the GUI
// thread, after the QApplication exists.
#pragma once

#include <QImage>
#include <QRect>
#include <QWidget>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/message.h"
#include "platform/msgbox.h"
#include "platform/picture_sink.h"

class QObject;

namespace vy {

// A window handle backed by a QObject on the GUI thread.  post() queues a Qt
// event; send() from another thread waits until the GUI thread has run the
// handler, whether it is in the Qt event loop (modal dialogs included) or in
// waitDispatching().
class QtMessageTarget : public MessageTarget {
public:
  explicit QtMessageTarget(MessageHandler handler = {}, QWidget* widget = nullptr);
  ~QtMessageTarget() override;
  QtMessageTarget(const QtMessageTarget&) = delete;
  QtMessageTarget& operator=(const QtMessageTarget&) = delete;

  void setHandler(MessageHandler handler);
  // The widget message boxes for this owner are centred on (may be null).
  QWidget* widget() const { return widget_; }

  bool post(UINT msg, WPARAM wParam, LPARAM lParam) override;
  LRESULT send(UINT msg, WPARAM wParam, LPARAM lParam) override;
  void removeMessages(UINT first, UINT last, WPARAM sender) override;
  // Posted messages not yet handled.
  int pending() const;

  struct State;

private:
  QWidget* widget_;
  std::shared_ptr<State> state_;
  QObject* receiver_;
  MessageWindow sendWindow_;  // sent messages go through the platform's inboxes
};

// Makes the calling (GUI) thread's event loop run the messages other threads
// send to its windows.  QtMessageTarget calls it; call it once yourself when
// a GUI thread owns plain MessageWindows.
void installQtSentDispatch();

// Shows message boxes with QMessageBox on the GUI thread (text converted from
// CP932).  Called on the GUI thread the box is modal and its button returned;
// from another thread the box is queued to the GUI thread and IDOK returned at
// once.  Returns the previous presenter.
MessageBoxPresenter installQtMessageBoxPresenter();

// A widget that paints the last picture presented, scaled into its
// destination rectangle.  present() may be called from any thread.
class QtPictureSink : public QWidget, public PictureSink {
public:
  explicit QtPictureSink(QWidget* parent = nullptr);
  bool present(const std::uint8_t* pixels, int width, int height, int stride, bool bottomUp, const RECT& dst) override;
  // On other threads: the size at the last resize the widget was told of.
  int width() const override;
  int height() const override;
  // The last picture presented and where it goes (for tests).
  QImage lastImage() const;
  QRect lastRect() const;

protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

private:
  mutable std::mutex m_;
  QImage image_;
  QRect dst_;
  std::atomic<int> w_{0}, h_{0};
};

}  // namespace vy

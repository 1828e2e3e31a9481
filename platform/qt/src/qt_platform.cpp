/*
 * Carries posted messages, sent messages and message boxes onto Qt's GUI thread, and paints
 * pictures handed over from other threads. A posted message is recorded in the target's shared
 * state and travels as a Qt event to a receiver, which takes the record out and calls the handler.
 * Sent messages go through a separate send window, whose notifier queues their dispatch on the GUI
 * thread. Handlers and queued functions run outside the locks, so they may post, remove or replace
 * handlers themselves.
 */
#include "platform_qt/qt_platform.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPainter>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>

#include "platform/codepage.h"

namespace vy {

namespace {

bool onGuiThread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

}  // namespace

// Shared by the target, its receiver and the send window's handler, so an event that arrives after
// the target is gone still finds a valid lock.
struct QtMessageTarget::State {
  struct Pending {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    // Set when the message is taken for handling, removed, or its target destroyed. The Qt event
    // stays queued in the last two cases and is dropped on this flag when it arrives.
    bool dead = false;
  };
  std::mutex m;
  MessageHandler handler;
  std::vector<std::shared_ptr<Pending>> pending;  // posted, not yet handled, in order

  // Runs a copy of the handler, because the mutex is not recursive and the handler may call back
  // into the target. A cleared handler gives 0.
  LRESULT call(UINT msg, WPARAM wParam, LPARAM lParam) {
    MessageHandler h;
    {
      std::lock_guard<std::mutex> lk(m);
      h = handler;
    }
    return h ? h(msg, wParam, lParam) : 0;
  }
};

namespace {

// Every hand-over from another thread to the GUI thread passes through one of
// our own locks: the event (or call) is made under it and read under it, so
// the hand-over is ordered for us and for race checkers, whatever Qt's queue
// does inside.
const QEvent::Type kMessageEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
const QEvent::Type kCallEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

using State = QtMessageTarget::State;

class MessageEvent : public QEvent {
public:
  MessageEvent() : QEvent(kMessageEvent) {}
  std::shared_ptr<State::Pending> pending;
};

class Receiver : public QObject {
public:
  explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

  bool event(QEvent* e) override {
    MessageHandler h;
    State::Pending p{};
    bool ours;
    {
      std::lock_guard<std::mutex> lk(state_->m);
      ours = e->type() == kMessageEvent;
    }
    if (!ours) return QObject::event(e);
    {
      std::lock_guard<std::mutex> lk(state_->m);
      auto& q = static_cast<MessageEvent*>(e)->pending;
      if (q->dead) return true;
      q->dead = true;
      // Taken out before the handler runs, so pending() no longer counts the message being
      // handled.
      auto& v = state_->pending;
      auto it = std::find(v.begin(), v.end(), q);
      if (it != v.end()) v.erase(it);
      p = *q;
      h = state_->handler;
    }
    if (h) h(p.msg, p.wParam, p.lParam);
    return true;
  }

private:
  std::shared_ptr<State> state_;
};

// Runs functions on the GUI thread, queued from any thread.
class GuiCaller : public QObject {
public:
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  // Made on the GUI thread (the first call must come from it).
  static GuiCaller* instance() {
    std::lock_guard<std::mutex> lk(lock());
    static GuiCaller* c = nullptr;
    // A QObject gets its events on the thread that made it, so a call from another thread leaves
    // this null, and a later call on the GUI thread can still create it.
    if (!c && onGuiThread()) c = new GuiCaller;
    return c;
  }
  // The function waits in calls_ while the event only tells that one is due; each event runs the
  // oldest function. Without an instance the function is dropped.
  static void post(std::function<void()> fn) {
    GuiCaller* c = instance();
    if (!c) return;
    QEvent* e;
    {
      std::lock_guard<std::mutex> lk(lock());
      c->calls_.push_back(std::move(fn));
      e = new QEvent(kCallEvent);
    }
    QCoreApplication::postEvent(c, e);
  }

  bool event(QEvent* e) override {
    std::function<void()> fn;
    bool ours;
    {
      std::lock_guard<std::mutex> lk(lock());
      ours = e->type() == kCallEvent;
    }
    if (!ours) return QObject::event(e);
    {
      std::lock_guard<std::mutex> lk(lock());
      if (calls_.empty()) return true;
      fn = std::move(calls_.front());
      calls_.pop_front();
    }
    fn();
    return true;
  }

private:
  std::deque<std::function<void()>> calls_;
};

}  // namespace

void installQtSentDispatch() {
  // Made before the notifier is set, because the notifier may fire on a worker thread, which
  // cannot create the instance.
  GuiCaller::instance();
  setSentNotifier([] { GuiCaller::post([] { dispatchSent(); }); });
}

QtMessageTarget::QtMessageTarget(MessageHandler handler, QWidget* widget)
    : widget_(widget), state_(std::make_shared<State>()), receiver_(new Receiver(state_)) {
  state_->handler = std::move(handler);
  // The lambda holds the state and not the target, so it does not depend on the target's lifetime.
  std::shared_ptr<State> s = state_;
  sendWindow_.setHandler([s](UINT m, WPARAM w, LPARAM l) { return s->call(m, w, l); });
  installQtSentDispatch();
}

// Marks the queued messages dead and clears the handler under the lock before anything else is
// torn down, so events still on their way find nothing to run.
QtMessageTarget::~QtMessageTarget() {
  {
    std::lock_guard<std::mutex> lk(state_->m);
    for (auto& p : state_->pending) p->dead = true;
    state_->pending.clear();
    state_->handler = nullptr;
  }
  sendWindow_.close();
  // A QObject may be deleted directly only on its own thread; from elsewhere the deletion is
  // queued to that thread's event loop.
  if (receiver_->thread() == QThread::currentThread())
    delete receiver_;
  else
    receiver_->deleteLater();
}

void QtMessageTarget::setHandler(MessageHandler handler) {
  std::lock_guard<std::mutex> lk(state_->m);
  state_->handler = std::move(handler);
}

bool QtMessageTarget::post(UINT msg, WPARAM wParam, LPARAM lParam) {
  MessageEvent* e;
  {
    std::lock_guard<std::mutex> lk(state_->m);
    e = new MessageEvent;
    e->pending = std::make_shared<State::Pending>(State::Pending{msg, wParam, lParam});
    // Recorded before the event is posted, because the GUI thread may take the event at once.
    state_->pending.push_back(e->pending);
  }
  QCoreApplication::postEvent(receiver_, e);
  return true;
}

LRESULT QtMessageTarget::send(UINT msg, WPARAM wParam, LPARAM lParam) { return sendWindow_.send(msg, wParam, lParam); }

// Both ends of the range are included and wParam must equal the sender. For the range 5 to 7 and
// sender 3, message 6 with wParam 3 goes and message 6 with wParam 4 stays. Erasing alone would
// not be enough, since the queued event holds its own reference to the record; the flag stops it.
void QtMessageTarget::removeMessages(UINT first, UINT last, WPARAM sender) {
  std::lock_guard<std::mutex> lk(state_->m);
  auto& v = state_->pending;
  v.erase(std::remove_if(v.begin(), v.end(),
                         [&](const std::shared_ptr<State::Pending>& p) {
                           bool match = p->msg >= first && p->msg <= last && p->wParam == sender;
                           if (match) p->dead = true;
                           return match;
                         }),
          v.end());
}

int QtMessageTarget::pending() const {
  std::lock_guard<std::mutex> lk(state_->m);
  return static_cast<int>(state_->pending.size());
}

namespace {

// Must run on the GUI thread. A modal box runs its own event loop and returns the button pressed;
// otherwise the box deletes itself when closed and IDOK is returned at once, whatever is pressed
// later.
int showBox(QWidget* parent, const std::string& text, const std::string& caption, unsigned flags, bool modal) {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  // Bits 4 to 7 choose the icon and bits 0 to 3 the buttons, so MB_YESNO | MB_ICONQUESTION gives
  // Yes and No with the question icon. Other values leave no icon and a single OK button.
  switch (flags & 0xF0) {
    case MB_ICONERROR: icon = QMessageBox::Critical; break;
    case MB_ICONQUESTION: icon = QMessageBox::Question; break;
    case MB_ICONWARNING: icon = QMessageBox::Warning; break;
    case MB_ICONINFORMATION: icon = QMessageBox::Information; break;
  }
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  if ((flags & 0xF) == MB_OKCANCEL) buttons = QMessageBox::Ok | QMessageBox::Cancel;
  if ((flags & 0xF) == MB_YESNO) buttons = QMessageBox::Yes | QMessageBox::No;
  if ((flags & 0xF) == MB_YESNOCANCEL) buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
  auto* box = new QMessageBox(icon, QString::fromStdString(cp932ToUtf8(caption)),
                              QString::fromStdString(cp932ToUtf8(text)), buttons, parent);
  if (!modal) {
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    return IDOK;
  }
  int r = box->exec();
  delete box;
  switch (r) {
    case QMessageBox::Ok: return IDOK;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    default: return IDCANCEL;
  }
}

}  // namespace

// Returns the former presenter so that the caller can put it back. Call it on the GUI thread,
// since boxes from workers are queued through the instance made here.
MessageBoxPresenter installQtMessageBoxPresenter() {
  GuiCaller::instance();
  return setMessageBoxPresenter([](HWND owner, const std::string& text, const std::string& caption, unsigned flags) {
    auto* app = QCoreApplication::instance();
    if (!app) {
      std::fprintf(stderr, "%s: %s\n", cp932ToUtf8(caption).c_str(), cp932ToUtf8(text).c_str());
      // With no application nobody can be asked, so questions with Yes and No are answered IDYES
      // and the rest IDOK.
      return (flags & 0xF) == MB_YESNO || (flags & 0xF) == MB_YESNOCANCEL ? IDYES : IDOK;
    }
    if (onGuiThread()) {
      auto* t = dynamic_cast<QtMessageTarget*>(owner);
      return showBox(t ? t->widget() : nullptr, text, caption, flags, true);
    }
    // Never block a worker on the GUI thread: it may be waiting for the worker.
    GuiCaller::post([text, caption, flags] { showBox(nullptr, text, caption, flags, false); });
    return IDOK;
  });
}

QtPictureSink::QtPictureSink(QWidget* parent) : QWidget(parent) {
  w_ = QWidget::width();
  h_ = QWidget::height();
}

// Copies the picture before returning, so the caller's buffer is not needed afterwards. Pixels are
// four bytes in the order blue, green, red and one ignored byte, which is replaced by full
// opacity. Refused input leaves the former picture in place.
bool QtPictureSink::present(const std::uint8_t* pixels, int width, int height, int stride, bool bottomUp,
                            const RECT& dst) {
  if (!pixels || width <= 0 || height <= 0 || stride < width * 4) return false;
  QImage img(width, height, QImage::Format_RGB32);
  if (img.isNull()) return false;
  for (int y = 0; y < height; ++y) {
    // Bottom-up pictures are read from the last row in memory: with height 2, output row 0 comes
    // from memory row 1.
    const std::uint8_t* src = pixels + static_cast<size_t>(stride) * static_cast<size_t>(bottomUp ? height - 1 - y : y);
    auto* out = reinterpret_cast<std::uint32_t*>(img.scanLine(y));
    for (int x = 0; x < width; ++x, src += 4)
      out[x] = 0xFF000000u | (std::uint32_t(src[2]) << 16) | (std::uint32_t(src[1]) << 8) | src[0];
  }
  {
    std::lock_guard<std::mutex> lk(m_);
    image_ = std::move(img);
    // QRect's two-point form includes the second corner while RECT excludes right and bottom. Left
    // 16 and right 48 give columns 16 to 47, a width of 32.
    dst_ = QRect(QPoint(dst.left, dst.top), QPoint(dst.right - 1, dst.bottom - 1));
  }
  // A widget may be updated only on the GUI thread, so other threads queue the call.
  if (onGuiThread())
    update();
  else
    QMetaObject::invokeMethod(this, "update", Qt::QueuedConnection);
  return true;
}

// Other threads read the atomic copy kept by the constructor and resizeEvent, which can lag until
// the resize event is delivered.
int QtPictureSink::width() const { return onGuiThread() ? QWidget::width() : w_.load(); }

int QtPictureSink::height() const { return onGuiThread() ? QWidget::height() : h_.load(); }

QImage QtPictureSink::lastImage() const {
  std::lock_guard<std::mutex> lk(m_);
  return image_;
}

QRect QtPictureSink::lastRect() const {
  std::lock_guard<std::mutex> lk(m_);
  return dst_;
}

void QtPictureSink::paintEvent(QPaintEvent*) {
  QImage img;
  QRect r;
  {
    std::lock_guard<std::mutex> lk(m_);
    // QImage shares its pixels when copied, so the lock is held briefly and painting does not hold
    // up present().
    img = image_;
    r = dst_;
  }
  if (img.isNull()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // An empty destination, such as RECT{} gives, stretches the picture over the whole widget.
  p.drawImage(r.isEmpty() ? rect() : r, img);
}

void QtPictureSink::resizeEvent(QResizeEvent* e) {
  w_ = QWidget::width();
  h_ = QWidget::height();
  QWidget::resizeEvent(e);
}

}  // namespace vy

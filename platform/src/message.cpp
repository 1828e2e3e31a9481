// Message windows and the per-thread inboxes of sent messages.
//
// One process-wide mutex guards every queue.  Each thread that owns a window
// or waits has an inbox: the calls sent to its windows and a condition
// variable it sleeps on.  A thread only ever sleeps on its own inbox, so the
// sender of a message sleeps on its inbox too (and handles the messages sent
// to it meanwhile), and is woken when its call is done.
#include "platform/message.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace vy {
namespace {

using Clock = std::chrono::steady_clock;
// Predicates may turn true without any message (a flag set by another
// thread), so waits re-check them at least this often.
constexpr auto kPollSlice = std::chrono::milliseconds(2);

struct Posted {
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
};

struct WindowState {
  MessageHandler handler;
  std::thread::id owner;
  bool closed = false;
  std::deque<Posted> posted;
};

struct Call {
  std::shared_ptr<WindowState> target;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
  std::thread::id sender;
  LRESULT result = 0;
  bool done = false;
};

struct Inbox {
  std::condition_variable cv;
  std::deque<std::shared_ptr<Call>> calls;
  bool exited = false;  // its thread has ended: sends to it fail at once
  std::function<void()> notify;
};

struct Registry {
  std::mutex m;
  std::unordered_map<std::thread::id, Inbox> inboxes;
};

// Never destroyed: threads may still touch it while statics are torn down.
Registry& reg() {
  static Registry* r = new Registry;
  return *r;
}

void completeLocked(Call& c, LRESULT result) {
  c.result = result;
  c.done = true;
  auto it = reg().inboxes.find(c.sender);
  if (it != reg().inboxes.end()) it->second.cv.notify_all();
}

// Answers every call still queued to an exiting thread so no sender hangs.
// The inbox stays (marked) because windows may outlive their thread; a later
// thread with the same id takes it over.
struct InboxGuard {
  ~InboxGuard() {
    std::lock_guard<std::mutex> lk(reg().m);
    auto it = reg().inboxes.find(std::this_thread::get_id());
    if (it == reg().inboxes.end()) return;
    for (auto& c : it->second.calls) completeLocked(*c, 0);
    it->second.calls.clear();
    it->second.exited = true;
    it->second.notify = nullptr;
  }
};

Inbox& inboxLocked(std::thread::id id) { return reg().inboxes[id]; }

Inbox& myInboxLocked() {
  Inbox& in = inboxLocked(std::this_thread::get_id());
  static thread_local bool registered = false;
  if (!registered) {
    static thread_local InboxGuard guard;
    (void)guard;
    registered = true;
    in.exited = false;
  }
  return in;
}

// Runs one call on this thread; lk is held on entry and exit.
void runCallLocked(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Call>& c) {
  LRESULT r = 0;
  if (!c->target->closed && c->target->handler) {
    MessageHandler h = c->target->handler;
    lk.unlock();
    r = h(c->msg, c->wParam, c->lParam);
    lk.lock();
  }
  completeLocked(*c, r);
}

// Handles the calls queued to this thread now; returns how many.
int dispatchSentLocked(std::unique_lock<std::mutex>& lk) {
  int n = 0;
  for (;;) {
    Inbox& in = myInboxLocked();
    if (in.calls.empty()) return n;
    auto c = in.calls.front();
    in.calls.pop_front();
    runCallLocked(lk, c);
    ++n;
  }
}

// Handles one posted message of w; lk held on entry and exit.
bool handleOnePostedLocked(std::unique_lock<std::mutex>& lk, WindowState& w) {
  if (w.posted.empty()) return false;
  Posted p = w.posted.front();
  w.posted.pop_front();
  if (w.handler && !w.closed) {
    MessageHandler h = w.handler;
    lk.unlock();
    h(p.msg, p.wParam, p.lParam);
    lk.lock();
  }
  return true;
}

// Sleeps on this thread's inbox until something may have changed, at most
// until the deadline.  Returns false once the deadline has passed.
bool sleepLocked(std::unique_lock<std::mutex>& lk, bool forever, Clock::time_point deadline) {
  auto now = Clock::now();
  if (!forever && now >= deadline) return false;
  auto until = now + kPollSlice;
  if (!forever) until = std::min(until, deadline);
  myInboxLocked().cv.wait_until(lk, until);
  return true;
}

// Answers the calls sent to a window that no longer takes messages.
void failCallsLocked(const std::shared_ptr<WindowState>& w) {
  for (auto& [id, in] : reg().inboxes) {
    for (auto it = in.calls.begin(); it != in.calls.end();) {
      if ((*it)->target == w) {
        completeLocked(**it, 0);
        it = in.calls.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace

struct MessageWindow::Impl {
  std::shared_ptr<WindowState> w = std::make_shared<WindowState>();
};

MessageWindow::MessageWindow(MessageHandler handler) : impl_(std::make_unique<Impl>()) {
  std::lock_guard<std::mutex> lk(reg().m);
  impl_->w->handler = std::move(handler);
  impl_->w->owner = std::this_thread::get_id();
  myInboxLocked();
}

MessageWindow::~MessageWindow() { close(); }

void MessageWindow::setHandler(MessageHandler handler) {
  std::lock_guard<std::mutex> lk(reg().m);
  impl_->w->handler = std::move(handler);
}

void MessageWindow::setOwnerThread(std::thread::id id) {
  std::lock_guard<std::mutex> lk(reg().m);
  impl_->w->owner = id;
}

std::thread::id MessageWindow::ownerThread() const {
  std::lock_guard<std::mutex> lk(reg().m);
  return impl_->w->owner;
}

bool MessageWindow::post(UINT msg, WPARAM wParam, LPARAM lParam) {
  std::unique_lock<std::mutex> lk(reg().m);
  WindowState& w = *impl_->w;
  if (w.closed) return false;
  w.posted.push_back({msg, wParam, lParam});
  // Woken after the lock is given up, the owner does not wait for it
  // again; inboxes are never removed, so this one outlives the call.
  std::condition_variable& cv = inboxLocked(w.owner).cv;
  lk.unlock();
  cv.notify_all();
  return true;
}

LRESULT MessageWindow::send(UINT msg, WPARAM wParam, LPARAM lParam) {
  std::unique_lock<std::mutex> lk(reg().m);
  WindowState& w = *impl_->w;
  if (w.closed) return 0;
  auto me = std::this_thread::get_id();
  if (w.owner == me) {
    if (!w.handler) return 0;
    MessageHandler h = w.handler;
    lk.unlock();
    return h(msg, wParam, lParam);
  }
  Inbox& target = inboxLocked(w.owner);
  if (target.exited) return 0;
  auto c = std::make_shared<Call>(Call{impl_->w, msg, wParam, lParam, me});
  target.calls.push_back(c);
  target.cv.notify_all();
  if (auto notify = target.notify) {
    lk.unlock();
    notify();
    lk.lock();
  }
  // While waiting, handle what others send to this thread's windows.
  while (!c->done) {
    if (dispatchSentLocked(lk) == 0 && !c->done) myInboxLocked().cv.wait(lk);
  }
  return c->result;
}

void MessageWindow::removeMessages(UINT first, UINT last, WPARAM sender) {
  std::lock_guard<std::mutex> lk(reg().m);
  auto& q = impl_->w->posted;
  q.erase(std::remove_if(q.begin(), q.end(),
                         [&](const Posted& p) { return p.msg >= first && p.msg <= last && p.wParam == sender; }),
          q.end());
}

int MessageWindow::pump() {
  std::unique_lock<std::mutex> lk(reg().m);
  int n = dispatchSentLocked(lk);
  // Only what is queued now: messages posted by the handlers wait for the next pump.
  size_t queued = impl_->w->posted.size();
  for (size_t i = 0; i < queued && handleOnePostedLocked(lk, *impl_->w); ++i) ++n;
  return n;
}

bool MessageWindow::pumpUntil(const std::function<bool()>& pred, DWORD timeoutMs) {
  const bool forever = timeoutMs == INFINITE;
  const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
  std::unique_lock<std::mutex> lk(reg().m);
  for (;;) {
    lk.unlock();
    if (pred()) return true;
    lk.lock();
    if (dispatchSentLocked(lk) > 0 || handleOnePostedLocked(lk, *impl_->w)) continue;
    if (!sleepLocked(lk, forever, deadline)) break;
  }
  lk.unlock();
  return pred();
}

int MessageWindow::pending() const {
  std::lock_guard<std::mutex> lk(reg().m);
  return static_cast<int>(impl_->w->posted.size());
}

void MessageWindow::close() {
  std::lock_guard<std::mutex> lk(reg().m);
  impl_->w->closed = true;
  impl_->w->posted.clear();
  failCallsLocked(impl_->w);
}

void dispatchSent() {
  std::unique_lock<std::mutex> lk(reg().m);
  dispatchSentLocked(lk);
}

bool waitDispatching(const std::function<bool()>& pred, DWORD timeoutMs) {
  const bool forever = timeoutMs == INFINITE;
  const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
  std::unique_lock<std::mutex> lk(reg().m);
  for (;;) {
    dispatchSentLocked(lk);
    lk.unlock();
    if (pred()) return true;
    lk.lock();
    if (!myInboxLocked().calls.empty()) continue;
    if (!sleepLocked(lk, forever, deadline)) break;
  }
  lk.unlock();
  return pred();
}

void setSentNotifier(std::function<void()> notify) {
  std::lock_guard<std::mutex> lk(reg().m);
  myInboxLocked().notify = std::move(notify);
}

}  // namespace vy

BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return hwnd && hwnd->post(msg, wParam, lParam) ? TRUE : FALSE;
}

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return hwnd ? hwnd->send(msg, wParam, lParam) : 0;
}

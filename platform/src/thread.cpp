// Suspended-start threads, events and the millisecond clock.
#include "platform/thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "platform/message.h"

namespace vy {

struct Thread::Impl {
  std::function<void()> body;
  ThreadPriority prio;
  mutable std::mutex m;
  std::condition_variable cv;
  std::thread t;
  std::thread::id id;
  bool started = false;
  bool finished = false;
  std::mutex joinMutex;
};

namespace {

// Nice values for the priorities; raising needs privileges, so failure is ignored.
void applyPriority(ThreadPriority p) {
  if (p == ThreadPriority::Normal) return;
  int nice = p == ThreadPriority::BelowNormal ? 5 : -5;
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
}

}  // namespace

Thread::Thread(std::function<void()> body, ThreadPriority prio) : impl_(std::make_shared<Impl>()) {
  impl_->body = std::move(body);
  impl_->prio = prio;
}

Thread::~Thread() {
  std::unique_lock<std::mutex> lk(impl_->m);
  if (impl_->started && impl_->id == std::this_thread::get_id()) {
    // Destroyed from its own body: it cannot join itself; the body holds the
    // state alive and ends right after.
    impl_->t.detach();
    return;
  }
  lk.unlock();
  join();
}

void Thread::Resume() {
  std::lock_guard<std::mutex> lk(impl_->m);
  if (impl_->started) return;
  impl_->started = true;
  std::shared_ptr<Impl> self = impl_;
  impl_->t = std::thread([self] {
    applyPriority(self->prio);
    if (self->body) self->body();
    std::lock_guard<std::mutex> g(self->m);
    self->finished = true;
    self->cv.notify_all();
  });
  impl_->id = impl_->t.get_id();
}

bool Thread::started() const {
  std::lock_guard<std::mutex> lk(impl_->m);
  return impl_->started;
}

bool Thread::finished() const {
  std::lock_guard<std::mutex> lk(impl_->m);
  return impl_->finished;
}

void Thread::join() {
  std::lock_guard<std::mutex> j(impl_->joinMutex);
  {
    std::lock_guard<std::mutex> lk(impl_->m);
    if (!impl_->started) return;
  }
  if (impl_->t.joinable()) impl_->t.join();
}

bool Thread::joinFor(DWORD timeoutMs) {
  {
    std::unique_lock<std::mutex> lk(impl_->m);
    if (!impl_->started) return true;
    auto done = [&] { return impl_->finished; };
    if (timeoutMs == INFINITE)
      impl_->cv.wait(lk, done);
    else if (!impl_->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), done))
      return false;
  }
  join();
  return true;
}

bool Thread::joinDispatching(DWORD timeoutMs) {
  if (!waitDispatching([this] { return !started() || finished(); }, timeoutMs)) return false;
  join();
  return true;
}

std::thread::id Thread::id() const {
  std::lock_guard<std::mutex> lk(impl_->m);
  return impl_->id;
}

Event::Event(bool manualReset, bool initialState) : manual_(manualReset), state_(initialState) {}

void Event::set() {
  std::lock_guard<std::mutex> lk(m_);
  state_ = true;
  if (manual_)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void Event::reset() {
  std::lock_guard<std::mutex> lk(m_);
  state_ = false;
}

DWORD Event::wait(DWORD timeoutMs) {
  std::unique_lock<std::mutex> lk(m_);
  auto signalled = [&] { return state_; };
  if (timeoutMs == INFINITE)
    cv_.wait(lk, signalled);
  else if (!cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), signalled))
    return WAIT_TIMEOUT;
  if (!manual_) state_ = false;
  return WAIT_OBJECT_0;
}

bool Event::isSet() const {
  std::lock_guard<std::mutex> lk(m_);
  return state_;
}

void SetEvent(HANDLE event) {
  if (event) fromHandle(event)->set();
}

void ResetEvent(HANDLE event) {
  if (event) fromHandle(event)->reset();
}

DWORD WaitForSingleObject(HANDLE event, DWORD timeoutMs) {
  // A null handle never signals.
  if (!event) {
    if (timeoutMs != INFINITE) Sleep(timeoutMs);
    return WAIT_TIMEOUT;
  }
  return fromHandle(event)->wait(timeoutMs);
}

DWORD GetTickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms);
}

void Sleep(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace vy

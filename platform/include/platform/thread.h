// Threads, events, locks and the millisecond clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/types.h"

namespace vy {

// Thread priorities (best effort: lowering works for any user, raising may not).
enum class ThreadPriority { BelowNormal = -1, Normal = 0, AboveNormal = 1 };

// A thread created suspended: Resume() starts the body once.  The destructor
// joins (starting nothing if it never ran); a thread is never detached.
class Thread {
public:
  explicit Thread(std::function<void()> body, ThreadPriority prio = ThreadPriority::Normal);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  void Resume();                  // starts the body; later calls do nothing
  bool started() const;           // Resume was called
  bool finished() const;          // the body has returned
  void join();                    // waits for the body (no-op if never started)
  bool joinFor(DWORD timeoutMs);  // waits at most timeoutMs; true when ended
  // Like joinFor, but keeps handling the messages sent to the calling
  // thread's windows meanwhile (see waitDispatching), for a body that may
  // SendMessage to its creator.
  bool joinDispatching(DWORD timeoutMs = INFINITE);
  std::thread::id id() const;

private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Auto-reset or manual-reset event.  A signal stays until a waiter takes it
// (auto-reset) or until reset() (manual-reset).
class Event {
public:
  explicit Event(bool manualReset = false, bool initialState = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset();
  // WAIT_OBJECT_0 when signalled, WAIT_TIMEOUT otherwise; INFINITE waits for ever.
  DWORD wait(DWORD timeoutMs = INFINITE);
  bool isSet() const;

private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool manual_;
  bool state_;
};

// The event handle form used where an object keeps "an event or null".
inline HANDLE toHandle(Event* e) { return static_cast<HANDLE>(e); }
inline Event* fromHandle(HANDLE h) { return static_cast<Event*>(h); }
void SetEvent(HANDLE event);    // null is ignored
void ResetEvent(HANDLE event);  // null is ignored
DWORD WaitForSingleObject(HANDLE event, DWORD timeoutMs);

// Monotonic millisecond tick (wraps after 49.7 days) and sleep.
DWORD GetTickCount();
void Sleep(DWORD ms);

}  // namespace vy

// Window handles and notification messages.
//
// A library object that works asynchronously is given an owner "window" and
// reports to it with numbered messages.  Here a window handle is a pointer to
// a message target.  post() queues a message (thread-safe, FIFO per target);
// send() runs the handler on the target's own thread while the caller waits.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "platform/types.h"

namespace vy {

class MessageTarget {
public:
  virtual ~MessageTarget() = default;

  // Queues the message for the target's thread. Returns false when the
  // target no longer accepts messages.
  virtual bool post(UINT msg, WPARAM wParam, LPARAM lParam) = 0;

  // Runs the message on the target's thread and returns the handler's
  // result; the caller waits.  Called on the target's own thread it runs the
  // handler at once.
  virtual LRESULT send(UINT msg, WPARAM wParam, LPARAM lParam) = 0;

  // Drops queued (posted, not yet handled) messages with first <= msg <= last
  // whose wParam equals sender, so a destroyed object's late notices never run.
  virtual void removeMessages(UINT first, UINT last, WPARAM sender) = 0;
};

using MessageHandler = std::function<LRESULT(UINT msg, WPARAM wParam, LPARAM lParam)>;

// A message queue pumped by the thread that owns it (headless cores, tests).
// The owner thread is the one that created it unless setOwnerThread says
// otherwise.
class MessageWindow : public MessageTarget {
public:
  explicit MessageWindow(MessageHandler handler = {});
  ~MessageWindow() override;
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  void setHandler(MessageHandler handler);
  void setOwnerThread(std::thread::id id);
  std::thread::id ownerThread() const;

  bool post(UINT msg, WPARAM wParam, LPARAM lParam) override;
  LRESULT send(UINT msg, WPARAM wParam, LPARAM lParam) override;
  void removeMessages(UINT first, UINT last, WPARAM sender) override;

  // Handles every message queued now (sent ones first). Returns the count.
  int pump();
  // Handles messages as they arrive until pred() is true or timeoutMs has
  // passed (INFINITE waits for ever). Returns pred()'s last value.
  bool pumpUntil(const std::function<bool()>& pred, DWORD timeoutMs);
  // Number of posted messages waiting.
  int pending() const;
  // Stops accepting messages (post returns false, send returns 0).
  void close();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend class ThreadDispatch;
};

// While a thread waits for another thread that may send() to one of the
// waiting thread's windows, it must keep handling those sent messages or the
// two deadlock.  dispatchSent() handles the sent messages addressed to windows
// owned by the calling thread; waitDispatching() waits for pred() doing so.
void dispatchSent();
bool waitDispatching(const std::function<bool()>& pred, DWORD timeoutMs);

// Lets another event loop take part: `notify` is called (on the sending
// thread, with no lock held) each time a message is sent from another thread
// to a window owned by the calling thread; it should make the calling thread
// run dispatchSent() soon.  An empty function removes it.
void setSentNotifier(std::function<void()> notify);

}  // namespace vy

using HWND = vy::MessageTarget*;

// Plain helpers in the shape the libraries use; a null window drops the
// message (PostMessage returns FALSE, SendMessage 0).
BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
